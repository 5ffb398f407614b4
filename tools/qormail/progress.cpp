// The progress line (see progress.h).
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qormail {

namespace {

constexpr uint64_t kShownAbove = 4u << 20;  // 4 MiB
constexpr auto kLeastInterval = std::chrono::milliseconds(100);
// Back to the first column, then clear to the end of the line.
constexpr char kErase[] = "\r\033[K";

// write may take only part of the text, so the loop goes on from the first byte not yet written.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a terminal that went away: the display is not worth an error
    done += static_cast<size_t>(n);
  }
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// Rounded to the nearest second: 3.4 gives 0:03, and 3725 gives 1:02:05.
std::string duration(double seconds) {
  auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

bool progress_enabled(int fd, std::optional<bool> option, bool trace) {
  // An empty option equals neither false nor true, so without a choice it is trace that decides
  // below.
  if (option == false || ::isatty(fd) != 1) return false;
  return option == true || !trace;
}

ProgressDisplay::ProgressDisplay(int fd, bool enabled, bool forced)
    : fd_(fd), enabled_(enabled), forced_(forced) {}

ProgressDisplay::~ProgressDisplay() { erase(); }

void ProgressDisplay::add_known(uint64_t bytes) { known_ += bytes; }

void ProgressDisplay::sent(uint64_t bytes) {
  if (!enabled_) return;
  Clock::time_point now = Clock::now();
  // The clock starts with a delivery's first bytes, so time spent before them does not lower the
  // rate.
  if (!started_) {
    started_ = true;
    start_ = now;
  }
  sent_ += bytes;
  bool large = forced_ || known_ > kShownAbove || sent_ > kShownAbove;
  // A line not on screen is drawn at once; the interval only holds back redraws.
  if (large && (!shown_ || now - last_draw_ >= kLeastInterval)) draw(now);
}

void ProgressDisplay::end_delivery() {
  erase();
  known_ = 0;
  sent_ = 0;
  // Makes the next call to sent take a new start time.
  started_ = false;
}

void ProgressDisplay::interrupt() { erase(); }

void ProgressDisplay::draw(Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The first draw can come with no time elapsed; a rate of 0 avoids the division and leaves out
  // speed and time left.
  double rate = seconds > 0 ? static_cast<double>(sent_) / seconds : 0;
  std::string line = "qormail: ";
  // Once sent_ reaches known_ the total is dropped; this test also keeps the unsigned subtraction
  // below from wrapping.
  if (known_ > sent_) {
    line += mebibytes(sent_) + " of " + mebibytes(known_) + " MiB sent";
  } else {
    line += mebibytes(sent_) + " MiB sent";
  }
  if (rate > 0) {
    line += ", " + mebibytes(static_cast<uint64_t>(rate)) + " MiB/s";
    if (known_ > sent_) line += ", " + duration(static_cast<double>(known_ - sent_) / rate) + " left";
  }
  // The new text overwrites the old, and the closing sequence clears what a longer earlier line
  // left behind.
  write_all(fd_, "\r" + line + "\033[K");
  shown_ = true;
  last_draw_ = now;
}

void ProgressDisplay::erase() {
  // A disabled display never sets shown_, so even the destructor writes nothing for it.
  if (!shown_) return;
  write_all(fd_, kErase);
  shown_ = false;
}

}  // namespace qormail
