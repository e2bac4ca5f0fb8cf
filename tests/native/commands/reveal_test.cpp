// reveal and properties: what reaches the file manager, and their answers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/words.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

class RevealCommand : public ItemFixture {};

TEST_F(RevealCommand, FilesAreShownInTheirFolderFoldersOpened) {
    tree.file("dir/a.txt", 1);
    scan();
    // A successful reveal answers with the JSON null; id 0 reveals the scanned root.
    ASSERT_EQ(call(table, "reveal", item_args(1, id_of("dir/a.txt"))).value(), "null");
    ASSERT_EQ(call(table, "reveal", item_args(1, id_of("dir"))).value(), "null");
    ASSERT_EQ(call(table, "reveal", item_args(1, 0)).value(), "null");
    // The fake file manager records each call: a file is shown in its folder ("reveal-file"),
    // while a folder or the root is opened ("reveal-folder").
    const auto calls = files.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, "reveal-file");
    EXPECT_EQ(calls[0].path, tree.path("dir/a.txt"));
    EXPECT_EQ(calls[1].what, "reveal-folder");
    EXPECT_EQ(calls[2].what, "reveal-folder");
    EXPECT_EQ(calls[2].path, tree.root());
}

TEST_F(RevealCommand, FailuresAndStaleItems) {
    tree.file("dir/a", 1);
    scan();
    const auto a = id_of("dir/a");
    const auto dir = id_of("dir");
    {
        // The block lets the tree guard go before the commands below look the items up.
        auto g = commands::lock_tree(*state.stored_scan);
        // Removing the folder leaves the id of "a" pointing below a removed node, which both
        // commands must refuse as STALE.
        g.stored()->tree.remove_subtree(dir);  // "a" is now below a removed folder
    }
    EXPECT_EQ(call(table, "reveal", item_args(1, a)).error(), "STALE");
    EXPECT_EQ(call(table, "properties", item_args(1, a)).error(), "STALE");
    // Generation 9 is not the stored one, so even the root is stale.
    EXPECT_EQ(call(table, "reveal", item_args(9, 0)).error(), "STALE");
    // Stale requests post nothing to the window thread and never reach the file manager.
    EXPECT_EQ(host.run_posted(), 0u);
    EXPECT_TRUE(files.calls().empty());

    // From here on the fake fails with this text, which the reply carries inside the reveal_failed
    // words and the log records as an error.
    files.set_failure("No such file or directory (os error 2)");
    EXPECT_EQ(call(table, "reveal", item_args(1, 0)).error(),
              platform::fill(platform::words().reveal_failed, "No such file or directory (os error 2)"));
    EXPECT_NE(log_text().find("ERROR: reveal failed: No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(RevealCommand, PropertiesOpenOnTheWindowThreadAndSayWhenTheyCannot) {
    tree.file("a", 1);
    scan();
    // A long operation in progress does not block properties.
    state.busy->store(true);  // works while a long operation runs
    auto opened = call_async(table, "properties", item_args(1, id_of("a")));
    // Properties is posted to the window thread, so its answer cannot come until the test runs the
    // posted work.
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the answer waits for the window thread";
    EXPECT_TRUE(files.calls().empty()) << "nothing happens before the window thread runs it";
    while (host.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(opened.get().value(), "null");
    ASSERT_EQ(files.calls().size(), 1u);
    EXPECT_EQ(files.calls()[0].what, "properties");
    EXPECT_EQ(files.calls()[0].path, tree.path("a"));

    const std::string why = "The name org.freedesktop.FileManager1 was not provided by any .service files";
    files.set_failure(why);
    auto refused = call_async(table, "properties", item_args(1, 0));
    while (host.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The failure reaches the caller through the window thread, and the log names the path, here
    // the root for id 0.
    EXPECT_EQ(refused.get(), host::Reply(std::unexpected(platform::fill(platform::words().reveal_failed, why))));
    EXPECT_NE(log_text().find("ERROR: properties dialog failed for " + tree.root()), std::string::npos);
    state.busy->store(false);
}

// Without a desktop session nothing can show the item: both say so in the desktop's words, hand
// nothing over and log why.
TEST_F(RevealCommand, NoFileManagerToReach) {
    tree.file("a", 1);
    scan();
    // When the fake is marked unreachable, both commands answer with the no_file_manager words,
    // post nothing and log the given reason.
    files.set_unreachable("no file manager on the session bus");
    const std::string said(platform::words().no_file_manager);  // each system's text: words_test
    EXPECT_EQ(call(table, "reveal", item_args(1, id_of("a"))).error(), said);
    EXPECT_EQ(call(table, "properties", item_args(1, id_of("a"))).error(), said);
    EXPECT_EQ(host.run_posted(), 0u);
    EXPECT_TRUE(files.calls().empty());
    EXPECT_NE(log_text().find("ERROR: reveal failed: no file manager on the session bus"), std::string::npos);
    EXPECT_NE(log_text().find("ERROR: properties dialog failed for " + tree.path("a")), std::string::npos);
}

}  // namespace
}  // namespace qd::test
