// The folder argument on Linux: the POSIX rules apply without being asked for.

#include <gtest/gtest.h>

#include "commands/folder_arg.h"

namespace qd::commands {
namespace {

TEST(FolderArg, ThisPlatformFollowsPosixRules) {
    EXPECT_EQ(normalize_folder_arg(" \"/tmp\" "), "/tmp");
    EXPECT_EQ(normalize_folder_arg("d:"), std::nullopt);
    EXPECT_EQ(folder_arg_message(), folder_arg_message(PathStyle::Posix));
}

}  // namespace
}  // namespace qd::commands
