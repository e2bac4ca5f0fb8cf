// Dates as the user reads them: the time zone of the environment, and the plain
// "YYYY-MM-DD HH:MM" where the locale is the C one.

#include <gtest/gtest.h>

#include <ctime>

#include "platform/fs.h"
#include "platform/log_file.h"
#include "support/env_guard.h"

namespace qd::platform {
namespace {

TEST(LocalDate, FollowsTheTimeZoneInTheCLocale) {
    test::EnvGuard env;
    env.set("LC_ALL", "C").unset("LC_TIME").unset("LANG");
    struct Case {
        const char* tz;
        std::int64_t ms;
        const char* text;
    };
    for (const Case& c : {Case{"UTC0", 1704067200000, "2024-01-01 00:00"},
                          Case{"XYZ-2", 1704067200000, "2024-01-01 02:00"},
                          // Before 1970, and the last second of a minute: floor, not toward zero.
                          Case{"UTC0", -1, "1969-12-31 23:59"},
                          Case{"UTC0", 1704067259999, "2024-01-01 00:00"}}) {
        env.set("TZ", c.tz);
        tzset();
        EXPECT_EQ(local_date_text(c.ms), c.text) << c.tz << " " << c.ms;
    }
    EXPECT_EQ(local_date_text(kNoTime), "an unknown date");
    env.unset("TZ");
    tzset();
}

}  // namespace
}  // namespace qd::platform
