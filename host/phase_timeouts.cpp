// The time-outs of the dialogue's phases (phase_timeouts.h) and the wqsphase service.
//
// kPhaseTimeouts is the one table of the phase options and their defaults; the defaults are the
// usual client values for each command of a submission (RFC 5321, section 4.5.3.2). A socket
// whose module never names a phase waits as it always did: each wait for the host's reply
// time-out.
#include "phase_timeouts.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "qor/host.h"
#include "services.h"
#include "socket_table.h"

namespace qor::kit {

namespace {

struct PhaseTimeout {
  DialoguePhase phase;
  const char* option;
  int default_seconds;
  const char* about;  // what is waited for, for the message of a time-out
};

constexpr PhaseTimeout kPhaseTimeouts[] = {
    {DialoguePhase::connect, "EMAILCONNECTTIMEOUT", 30, "the connection"},
    {DialoguePhase::greeting, "EMAILGREETINGTIMEOUT", 300, "the server's greeting"},
    {DialoguePhase::helo, "EMAILHELOTIMEOUT", 300, "the reply to EHLO or HELO"},
    {DialoguePhase::starttls, "EMAILSTARTTLSTIMEOUT", 300, "STARTTLS and the TLS handshake"},
    {DialoguePhase::auth, "EMAILAUTHTIMEOUT", 300, "the reply to AUTH"},
    {DialoguePhase::mail, "EMAILMAILTIMEOUT", 300, "the reply to MAIL FROM"},
    {DialoguePhase::rcpt, "EMAILRCPTTIMEOUT", 300, "the reply to RCPT TO"},
    {DialoguePhase::data, "EMAILDATATIMEOUT", 120, "the reply to DATA"},
    {DialoguePhase::text, "EMAILTEXTTIMEOUT", 180, "a block of the message text"},
    {DialoguePhase::dot, "EMAILDOTTIMEOUT", 600, "the reply to the final \".\""},
    {DialoguePhase::quit, "EMAILQUITTIMEOUT", 300, "the reply to QUIT"},
};

constexpr char DEADLINE_OPTION[] = "EMAILDEADLINE";
constexpr double MAX_SECONDS = 86400;

const PhaseTimeout* row_of(int32_t phase) {
  for (const PhaseTimeout& row : kPhaseTimeouts) {
    if (static_cast<int32_t>(row.phase) == phase) return &row;
  }
  return nullptr;
}

// Seconds (fractions allowed) as milliseconds; false for anything else.
bool parse_seconds(const std::string& text, int* ms) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > MAX_SECONDS) {
    return false;
  }
  int value = static_cast<int>(seconds * 1000 + 0.5);
  *ms = value > 0 ? value : 1;
  return true;
}

// A new option with a value that is not a time-out is refused, not passed over.
Status read_seconds_option(const char* name, std::optional<int>* ms) {
  ms->reset();
  std::optional<std::string> text = Host::current()->option(name);
  if (!text) return 0;
  int value = 0;
  if (!parse_seconds(*text, &value)) {
    Host::current()->set_inserts(
        {std::string(name) + "=" + *text + " is not a number of seconds (up to 86400)"});
    return HOST_RC_FAILED;
  }
  *ms = value;
  return 0;
}

int left_ms(SteadyClock::time_point until, SteadyClock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sets the descriptor's send and receive time-outs, unless they hold that value already (most
// phases of a dialogue have the same bound).
void set_socket_timeouts(HostSocket& socket, int ms) {
  if (socket.fd < 0) return;
  if (ms <= 0) ms = 1;  // 0 would mean no time-out at all
  if (ms == socket.timeouts_ms) return;
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.timeouts_ms = ms;
}

}  // namespace

Status phase_timeout_ms(DialoguePhase phase, int* ms) {
  const PhaseTimeout* row = row_of(static_cast<int32_t>(phase));
  if (row == nullptr || ms == nullptr) return HOST_RC_FAILED;
  std::optional<int> own;
  Status status = read_seconds_option(row->option, &own);
  if (status != 0) return status;
  if (own) {
    *ms = *own;
    return 0;
  }
  Host* host = Host::current();
  if (host->option("EMAILTIMEOUT") || host->config().reply_timeout_ms > 0) {
    *ms = reply_timeout_ms();
    return 0;
  }
  *ms = row->default_seconds * 1000;
  return 0;
}

