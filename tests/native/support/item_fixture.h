/*
 * Gives each item-command test a temporary tree to scan, a command table over a fresh AppState,
 * and fake trash, clipboard, file manager, menu store and host. SetUp points both log-folder
 * variables at a second temporary tree, wires the fakes into the services, binds the host and
 * registers the item commands; TearDown shuts the table down. A test builds files in `tree`, calls
 * scan() to store that tree under a generation, finds ids with id_of and builds command arguments
 * with item_args. id_of, record and child_names each take the tree lock and read the tree that
 * scan() stored.
 */
#pragma once
// A scanned temporary tree behind the real command table, with fake desktop services, a fake
// host and a private log folder: the setting of the item command tests.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/item_commands.h"
#include "commands/table.h"
#include "platform/fake/fake_shell.h"
#include "scan/walker.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"

namespace qd::test {

class ItemFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The log folder's variable on each system: both lead to logs/Quendrile.
        env.set("XDG_STATE_HOME", logs.root());
        env.set("LOCALAPPDATA", logs.root());
        services.trash = &trash;
        services.clipboard = &clipboard;
        services.file_manager = &files;
        services.menu_store = menu;
        // The executable path is a fixed string, so a command that reads it sees the same text on
        // any machine.
        services.executable_path = [] { return std::expected<std::string, platform::SysError>("/opt/q/quendrile"); };
        table.bind_host(host);
        commands::register_item_commands(table, services);
    }
    void TearDown() override { table.shutdown(); }

    // Scans the tree (or its folder `rel`) and stores it with `generation`.
    void scan(std::uint64_t generation = 1, std::string_view rel = "") {
        scan::Progress p;
        auto t = scan::scan_folder(tree.path(rel), p);
        // A failed scan returns from this helper only; the assertion marks the test failed and the
        // stored scan is left as it was.
        ASSERT_TRUE(t.has_value());
        auto guard = commands::lock_tree(*state.stored_scan);
        guard.stored() = commands::StoredScan{std::move(*t), generation};
    }

    // Id of the item at `rel` ("a/b"), by the names the tree shows.
    std::uint32_t id_of(std::string_view rel) {
        auto guard = commands::lock_tree(*state.stored_scan);
        const scan::ScanTree& t = guard.stored()->tree;
        scan::NodeId cur = 0;
        while (!rel.empty()) {
            // Tracing "a/b": part is "a" and rel becomes "b"; then find gives npos, so slash is 1,
            // part is "b", and the min keeps remove_prefix within the one character left.
            const std::size_t slash = std::min(rel.find('/'), rel.size());
            const std::string_view part = rel.substr(0, slash);
            rel.remove_prefix(std::min(slash + 1, rel.size()));
            scan::NodeId found = scan::kNoNode;
            for (scan::NodeId c : t.children(cur))
                if (t.name(c) == part) found = c;
            if (found == scan::kNoNode) {
                ADD_FAILURE() << "no item " << part;
                return scan::kNoNode;
            }
            cur = found;
        }
        return cur;
    }

    std::optional<scan::NodeRecord> record(std::uint32_t id) {
        auto guard = commands::lock_tree(*state.stored_scan);
        return guard.stored()->tree.node_record(id);
    }

    std::vector<std::string> child_names(std::uint32_t id) {
        auto guard = commands::lock_tree(*state.stored_scan);
        const scan::ScanTree& t = guard.stored()->tree;
        std::vector<std::string> out;
        for (scan::NodeId c : t.children(id)) out.emplace_back(t.name(c));
        return out;
    }

    std::string log_text() {
        std::ifstream in(logs.root() + "/Quendrile/quendrile.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // `extra` lands just before the closing brace, so it must start with a comma: item_args(3, 7,
    // ",\"x\":1") gives {"generation":3,"id":7,"x":1}.
    static std::string item_args(std::uint64_t generation, std::uint32_t id, std::string extra = "") {
        return "{\"generation\":" + std::to_string(generation) + ",\"id\":" + std::to_string(id) + extra + "}";
    }

    TempTree tree;
    TempTree logs;
    EnvGuard env;
    platform::fake::FakeTrash trash;
    platform::fake::FakeClipboard clipboard;
    platform::fake::FakeFileManager files;
    std::shared_ptr<platform::fake::FakeMenuStore> menu = std::make_shared<platform::fake::FakeMenuStore>();
    commands::ShellServices services;
    commands::AppState state;
    FakeHost host;
    // Declared after state and host, so it is built with both already in place and destroyed
    // before either.
    commands::CommandTable table{state};
};

}  // namespace qd::test
