#pragma once
// Helpers for log tests: a file's bytes, its lines, one line's timestamp and text, and a fixture
// whose log folder is a temporary one.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/file_text.h"
#include "support/temp_tree.h"

namespace qd::test {

inline const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// Checks one line: "<timestamp> <message>" where the timestamp is local time now (the seconds
// may have ticked over between the call and the check).
inline void expect_line(const std::string& line, const std::string& message) {
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kLine)) << line;
    EXPECT_EQ(line.substr(20), message);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class LogTest : public ::testing::Test {
protected:
    // The log folder's variable on each system: both lead to tmp/Quendrile.
    void SetUp() override {
        env.set("XDG_STATE_HOME", tmp.root());
        env.set("LOCALAPPDATA", tmp.root());
    }
    std::string folder() const { return tmp.path("Quendrile"); }
    std::string live() const { return folder() + "/quendrile.log"; }
    std::string old() const { return folder() + "/quendrile.log.old"; }

    test::TempTree tmp;
    test::EnvGuard env;
};

}  // namespace qd::test
