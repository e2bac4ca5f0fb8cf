// The Windows listing and the walk over it, on real files in the Wine prefix, checked against an
// independent recount made with FindFirstFileExW.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/win32/listing_rules.h"
#include "platform/wtf8.h"
#include "scan/name_pool.h"
#include "scan/walker.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

using platform::EntryKind;

// Each row gives attributes and a reparse tag as a directory listing reports them, with the kind
// the walk must give. Folders, files and reparse points whose tag is one of the placeholder, dedup
// or alias tags are counted. Link tags, the container link tag and a zero tag on a reparse point
// are skipped. For example, {kDir | kReparse, kTagCloud} is a Folder, but {kDir | kReparse, 0} is
// Skip.
constexpr ULONG kDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr ULONG kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr ULONG kTagMountPoint = 0xA0000003;  // junctions and volume mount points
constexpr ULONG kTagSymlink = 0xA000000C;
constexpr ULONG kTagCloud = 0x9000001A;       // cloud-file placeholders
constexpr ULONG kTagDedup = 0x80000013;
constexpr ULONG kTagAppExecLink = 0x8000001B;
constexpr ULONG kTagWciLink = 0xA0000027;      // container layer links: a name surrogate too

TEST(ListingRules, EveryRecordKindCountsAsTheWalkRulesSay) {
    struct Row {
        ULONG attributes, tag;
        EntryKind want;
        const char* what;
    };
    const Row rows[] = {
        {FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::File, "ordinary file"},
        {FILE_ATTRIBUTE_NORMAL, 0, EntryKind::File, "file with no other attribute"},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY, 0, EntryKind::File,
         "hidden read-only system file"},
        {kDir, 0, EntryKind::Folder, "folder"},
        {kDir | FILE_ATTRIBUTE_HIDDEN, 0, EntryKind::Folder, "hidden folder"},
        {kDir | kReparse, kTagMountPoint, EntryKind::Skip, "junction"},
        {kDir | kReparse, kTagSymlink, EntryKind::Skip, "folder symbolic link"},
        {kReparse | FILE_ATTRIBUTE_ARCHIVE, kTagSymlink, EntryKind::Skip, "file symbolic link"},
        {kDir | kReparse, kTagWciLink, EntryKind::Skip, "other name-surrogate tag"},
        {kDir | kReparse, 0, EntryKind::Skip, "folder reparse point whose tag is unknown"},
        {kReparse | FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::Skip, "file reparse point whose tag is unknown"},
        {kReparse | FILE_ATTRIBUTE_ARCHIVE, kTagCloud, EntryKind::File, "cloud placeholder file"},
        {kDir | kReparse, kTagCloud, EntryKind::Folder, "cloud placeholder folder"},
        {kReparse, kTagDedup, EntryKind::File, "deduplicated file"},
        {kReparse, kTagAppExecLink, EntryKind::File, "app execution alias"},
        // The tag counts only on a reparse point.
        {FILE_ATTRIBUTE_ARCHIVE, kTagSymlink, EntryKind::File, "stray tag on a file"},
        {kDir, kTagMountPoint, EntryKind::Folder, "stray tag on a folder"},
    };
    // The row's text is printed with a failure, so a mismatch names the record kind rather than an
    // index.
    for (const Row& r : rows)
        EXPECT_EQ(platform::win32::classify(r.attributes, r.tag), r.want) << r.what;
}

// ---- the independent recount ----

struct Count {
    // Totals in the same units the scan's root record holds, so the test can compare the two field
    // by field.
    std::uint64_t files = 0, dirs = 0, bytes = 0;
};

// A depth-first walk built only on the Find API, sharing nothing with the walker under test. A
// folder it cannot open adds nothing and ends quietly, so both counts agree only if the walker
// also leaves such folders out.
void recount(const std::wstring& dir, Count& c) {
    WIN32_FIND_DATAW fd;
    // The caller passes a path already prefixed with \\?\, so children appended with a backslash
    // stay usable past the classic path length. FindExInfoBasic leaves the short-name field empty,
    // which is not needed here.
    HANDLE h = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        // The listing reports the folder itself and its parent, and descending into either would
        // loop forever.
        if (name == L"." || name == L"..") continue;
        const bool reparse = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        // For a reparse point, dwReserved0 holds its reparse tag. An entry whose tag has this bit
        // set is neither counted nor entered, so links are not followed into other trees.
        if (reparse && (fd.dwReserved0 & 0x20000000)) continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ++c.dirs;
            recount(dir + L"\\" + name, c);
        } else {
            ++c.files;
            // The size arrives as two 32-bit halves. For example, high 1 and low 5 give
            // 4294967301.
            c.bytes += (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        }
    } while (FindNextFileW(h, &fd));
    // Reached only after a successful open, since the early return above leaves no handle behind.
    FindClose(h);
}

