// rename_node: the naming rules, the move on disk and the tree update.

#include <gtest/gtest.h>
#include <filesystem>

#include "support/item_fixture.h"

namespace qd::test {
namespace {

const std::string kForbidden = "A name cannot contain < > : \" / \\ | ? *";
const std::string kTrailing = "A name cannot end with a dot or a space.";
const std::string kReserved = "This name is reserved by Windows.";
const std::string kTooLong = "The name is too long.";

// Each case names the message validate_name must return under the Windows rules, with std::nullopt
// meaning the name is accepted; the cases also fix which rule is checked first when a name breaks
// several.
TEST(ValidateName, RulesInOrder) {
    // The escaped quote and backslash must each stand for one character: 22 for the opening words
    // plus 17 for the nine signs and their spaces gives 39, so a slip in the escaping changes the
    // count.
    ASSERT_EQ(kForbidden.size(), 39u);
    struct Case {
        std::string name;
        std::optional<std::string> message;
    };
    // The order of checks shows in the cases: emptiness (whitespace only counts as empty) comes
    // before forbidden characters, and "?." fails on its "?" before its trailing dot. Reserved
    // names match only the word before the first dot, spaces trimmed ("LPT1 .log"), so "CONSOLE",
    // "COM0" and "COM10" pass. Length is counted in UTF-16 units: 255 "x" pass and 256 fail, and
    // 127 four-byte emoji plus "a" make 255 units, while 128 emoji make 256.
    const std::vector<Case> cases = {
        {"", "Enter a name."},
        {"   ", "Enter a name."},
        {"\xE3\x80\x80\xC2\xA0", "Enter a name."},  // ideographic and no-break spaces
        {"a:b", kForbidden},
        {"a\tb", kForbidden},
        {"a\xC2\x85", kForbidden},  // U+0085, a C1 control
        {"a/b", kForbidden},
        {"?.", kForbidden},  // forbidden characters before a trailing dot
        {"report.", kTrailing},
        {"report ", kTrailing},
        {".", kTrailing},
        {"..", kTrailing},
        {"con", kReserved},
        {"Con.txt", kReserved},
        {"nul.tar.gz", kReserved},
        {"LPT1 .log", kReserved},
        {"aux.txt", kReserved},
        {"CONSOLE", std::nullopt},
        {"COM0", std::nullopt},
        {"COM10", std::nullopt},
        {"  leading", std::nullopt},
        {"na\xC3\xAFve \xF0\x9F\x93\x81", std::nullopt},
        {std::string(255, 'x'), std::nullopt},
        {std::string(256, 'x'), kTooLong},
        // 127 emoji are 254 UTF-16 units, 128 are 256.
        {[] { std::string s; for (int i = 0; i < 127; ++i) s += "\xF0\x9F\x93\x81"; return s + "a"; }(), std::nullopt},
        {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x93\x81"; return s; }(), kTooLong},
    };
    // The name is printed in brackets so that leading, trailing or only-space names are visible
    // when a case fails.
    for (const Case& c : cases)
        EXPECT_EQ(commands::validate_name(c.name, platform::NameRules::Windows), c.message) << "name: [" << c.name << "]";
}

// What POSIX file systems store: everything Windows refuses but "/" and NUL, with the system's
// own limits on "." and ".." and 255 bytes (not UTF-16 units).
TEST(ValidateName, PosixRefusesOnlyWhatTheSystemCannotStore) {
    struct Case {
        std::string name;
        std::optional<std::string> message;
    };
    // The euro sign is three bytes in UTF-8, so euro85 is 255 bytes and passes, and euro86 is 258
    // bytes and fails, although it is only 86 UTF-16 units.
    std::string euro85, euro86;
    for (int i = 0; i < 85; ++i) euro85 += "\xE2\x82\xAC";
    euro86 = euro85 + "\xE2\x82\xAC";
    // Under the POSIX rules only "/", NUL, "." and ".." and more than 255 bytes are refused; "..."
    // and a trailing dot or space are legal names here.
    const std::vector<Case> cases = {
        {"", "Enter a name."},
        {"a/b", "A name cannot contain /."},
        {"/", "A name cannot contain /."},
        {std::string("a\0b", 3), "A name cannot contain a null character."},
        {".", "The names . and .. are taken by every folder."},
        {"..", "The names . and .. are taken by every folder."},
        {std::string(256, 'x'), "The name is too long: at most 255 bytes."},
        {euro86, "The name is too long: at most 255 bytes."},  // 258 bytes, 86 UTF-16 units
        // Legal here, refused by the Windows rules.
        {"   ", std::nullopt},
        {"a:b", std::nullopt},
        {"a\tb", std::nullopt},
        {"report.", std::nullopt},
        {"report ", std::nullopt},
        {"...", std::nullopt},
        {"con", std::nullopt},
        {"  two  spaces", std::nullopt},
        {euro85, std::nullopt},
        {std::string(255, 'x'), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commands::validate_name(c.name, platform::NameRules::Posix), c.message) << "name: [" << c.name << "]";
}

class RenameCommand : public ItemFixture {};

// symlink_status does not follow links, so a dangling link still counts as present and the check
// sees the entry itself.
bool on_disk(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

TEST_F(RenameCommand, RenamesOnDiskAndResortsTheParent) {
    tree.file("dir/b", 10).file("dir/c", 10).file("dir/big", 50);
    scan();
    const auto b = id_of("dir/b");
    const auto dir = id_of("dir");
    // Children are listed by size, largest first, and then by name: "big" (50) leads, and "b" and
    // "c" tie at 10.
    ASSERT_EQ(child_names(dir), (std::vector<std::string>{"big", "b", "c"}));

    // The item arguments are generation 1 (the scan just made), the item's id and extra JSON
    // fields appended to the object.
    auto r = call(table, "rename_node", item_args(1, b, ",\"name\":\"a\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string item = commands::node_record_json(*record(b));
    // The reply is the renamed item's record with a "delta" field spliced in before its closing
    // brace, which substr(0, size - 1) drops. The delta lists only that record as changed, since
    // "a" takes the tied place of "b" and no order changes.
    EXPECT_TRUE(r->starts_with(item.substr(0, item.size() - 1) + ",\"delta\":{\"generation\":1,\"changed\":[" + item +
                               "],\"removed\":[],\"reordered\":[],\"pages\":[]}}"))
        << "the item's record, then what changed: its own record; b and c tie, so a takes b's place\n"
        << *r;
    // The rename keeps the node's id and parent and changes only its name.
    EXPECT_NE(r->find("\"id\":" + std::to_string(b) + ",\"parentId\":" + std::to_string(dir) + ",\"name\":\"a\""),
              std::string::npos) << *r;
    EXPECT_EQ(child_names(dir), (std::vector<std::string>{"big", "a", "c"}));
    // The folder's size is unchanged: 10 + 10 + 50 = 70.
    EXPECT_EQ(record(dir)->size, 70u);
    EXPECT_TRUE(on_disk(tree.path("dir/a")));
    EXPECT_FALSE(on_disk(tree.path("dir/b")));
    EXPECT_NE(log_text().find("renamed: " + tree.path("dir/b") + " -> a"), std::string::npos);
    // The busy flag, set while the rename runs, must be cleared once it has answered.
    EXPECT_FALSE(state.busy->load());

    // Leading spaces are kept as typed.
    r = call(table, "rename_node", item_args(1, b, ",\"name\":\"  spaced\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(on_disk(tree.path("dir/  spaced")));
}

TEST_F(RenameCommand, OrderOfAnswers) {
    tree.file("f", 1);
    // The answers below show that the current generation is 2 here: item_args with generation 1 is
    // refused as STALE, and generation 2 reaches BUSY.
    scan(2);
    const auto f = id_of("f");
    // Id 0 is the root, which is refused as STALE even at the current generation.
    EXPECT_EQ(call(table, "rename_node", item_args(2, 0, ",\"name\":\"r\"")).error(), "STALE") << "never the root";
    EXPECT_EQ(call(table, "rename_node", item_args(1, f, ",\"name\":\"r\"")).error(), "STALE");
    // With busy set, each of the next calls shows which check answers first.
    state.busy->store(true);
    // Validation first, then STALE, then BUSY.
    EXPECT_EQ(call(table, "rename_node", item_args(1, f, ",\"name\":\"\"")).error(), "Enter a name.");
    EXPECT_EQ(call(table, "rename_node", item_args(1, f, ",\"name\":\"ok\"")).error(), "STALE");
    EXPECT_EQ(call(table, "rename_node", item_args(2, f, ",\"name\":\"ok\"")).error(), "BUSY");
    state.busy->store(false);
    // None of the refused calls touched the disk.
    EXPECT_TRUE(on_disk(tree.path("f")));
}

}  // namespace
}  // namespace qd::test
