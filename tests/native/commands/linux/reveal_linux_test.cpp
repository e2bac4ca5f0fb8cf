// reveal with a name only POSIX file systems hold: the path reaches the file manager unchanged.

#include <gtest/gtest.h>

#include "support/item_fixture.h"

namespace qd::test {
namespace {

class RevealCommand : public ItemFixture {};

TEST_F(RevealCommand, AQuoteInANameReachesTheFileManager) {
    tree.file("say \"hi\".txt", 1);
    scan();
    ASSERT_EQ(call(table, "reveal", item_args(1, id_of("say \"hi\".txt"))).value(), "null");
    const auto calls = files.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "reveal-file");
    EXPECT_EQ(calls[0].path, tree.path("say \"hi\".txt"));
}

}  // namespace
}  // namespace qd::test
