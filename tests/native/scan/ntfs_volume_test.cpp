// The tree read from an NTFS volume's file table against a walk of the same volume mounted by
// ntfs-3g: real volumes made by mkntfs, filled through the mount, read after it is unmounted.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "scan/ntfs/volume_scan.h"
#include "support/ntfs_image.h"
#include "support/scan_check.h"

namespace qd {
namespace {

using test::NtfsImage;

void write_file(const std::string& path, std::size_t bytes, char fill = 'x') {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(std::min<std::size_t>(bytes, 1 << 16), fill);
    for (std::size_t left = bytes; left;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void setfattr(const std::string& name, const std::string& value, const std::string& path) {
    NtfsImage::run({"/usr/bin/setfattr", "-h", "-n", name, "-v", value, path});
}

// A symbolic-link reparse point (relative, to `target`), as Windows makes one.
std::string symlink_reparse(const std::u16string& target) {
    std::string body;
    const auto put16 = [&](std::uint16_t v) { body += char(v & 0xFF), body += char(v >> 8); };
    const auto n = static_cast<std::uint16_t>(target.size() * 2);
    put16(0), put16(n), put16(n), put16(n);
    body += std::string("\x01\0\0\0", 4);
    for (int twice = 0; twice < 2; ++twice)
        for (char16_t c : target) put16(static_cast<std::uint16_t>(c));
    std::string buf = std::string("\x0C\0\0\xA0", 4);
    buf += char(body.size() & 0xFF), buf += char(body.size() >> 8), buf += std::string("\0\0", 2);
    buf += body;
    static const char* hex = "0123456789abcdef";
    std::string out = "0x";
    for (unsigned char c : buf) out += hex[c >> 4], out += hex[c & 15];
    return out;
}

// A reparse point of `tag` with eight bytes of data of its own.
std::string reparse_of(std::uint32_t tag) {
    std::string buf(16, '\0');
    std::memcpy(buf.data(), &tag, 4);
    buf[4] = 8;
    static const char* hex = "0123456789abcdef";
    std::string out = "0x";
    for (unsigned char c : buf) out += hex[c >> 4], out += hex[c & 15];
    return out;
}

// Everything the reader has to get right, made through the mount.
void fill(const NtfsImage& v) {
    namespace fs = std::filesystem;
    fs::create_directories(v.at("plain/inner"));
    write_file(v.at("plain/empty"), 0);
    write_file(v.at("plain/tiny"), 3);       // resident: its data lives in its record
    write_file(v.at("plain/small"), 5000);
    write_file(v.at("plain/inner/big"), 3 << 20);
    // A 1 GiB sparse file holding one cluster near its middle.
    {
        std::ofstream(v.at("sparse.bin")).flush();
        fs::resize_file(v.at("sparse.bin"), std::uint64_t{1} << 30);
        std::fstream f(v.at("sparse.bin"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff{1} << 29);
        f.write("data", 4);
    }
    // A compressed folder: files made in it are compressed.
    fs::create_directory(v.at("packed"));
    setfattr("system.ntfs_attrib_be", "0x00000800", v.at("packed"));
    {
        std::ofstream out(v.at("packed/text.txt"));
        for (int i = 0; i < 40000; ++i) out << "line " << (i % 100) << " of a very repetitive file\n";
    }
    // A named stream, large enough to leave the record.
    write_file(v.at("streams.txt"), 10);
    setfattr("user.extra", std::string(6000, 's'), v.at("streams.txt"));
    // A long name with a DOS short name beside it.
    write_file(v.at("Long File Name.txt"), 7);
    setfattr("system.ntfs_dos_name", "LONGFI~1.TXT", v.at("Long File Name.txt"));
    // One file under 40 names, in two folders: its record needs an attribute list.
    fs::create_directories(v.at("links/a"));
    fs::create_directories(v.at("links/b"));
    write_file(v.at("links/a/n0"), 20000);
    for (int i = 1; i < 40; ++i)
        fs::create_hard_link(v.at("links/a/n0"), v.at(std::string(i % 2 ? "links/b/n" : "links/a/n") + std::to_string(i)));
    // A folder of 1,500 files: its names index lives outside its record.
    fs::create_directory(v.at("many"));
    for (int i = 0; i < 1500; ++i) write_file(v.at("many/f" + std::to_string(i)), static_cast<std::size_t>(i % 7) * 300);
    // Names in several scripts, and the longest name NTFS takes.
    fs::create_directory(v.at("names"));
    for (const char* n : {"été à l'œil", "日本語のファイル", "emoji 😀🎉", "Ä"}) write_file(v.at(std::string("names/") + n), 11);
    write_file(v.at("names/" + std::string(255, 'L')), 12);
    // A deep chain of folders.
    std::string deep = "deep";
    for (int i = 0; i < 120; ++i) deep += "/level" + std::to_string(i);
    fs::create_directories(v.at(deep));
    write_file(v.at(deep + "/bottom"), 42);
    // A link is skipped by both: a symbolic-link reparse point, as Windows makes one.
    write_file(v.at("link"), 0);
    setfattr("system.ntfs_reparse_data", symlink_reparse(u"plain\\small"), v.at("link"));
}

struct Compared {
    std::size_t items = 0;
    std::size_t resident = 0;
};

// Every item of `walked` has its twin in `read`, field by field, and the other way round.
// Space on disk is the one field ntfs-3g reports in its own way: for a file whose data lives
// inside its record it gives st_blocks for the length rounded to 512 bytes, while the volume
// reports the length rounded to eight (and that is what a Windows listing shows). Such files
// are checked against that rule instead; every other file and every folder must agree.
// A resident file's space is no whole number of clusters; any other file's is.
Compared compare(const scan::ScanTree& walked, const scan::ScanTree& read, std::uint64_t cluster = 4096) {
    Compared c;
    std::vector<std::pair<scan::NodeId, scan::NodeId>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [w, r] = stack.back();
        stack.pop_back();
        const scan::Node a = walked.node(w), b = read.node(r);
        const std::string where = w ? test::rel_path(walked, w) : "(root)";
        EXPECT_EQ(a.is_dir(), b.is_dir()) << where;
        EXPECT_EQ(a.size, b.size) << where;
        EXPECT_EQ(a.files, b.files) << where;
        EXPECT_EQ(a.dirs, b.dirs) << where;
        EXPECT_EQ(a.modified, b.modified) << where;
        EXPECT_EQ(a.error(), b.error()) << where;
        // ntfs-3g counts a DOS short name as one more link of its file; the file has one name
        // (the long one) in the tree and on Windows.
        if (walked.name(w) != "Long File Name.txt") {
            EXPECT_EQ(a.flags & ~scan::Node::kDir, b.flags & ~scan::Node::kDir) << where << " (link flags)";
        }
        ++c.items;
        const bool resident = !a.is_dir() && b.allocated % cluster != 0 && !a.counted_elsewhere();
        if (resident) {
            ++c.resident;
            EXPECT_EQ(b.allocated, (b.size + 7) / 8 * 8) << where;
            EXPECT_EQ(a.allocated, (a.size + 511) / 512 * 512) << where;
        } else if (a.is_dir()) {
            // Folders sum their children, whose resident ones differ as above; their own
            // index must agree.
            const auto own = [](const scan::ScanTree& t, scan::NodeId id) {
                std::uint64_t below = 0;
                for (const scan::NodeId k : t.children(id)) below += t.node(k).allocated;
                return t.node(id).allocated - below;
            };
            EXPECT_EQ(own(walked, w), own(read, r)) << where << " (its own index)";
        } else {
            EXPECT_EQ(a.allocated, b.allocated) << where;
        }
        const auto ka = walked.children(w), kb = read.children(r);
        EXPECT_EQ(ka.size(), kb.size()) << where;
        if (ka.size() != kb.size()) continue;
        for (std::size_t i = 0; i < ka.size(); ++i) {
            EXPECT_EQ(walked.name(ka[i]), read.name(kb[i])) << where << " child " << i;
            stack.push_back({ka[i], kb[i]});
        }
    }
    return c;
}

TEST(NtfsVolume, TreeFromTheFileTableEqualsAWalkOfTheMountedVolume) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    NtfsImage v(std::uint64_t{256} << 20);
    if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    fill(v);
    // Mounted afresh, so that the walk sees what the volume holds rather than what the driver
    // still keeps in memory (it writes some times back only when a file's record is closed).
    v.unmount();
    ASSERT_TRUE(v.mount());
    const scan::ScanTree walked = test::scan_tree(v.mount_point());
    v.unmount();

    scan::Progress progress;
    scan::ntfs::VolumeFacts facts;
    auto source_file = std::ifstream(v.image());
    ASSERT_TRUE(scan::probe_volume(v.image()).is_volume);
    auto read = scan::scan_volume(v.image(), progress);
    ASSERT_TRUE(read.has_value());
    const Compared c = compare(walked, *read);
    EXPECT_GT(c.items, 1650u);
    EXPECT_GT(c.resident, 300u);

    const scan::ScanTree& t = *read;
    EXPECT_EQ(t.name(0), v.image());
    ASSERT_TRUE(t.volume_source());
    EXPECT_GT(t.volume_source()->system_bytes, 0u);
    EXPECT_EQ(t.node_record(0)->system_bytes, t.volume_source()->system_bytes);
    // What each case is there for, beyond agreeing with the walk.
    const auto node = [&](const char* rel) { return t.node(*test::find(t, rel)); };
    EXPECT_EQ(node("sparse.bin").size, std::uint64_t{1} << 30);
    EXPECT_LE(node("sparse.bin").allocated, 65536u);
    EXPECT_LT(node("packed/text.txt").allocated, node("packed/text.txt").size / 4);
    EXPECT_EQ(node("streams.txt").allocated, 16u) << "named streams are not counted";
    EXPECT_FALSE(test::find(t, "LONGFI~1.TXT")) << "the DOS name is not a second item";
    EXPECT_FALSE(test::find(t, "link"));
    EXPECT_EQ(node("links").files, 40u);
    std::uint64_t linked_space = 0;
    for (const char* folder : {"links/a", "links/b"})
        for (const scan::NodeId k : t.children(*test::find(t, folder))) linked_space += t.node(k).allocated;
    EXPECT_EQ(linked_space, 20480u) << "40 names, one file on disk";
    EXPECT_EQ(node("many").files, 1500u);
    EXPECT_GT(node("many").allocated, node("many").size) << "its index takes space of its own";
    EXPECT_EQ(node("deep").dirs, 120u);
    EXPECT_FALSE(t.node(0).error());
}

// Other geometries: clusters smaller than a file record (a record spans two), and clusters so
// large that the boot sector gives their size as a negative power of two.
TEST(NtfsVolume, EveryClusterSizeReadsAsItsMountWalks) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    for (const unsigned cluster : {512u, 65536u, 2097152u}) {
        SCOPED_TRACE("cluster size " + std::to_string(cluster));
        NtfsImage v(std::uint64_t{512} << 20, cluster);
        if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
        std::filesystem::create_directories(v.at("a/b"));
        for (int i = 0; i < 30; ++i) write_file(v.at("a/b/f" + std::to_string(i)), static_cast<std::size_t>(i) * 977);
        write_file(v.at("a/big"), 5 << 20);
        std::filesystem::create_hard_link(v.at("a/big"), v.at("big again"));
        v.unmount();
        ASSERT_TRUE(v.mount());
        const scan::ScanTree walked = test::scan_tree(v.mount_point());
        v.unmount();
        scan::Progress progress;
        auto read = scan::scan_volume(v.image(), progress);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(compare(walked, *read, cluster).items, 35u);
    }
}

// A folder below the volume's root (as an elevated scan of any folder on an NTFS drive reads
// it): the whole table is read and that folder's subtree kept, the same as a walk of the folder,
// a file whose other names lie outside it included.
TEST(NtfsVolume, AFolderBelowTheRootReadsAsItsWalk) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    NtfsImage v(std::uint64_t{16} << 20);
    if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    namespace fs = std::filesystem;
    fs::create_directories(v.at("top/mid/inner"));
    fs::create_directories(v.at("top/other"));
    for (int i = 0; i < 20; ++i) write_file(v.at("top/mid/inner/f" + std::to_string(i)), static_cast<std::size_t>(i) * 1500);
    write_file(v.at("top/mid/tiny"), 5);
    write_file(v.at("top/mid/shared"), 9000);
    for (int i = 0; i < 3; ++i) fs::create_hard_link(v.at("top/mid/shared"), v.at("top/other/shared" + std::to_string(i)));
    write_file(v.at("elsewhere"), 4000);
    v.unmount();
    ASSERT_TRUE(v.mount());
    const std::vector<std::string> folders = {"top", "top/mid", "top/mid/inner"};
    std::map<std::string, scan::ScanTree> walked;
    std::map<std::string, std::uint64_t> record;
    for (const std::string& rel : folders) {
        walked.emplace(rel, test::scan_tree(v.at(rel)));
        struct stat st{};
        ASSERT_EQ(::stat(v.at(rel).c_str(), &st), 0);
        record[rel] = st.st_ino;  // ntfs-3g's inode numbers are the table's record numbers
    }
    struct stat file{};
    ASSERT_EQ(::stat(v.at("top/mid/tiny").c_str(), &file), 0);
    v.unmount();
    const std::vector<std::byte> bytes = v.bytes();

