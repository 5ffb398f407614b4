// Date, time, offset from GMT, whole seconds as text and the user name, from the system and from
// the test overrides.
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qor/clock.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;

TEST(DateTime, FixedClockIsReported) {
  Host host;
  FixedClock clock;
  clock.year = 2011;
  clock.month = 3;
  clock.day = 7;
  clock.hour = 14;
  clock.minute = 3;
  clock.seconds = 9.75;
  clock.gmt_offset = -5 * 3600;
  set_fixed_clock(host, clock);
  int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
  double seconds = 0, offset = 0;
  svc::wzdate(&month, &day, &year);
  svc::wztime(&hour, &minute, &seconds);
  // The offset comes back both as the return value and through the pointer. It is in seconds and
  // negative west of Greenwich: -5 * 3600 = -18000.
  EXPECT_EQ(svc::wzdtgmt(&offset), -18000.0);
  EXPECT_EQ(offset, -18000.0);
  EXPECT_EQ(month, 3);
  EXPECT_EQ(day, 7);
  EXPECT_EQ(year, 2011);
  EXPECT_EQ(hour, 14);
  EXPECT_EQ(minute, 3);
  EXPECT_EQ(seconds, 9.75);
  // Without the override the system clock answers again; the year bound only has to tell it from
  // the fixed 2011.
  clear_fixed_clock(host);
  svc::wzdate(&month, &day, &year);
  EXPECT_GE(year, 2024);
}

TEST(DateTime, SystemClockWithZoneOffsetEastPositive) {
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved_tz = saved != nullptr ? saved : "";
  // POSIX zone strings count hours west of Greenwich as positive, so -5:30 lies east. The service
  // uses the opposite sign: 5.5 * 3600 = 19800.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  {
    Host host;
    // Taken before the service calls, so the reported minute can only be the same or later.
    time_t before = time(nullptr);
    int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
    double seconds = -1, offset = 0;
    svc::wzdate(&month, &day, &year);
    svc::wztime(&hour, &minute, &seconds);
    svc::wzdtgmt(&offset);
    EXPECT_EQ(offset, 19800.0);
    tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(year, local.tm_year + 1900);
    EXPECT_EQ(month, local.tm_mon + 1);
    EXPECT_GE(seconds, 0.0);
    // The bound leaves room for a leap second, where the seconds run from 60 up to 61.
    EXPECT_LT(seconds, 61.0);
    int32_t minutes_then = local.tm_hour * 60 + local.tm_min;
    int32_t minutes_now = hour * 60 + minute;
    // The minute may turn between the two readings. The modulo covers midnight, where 1439 is
    // followed by 0.
    EXPECT_TRUE(minutes_now == minutes_then || minutes_now == (minutes_then + 1) % 1440);
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow; a variable
  // that was unset is removed, not left empty.
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DateTime, WholeSecondsAsText) {
  Host host;
  struct Case {
    double value;
    const char* text;
  } cases[] = {{9.7, "9"}, {0.0, "0"}, {59.999, "59"}, {10.0, "10"}, {-3.5, "-3"}};
  for (const Case& c : cases) {
    char out[32] = {};
    int32_t n = svc::wzfmif(c.value, out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.text) << c.value;
  }
}

TEST(DateTime, UserNameFromSystemAndOverrides) {
  Host host;
  OsInfo info{};
  ASSERT_EQ(svc::wzosinf(&info), 0);
  // The effective user is the reference, so the test also holds when the real and effective ids
  // differ.
  passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(info.user_name, static_cast<size_t>(info.user_name_len)), entry->pw_name);
  set_fixed_user(host, "alice");
  ASSERT_EQ(svc::wzosinf(&info), 0);
  EXPECT_EQ(std::string(info.user_name, static_cast<size_t>(info.user_name_len)), "alice");
  // An empty name is an override too: it yields length 0 and does not fall back to the system's
  // user.
  set_fixed_user(host, "");
  ASSERT_EQ(svc::wzosinf(&info), 0);
  EXPECT_EQ(info.user_name_len, 0);
  EXPECT_EQ(info.user_name[0], '\0');
}

}  // namespace