Status delivery_deadline_ms(std::optional<int>* ms) {
  return read_seconds_option(DEADLINE_OPTION, ms);
}

namespace {

// wait_limit_ms as it is at `now`.
int wait_limit_at(const HostSocket& socket, SteadyClock::time_point now) {
  if (!socket.reply_deadline && !socket.delivery_deadline) return reply_timeout_ms();
  int limit = socket.reply_deadline ? left_ms(*socket.reply_deadline, now) : reply_timeout_ms();
  if (socket.delivery_deadline) {
    int left = left_ms(*socket.delivery_deadline, now);
    if (left < limit) limit = left;
  }
  return limit;
}

}  // namespace

int wait_limit_ms(const HostSocket& socket) { return wait_limit_at(socket, SteadyClock::now()); }

std::optional<int> delivery_left_ms() {
  std::optional<int> least;
  SteadyClock::time_point now = SteadyClock::now();
  for (const auto& [handle, socket] : socket_table().sockets) {
    if (!socket->delivery_deadline) continue;
    int left = left_ms(*socket->delivery_deadline, now);
    if (!least || left < *least) least = left;
  }
  return least;
}

bool past_deadline(const HostSocket& socket) {
  return socket.delivery_deadline && SteadyClock::now() >= *socket.delivery_deadline;
}

std::string seconds_text(int ms) {
  int tenths = (ms + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
  return seconds;
}

std::string timeout_insert(const HostSocket& socket) {
  // Whichever bound ends first is the one that ended the wait.
  if (socket.delivery_deadline &&
      (!socket.reply_deadline || *socket.delivery_deadline <= *socket.reply_deadline)) {
    return std::string(" (the delivery's deadline, ") + DEADLINE_OPTION + ")";
  }
  const PhaseTimeout* row = row_of(socket.phase);
  if (row == nullptr) return "";
  return std::string(" (") + row->about + ", " + seconds_text(socket.phase_bound_ms) + " s, " +
         row->option + ")";
}

void report_timeout(const HostSocket& socket) {
  // QUIT is said once the outcome is known (the message went, or a refusal has its words): its
  // time-out costs only its bound and leaves the outcome's message as it was.
  if (socket.phase == static_cast<int32_t>(DialoguePhase::quit)) return;
  Host::current()->set_inserts({timeout_insert(socket)});
}

Status start_phase(HostSocket& socket, int32_t phase) {
  const PhaseTimeout* row = row_of(phase);
  if (row == nullptr) return HOST_RC_FAILED;
  int bound = 0;
  Status status = phase_timeout_ms(row->phase, &bound);
  if (status != 0) return status;
  SteadyClock::time_point now = SteadyClock::now();
  if (row->phase == DialoguePhase::connect) {
    // Every phase option is read once before the connection, so a wrong one is refused before
    // anything is sent rather than in the middle of the dialogue.
    for (const PhaseTimeout& other : kPhaseTimeouts) {
      int unused = 0;
      status = phase_timeout_ms(other.phase, &unused);
      if (status != 0) return status;
    }
    std::optional<int> deadline;
    status = delivery_deadline_ms(&deadline);
    if (status != 0) return status;
    socket.delivery_deadline.reset();
    if (deadline) socket.delivery_deadline = now + std::chrono::milliseconds(*deadline);
  }
  socket.phase = phase;
  socket.phase_bound_ms = bound;
  socket.reply_deadline = now + std::chrono::milliseconds(bound);
  // Taken at the moment the bound starts, so that phases of the same bound give the same limit.
  set_socket_timeouts(socket, wait_limit_at(socket, now));
  return 0;
}

namespace svc {

int32_t wqsphase(int32_t socket, int32_t phase) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr) return HOST_RC_FAILED;
  return start_phase(*entry, phase);
}

}  // namespace svc

}  // namespace qor::kit
