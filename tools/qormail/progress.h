// ProgressDisplay: one line on a terminal while a message goes out, such as
//   qormail: 37.2 of 82.0 MiB sent, 512.3 MiB/s, 0:03 left
// (only "37.2 MiB sent, 512.3 MiB/s" while nothing more is known of the total). The total known
// so far is what the input gave for the body; bytes are counted as the host hands them to the
// socket or the mailer's pipe (HostConfig::on_bytes_sent). The line is drawn at most ten times a
// second, once more than 4 MiB are known or sent (at any size when forced), and erased when the
// delivery ends, before any other text goes to the terminal (interrupt), and by the destructor.
// A display that is not enabled writes nothing at all: progress_enabled keeps it off anything but
// a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qormail {

// Whether the display may appear on `fd`: it is a terminal, --no-progress was not given, and
// --trace (whose lines would interleave) was not given unless --progress was.
bool progress_enabled(int fd, std::optional<bool> option, bool trace);

class ProgressDisplay {
 public:
  ProgressDisplay(int fd, bool enabled, bool forced);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void add_known(uint64_t bytes);  // more of the message is known (a body line read)
  void sent(uint64_t bytes);       // the host handed these bytes on
  void end_delivery();             // erased; the next delivery counts afresh
  void interrupt();                // erased until the next update, for other output

 private:
  using Clock = std::chrono::steady_clock;
  void draw(Clock::time_point now);
  void erase();

  int fd_;
  bool enabled_;
  bool forced_;
  uint64_t known_ = 0;
  uint64_t sent_ = 0;
  bool started_ = false;
  bool shown_ = false;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
};

}  // namespace qormail
