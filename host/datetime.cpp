// Date, time, offset from GMT, seconds as text, and the user name: wzdate, wztime, wzdtgmt,
// wzfmif and wzosinf, from the operating system unless a test has fixed the clock or the user
// (qor/clock.h). The user name is looked up once per host.
//
// One reading of the clock serves the date, the time and the offset of one header: wzdate takes
// a fresh reading and wztime and wzdtgmt use it while it is less than a second old, so a Date
// composed at midnight never pairs one day's date with the next day's time.
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "qor/clock.h"
#include "services.h"

namespace qor::kit {

namespace {

struct ClockState {
  std::optional<FixedClock> fixed_clock;
  std::optional<std::string> fixed_user;
  std::optional<std::string> system_user;  // the login name, once looked up
  // The last reading of the system clock and when it was taken (monotonic).
  bool have_reading = false;
  FixedClock reading;
  timespec taken{};
};

ClockState& clock_state() { return Host::current()->state<ClockState>(); }

double monotonic_seconds(const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; }

FixedClock read_system_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  FixedClock reading;
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  reading.seconds = local.tm_sec + now.tv_nsec / 1e9;
  reading.gmt_offset = static_cast<double>(local.tm_gmtoff);
  return reading;
}

// The clock as the services report it; `fresh` asks for a new system reading.
const FixedClock& current_reading(bool fresh) {
  ClockState& state = clock_state();
  if (state.fixed_clock) return *state.fixed_clock;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (fresh || !state.have_reading ||
      monotonic_seconds(now) - monotonic_seconds(state.taken) >= 1.0) {
    state.reading = read_system_clock();
    state.taken = now;
    state.have_reading = true;
  }
  return state.reading;
}

std::string login_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  for (const char* variable : {"LOGNAME", "USER"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

}  // namespace

void set_fixed_clock(Host& host, const FixedClock& clock) {
  host.state<ClockState>().fixed_clock = clock;
}

void clear_fixed_clock(Host& host) { host.state<ClockState>().fixed_clock.reset(); }

void set_fixed_user(Host& host, const std::string& name) {
  host.state<ClockState>().fixed_user = name;
}

void clear_fixed_user(Host& host) { host.state<ClockState>().fixed_user.reset(); }

namespace svc {

int32_t wzdate(int32_t* month, int32_t* day, int32_t* year) {
  const FixedClock& now = current_reading(true);
  if (month != nullptr) *month = now.month;
  if (day != nullptr) *day = now.day;
  if (year != nullptr) *year = now.year;
  return 0;
}

int32_t wztime(int32_t* hour, int32_t* minute, double* seconds) {
  const FixedClock& now = current_reading(false);
  if (hour != nullptr) *hour = now.hour;
  if (minute != nullptr) *minute = now.minute;
  if (seconds != nullptr) *seconds = now.seconds;
  return 0;
}

double wzdtgmt(double* offset) {
  const double value = current_reading(false).gmt_offset;
  if (offset != nullptr) *offset = value;
  return value;
}

int32_t wzfmif(double value, char* out) {
  if (out == nullptr) return 0;
  // The whole part, cut towards zero: 9.7 seconds are written 9, never rounded up to 10.
  long long whole = std::isfinite(value) && std::fabs(value) < 9.0e18
                        ? static_cast<long long>(std::trunc(value))
                        : 0;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld", whole);
  std::memcpy(out, text, static_cast<size_t>(n));
  return n;
}

int32_t wzosinf(OsInfo* info) {
  if (info == nullptr) return HOST_RC_FAILED;
  ClockState& state = clock_state();
  if (!state.fixed_user && !state.system_user) state.system_user = login_name();
  std::string name = state.fixed_user ? *state.fixed_user : *state.system_user;
  if (name.size() >= sizeof info->user_name) name.resize(sizeof info->user_name - 1);
  std::memset(info->user_name, 0, sizeof info->user_name);
  std::memcpy(info->user_name, name.data(), name.size());
  info->user_name_len = static_cast<int32_t>(name.size());
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
