// Overrides of the host's clock and user for tests: while a fixed clock is set, wzdate, wztime
// and wzdtgmt report its reading instead of the system's; while a fixed user is set, wzosinf
// reports that name (an empty one included) instead of the login name. Both belong to one
// Host and end with it.
#pragma once

#include <string>

#include "qor/host.h"

namespace qor::kit {

struct FixedClock {
  int year = 2000;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  double seconds = 0.0;
  double gmt_offset = 0.0;  // seconds, positive east of Greenwich
};

void set_fixed_clock(Host& host, const FixedClock& clock);
void clear_fixed_clock(Host& host);
void set_fixed_user(Host& host, const std::string& name);
void clear_fixed_user(Host& host);

}  // namespace qor::kit