    for (const std::string& rel : folders) {
        SCOPED_TRACE(rel);
        scan::ntfs::MemorySource src(bytes);
        scan::Progress p;
        auto read = scan::ntfs::scan_source(src, v.at(rel), p, nullptr, {}, scan::ntfs::FileRef{record[rel]});
        ASSERT_TRUE(read.has_value()) << read.error().message;
        compare(walked.at(rel), *read);
        EXPECT_FALSE(read->node(0).error());
        EXPECT_FALSE(read->node_record(0)->system_bytes) << "the volume's own space belongs to the volume's root";
    }
    // A reference that is no folder in use is refused, and the walk then stands in.
    for (const std::uint64_t bad : {std::uint64_t{file.st_ino}, std::uint64_t{1} << 40,
                                    record["top"] | std::uint64_t{0x7777} << 48}) {
        scan::ntfs::MemorySource src(bytes);
        scan::Progress p;
        auto read = scan::ntfs::scan_source(src, v.at("top"), p, nullptr, {}, scan::ntfs::FileRef{bad});
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_EQ(read.error().message, "the folder is not in its volume's file table");
    }
}

// Reparse points as a Windows listing classifies them. ntfs-3g shows these as links it cannot
// read, so the mount has nothing to compare with: the tree is checked on its own.
TEST(NtfsVolume, ReparsePointsCountAsTheWalkerCountsThem) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    NtfsImage v(std::uint64_t{16} << 20);
    if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    constexpr std::uint32_t kCloud = 0x9000001A, kMountPoint = 0xA0000003;
    write_file(v.at("placeholder"), 10000);
    std::filesystem::create_directory(v.at("cloud folder"));
    write_file(v.at("cloud folder/kept"), 5);
    std::filesystem::create_directory(v.at("junction"));
    write_file(v.at("junction/behind"), 7);
    setfattr("system.ntfs_reparse_data", reparse_of(kCloud), v.at("placeholder"));
    setfattr("system.ntfs_reparse_data", reparse_of(kCloud), v.at("cloud folder"));
    setfattr("system.ntfs_reparse_data", reparse_of(kMountPoint), v.at("junction"));
    v.unmount();
    scan::Progress progress;
    auto t = scan::scan_volume(v.image(), progress);
    ASSERT_TRUE(t.has_value());
    // A placeholder is a file with its length and the clusters it really holds.
    const scan::Node placeholder = t->node(*test::find(*t, "placeholder"));
    EXPECT_EQ(placeholder.size, 10000u);
    EXPECT_EQ(placeholder.allocated, 12288u);
    // A folder of another kind of reparse point is walked; a mount point is skipped, with
    // everything below it.
    EXPECT_TRUE(test::find(*t, "cloud folder/kept"));
    EXPECT_FALSE(test::find(*t, "junction"));
    EXPECT_EQ(t->node(0).files, 2u);
    EXPECT_EQ(t->node(0).dirs, 1u);
    EXPECT_FALSE(t->node(0).error());
}

}  // namespace
}  // namespace qd