// wchar_t is 16 bits on Windows, so each UTF-16 unit copies across unchanged, lone surrogates
// included.
std::wstring wide(std::string_view s) {
    const std::u16string u = platform::from_wtf8(s);
    return std::wstring(u.begin(), u.end());
}

Count recount(const std::string& root) {
    Count c;
    recount(L"\\\\?\\" + wide(root), c);
    return c;
}

// A file named with raw UTF-16 units, which the tree's UTF-8 paths cannot spell.
void make_file_named(const std::string& dir, std::u16string_view name, std::uint64_t size) {
    // The file is created through UTF-16 directly, so name units that UTF-8 cannot spell reach the
    // file system as given.
    std::wstring p = L"\\\\?\\" + wide(dir) + L"\\";
    p.append(name.begin(), name.end());
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT returns only from this helper; the calling test goes on and fails later on
    // its own checks.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // Moving the file pointer to size and ending the file there gives the file exactly size bytes
    // without writing any data.
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
}

// The parameter is the pool size passed to test::in_pool: a single worker, or tbb's automatic
// choice.
class WindowsWalk : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Pools, WindowsWalk, ::testing::Values(1, tbb::task_arena::automatic),
                         [](const auto& info) { return test::pool_name(info.param); });

// The fixture's five files add up to 1234 + 99 + 500 + 4096 + 7777 = 13706 bytes, spread over a
// Unicode folder, a read-only file, a hidden system file, an empty folder and a deep chain.
TEST_P(WindowsWalk, TotalsEqualAnIndependentRecountOfAWorkedTree) {
    test::TempTree t;
    t.file("emoji 📁/photo 🎉.jpg", 1234)
        .file("emoji 📁/日本語.txt", 99)
        .file("ro.txt", 500)
        .chmod("ro.txt", 0444)
        .dir("empty")
        .file("hidden.bin", 4096)
        .chain("deep", 24, "a-folder-name-of-20c", 7777);  // about 500 characters below the root
    // Set after the file is written, so the walk meets a hidden system file, which the
    // classification rules still count as a File.
    SetFileAttributesW((L"\\\\?\\" + wide(t.path("hidden.bin"))).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

    const Count want = recount(t.root());
    // Checks the fixture first, so a later mismatch points at the walker and not at the setup.
    ASSERT_EQ(want.files, 5u) << "the fixture itself";

    test::in_pool(GetParam(), [&] {
        scan::Progress progress;
        auto tree = scan::scan_folder(t.root(), progress);
        ASSERT_TRUE(tree.has_value());
        const auto root = tree->node_record(0);
        EXPECT_EQ(root->files, want.files);
        EXPECT_EQ(root->dirs, want.dirs);
        EXPECT_EQ(root->size, want.bytes);
        EXPECT_FALSE(root->error);
        EXPECT_EQ(progress.files.load(), want.files);
        // Progress counts the scanned root as one folder, while the root record's dirs counts only
        // the folders below it, hence the + 1.
        EXPECT_EQ(progress.dirs.load(), want.dirs + 1);

        // The deep leaf is reached, below the classic path limit's reach.
        std::string deep = "deep";
        // Each level adds 21 characters ("/" plus the 20-character name), so the leaf lies 4 + 24
        // × 21 + 5 = 513 characters below the root, well past the classic limit.
        for (int i = 0; i < 24; ++i) deep += "/a-folder-name-of-20c";
        const auto leaf = test::find(*tree, deep + "/leaf");
        ASSERT_TRUE(leaf);
        // The full path, root included, must really be that long, so reaching the leaf proves the
        // walker opened it without the classic path limit.
        EXPECT_GT(tree->path_of(*leaf)->size(), 400u);
        EXPECT_EQ(tree->node_record(*leaf)->size, 7777u);

        const auto ro = test::find(*tree, "ro.txt");
        ASSERT_TRUE(ro);
        EXPECT_EQ(tree->node_record(*ro)->size, 500u);
        const auto empty = test::find(*tree, "empty");
        ASSERT_TRUE(empty);
        EXPECT_EQ(tree->node_record(*empty)->files, 0u);
        // An empty folder still gets its own folder record, with zero files, rather than being
        // dropped.
        EXPECT_TRUE(tree->node_record(*empty)->is_dir);
    });
}

// A listed name goes into the tree as the listing gives it (WTF-8 of its UTF-16 units): shown
// with one U+FFFD per lone surrogate, found on disk by its exact units.
TEST(WindowsNames, LoneSurrogateShowsOneReplacementAndKeepsItsOnDiskName) {
    struct Case {
        std::u16string units;
        std::string shown;
    };
    // Each lone surrogate becomes its own U+FFFD in the shown name; the third case gives two of
    // them, not one. The paired units in the last case pass through as one four-byte character.
    const Case cases[] = {
        {u"a\xDC00z", "a\xEF\xBF\xBDz"},
        {u"\xD800", "\xEF\xBF\xBD"},
        {u"x\xD800\xD800y", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
        {u"emoji-\xD83D\xDE00", "emoji-\xF0\x9F\x98\x80"},  // a proper pair stays itself
    };
    scan::NamePool pool;
    scan::NamePool::Writer writer(pool);
    for (const Case& c : cases) {
        const std::string wtf8 = platform::to_wtf8(c.units);
        const scan::NameRef ref = writer.add(wtf8);
        EXPECT_EQ(pool.view(ref), c.shown);
        // The pool keeps two forms of a name: view gives the display text, and on_disk gives the
        // WTF-8 that decodes back to the exact units.
        EXPECT_EQ(platform::from_wtf8(pool.on_disk(ref)), c.units);
    }

    // The same through a real listing where the file system can hold such a name (Wine's,
    // which keeps names as UTF-8 on the Linux side, cannot: then only the proper pair is made).
    test::TempTree t;
    // The name holds a lone low surrogate. CREATE_NEW fails rather than reusing a file, and where
    // the file system cannot store such a name, that failure simply leaves the case out.
    const std::wstring lone = L"\\\\?\\" + wide(t.root()) + L"\\a" + wchar_t(0xDC00) + L"z";
    HANDLE h = CreateFileW(lone.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool lone_made = h != INVALID_HANDLE_VALUE;
    if (lone_made) CloseHandle(h);
    make_file_named(t.root(), u"emoji-\xD83D\xDE00", 6);
    // Under Wine only the emoji file exists; elsewhere both do, and the loop tells them apart by
    // size.
    const scan::ScanTree tree = test::scan_tree(t.root());
    int seen = 0;
    for (scan::NodeId c : tree.children(0)) {
        ++seen;
        const auto rec = tree.node_record(c);
        const std::u16string units = platform::from_wtf8(*tree.path_of(c));
        // Only the emoji file is 6 bytes long, so any other child must be the lone-surrogate file,
        // which exists only when lone_made.
        if (rec->size == 6) EXPECT_EQ(rec->name, "emoji-\xF0\x9F\x98\x80");
        else {
            EXPECT_EQ(rec->name, "a\xEF\xBF\xBDz");
            // The display name carries U+FFFD, but path_of still holds the raw surrogate unit,
            // which is what lets the file be opened again.
            EXPECT_TRUE(units.ends_with(u"\\a\xDC00z"));
        }
        // The path reaches the very file.
        const std::wstring w = L"\\\\?\\" + std::wstring(units.begin(), units.end());
        EXPECT_NE(GetFileAttributesW(w.c_str()), INVALID_FILE_ATTRIBUTES) << rec->name;
    }
    EXPECT_EQ(seen, lone_made ? 2 : 1);
}

// One file and one folder. The reader must give, for each listed name, an EntryInfo that agrees
// with the kind hint and carries size, time, file id and link count straight from the listing.
TEST(WindowsListing, RecordsCarryTheirDataSoNothingIsQueried) {
    test::TempTree t;
    t.file("f.bin", 10000, 1700000000123).dir("sub");
    auto dir = platform::open_dir(t.root());
    ASSERT_TRUE(dir.has_value());
    platform::DirReader reader(*dir);
    const char* name;
    std::size_t len;
    EntryKind hint;
    int seen = 0;
    while (reader.next(name, len, hint)) {
        ++seen;
        const platform::EntryInfo* info = reader.listed_info();
        ASSERT_NE(info, nullptr);
        // The hint returned by next and the kind in listed_info must agree, or the walker could
        // treat one entry two ways.
        EXPECT_EQ(info->kind, hint);
        const std::string n(name, len);
        if (n == "f.bin") {
            EXPECT_EQ(info->kind, EntryKind::File);
            EXPECT_EQ(info->size, 10000u);
            EXPECT_EQ(info->modified, 1700000000123);
            EXPECT_GE(info->allocated, 0u);
            EXPECT_NE(info->file_id, 0u);
            EXPECT_EQ(info->links, 1u);
        } else {
            EXPECT_EQ(n, "sub");
            EXPECT_EQ(info->kind, EntryKind::Folder);
        }
    }
    // A listing that ran to its end must not report itself as broken off, so the walker can tell a
    // complete folder from a partial one.
    EXPECT_FALSE(reader.broke_off());
    EXPECT_EQ(seen, 2);

    auto sub = platform::open_subdir(*dir, "sub");
    ASSERT_TRUE(sub.has_value());
    platform::DirReader empty(*sub);
    // An empty folder yields no entries at all, so the current and parent folder entries are not
    // passed through.
    EXPECT_FALSE(empty.next(name, len, hint));
    EXPECT_FALSE(empty.broke_off());
    EXPECT_FALSE(platform::open_subdir(*dir, "f.bin").has_value()) << "a file is no folder";
    EXPECT_FALSE(platform::open_subdir(*dir, "missing").has_value());
}

TEST(WindowsListing, IsFolderAndOpenDirFollowTheNamedPathOnly) {
    test::TempTree t;
    t.file("file.txt", 1).dir("d");
    // is_folder succeeds only for an existing folder; a trailing backslash is still accepted,
    // while a file, a missing name and an empty string all fail.
    EXPECT_TRUE(platform::is_folder(t.root()));
    EXPECT_TRUE(platform::is_folder(t.path("d")));
    EXPECT_TRUE(platform::is_folder(t.path("d") + "\\"));
    EXPECT_FALSE(platform::is_folder(t.path("file.txt")));
    EXPECT_FALSE(platform::is_folder(t.path("nothing")));
    EXPECT_FALSE(platform::is_folder(""));
    EXPECT_FALSE(platform::open_dir(t.path("file.txt")).has_value());
    // Forward slashes and dot segments are resolved as any Windows path is.
    std::string slashed = t.root() + "/d/../d";
    // Forward slashes and ".." are normalised before opening, so this reaches the same folder d.
    EXPECT_TRUE(platform::open_dir(slashed).has_value());
}

// The folder links come from the Linux side (scripts/windows-test.sh runs link_fixture.sh):
// Wine shows a symbolic link to a folder as a folder that is a reparse point.
TEST(WindowsWalkLinks, FolderLinkMadeOnTheLinuxSideIsSkipped) {
    // Set by the test script that builds the link fixture on the Linux side; without it the test
    // is skipped rather than failed.
    const char* fixture = std::getenv("QD_LINK_FIXTURE");
    if (!fixture) GTEST_SKIP() << "QD_LINK_FIXTURE is not set (run through CTest)";
    const std::string root = fixture;
    const scan::ScanTree tree = test::scan_tree(root);
    const auto rec = tree.node_record(0);
    // Only the real folder and its inner folder are counted, holding two files of 1024 bytes in
    // all; neither the link nor anything reached through it appears.
    EXPECT_EQ(rec->files, 2u);
    EXPECT_EQ(rec->dirs, 2u);  // real and real/inner
    EXPECT_EQ(rec->size, 1024u);
    EXPECT_FALSE(test::find(tree, "link"));
    EXPECT_FALSE(test::find(tree, "outside"));
    EXPECT_TRUE(test::find(tree, "real/inner/b.bin"));
}

}  // namespace
}  // namespace qd
