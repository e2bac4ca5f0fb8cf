// Damaged volumes: every kind of bad input is flagged or refused with a sentence, never a crash
// or a loop. Each case damages one copy of a real volume made by mkntfs and filled through
// ntfs-3g, then reads it from memory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "commands/item_lookup.h"
#include "commands/history_commands.h"
#include "commands/scan_commands.h"
#include "scan/ntfs/volume_scan.h"
#include "support/item_fixture.h"
#include "support/ntfs_image.h"
#include "support/scan_check.h"

// The fuzz target's entry point, linked into this test binary; RandomDamageNeverCrashesOrLoops
// sends its damaged images through it and ignores what it returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qd {
namespace {

using test::NtfsImage;
using Bytes = std::vector<std::byte>;

// Reads through memcpy so that offsets with no alignment work; the value comes in host byte order,
// the same as the volume's little-endian fields on a little-endian host.
std::uint16_t get16(const Bytes& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Writes sizeof(T) bytes at `at` in host order; the caller must keep at + sizeof(T) inside `b`.
template <class T>
void put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// One small volume for every case: a chain of folders, plain files and a file of 40 names.
struct Volume {
    // A full copy of the unmounted image; each case copies it again before damaging it, so the
    // cases never see each other's damage.
    Bytes bytes;
    std::uint64_t a = 0, b = 0, f = 0, linked = 0;  // record numbers (the mount's inode numbers)
    std::uint64_t file0 = 0;                         // a/b/file0
    // Both are filled from the boot sector in SetUpTestSuite; every offset the cases compute goes
    // through at().
    std::size_t table = 0, record = 0;              // where the table starts, and a record's size
    std::size_t cluster = 0;

    // The table is an array of records of equal size: with table 16384 and record 1024, record 5
    // starts at 16384 + 5 * 1024 = 21504.
    std::size_t at(std::uint64_t rec) const { return table + rec * record; }
    // The offset of the first attribute of `type` in record `rec`.
    std::size_t attribute(std::uint64_t rec, std::uint32_t type) const {
        // The record header's 16-bit field at 0x14 gives the offset of the first attribute within
        // the record.
        std::size_t off = at(rec) + get16(bytes, at(rec) + 0x14);
        // Attributes follow one another, each giving its own length at +4, until the 0xFFFFFFFF
        // end marker.
        while (get32(bytes, off) != 0xFFFFFFFF) {
            if (get32(bytes, off) == type) return off;
            off += get32(bytes, off + 4);
        }
        throw std::runtime_error("no such attribute");
    }
    // Where the value of the attribute list of `rec` lies, resident or in one run of clusters.
    std::pair<std::size_t, std::size_t> list_value(std::uint64_t rec) const {
        // Type 0x20 is the attribute list, which only the 40-name file is expected to need.
        const std::size_t list = attribute(rec, 0x20);
        // A zero non-resident flag means the value sits in the record: its offset is at +0x14 and
        // its length at +0x10.
        if (bytes[list + 8] == std::byte{0}) {
            const std::size_t value = list + get16(bytes, list + 0x14);
            return {value, value + get32(bytes, list + 0x10)};
        }
        // Otherwise the run list starts at the offset held at +0x20. The low nibble of its first
        // header byte gives the width of the run's length field, and the high nibble gives the
        // width of its cluster field, which comes after it. Only that first run is decoded, and
        // its bytes are assembled little-endian.
        const std::size_t runs = list + get16(bytes, list + 0x20);
        const auto h = std::to_integer<unsigned>(bytes[runs]);
        std::uint64_t lcn = 0;
        for (unsigned k = 0; k < (h >> 4); ++k)
            lcn |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[runs + 1 + (h & 0xF) + k])) << (8 * k);
        std::uint64_t size;
        // The value's byte length, at +0x30 of a non-resident attribute, so the range ends at the
        // list's own end rather than at the end of its last cluster.
        std::memcpy(&size, bytes.data() + list + 0x30, 8);
        return {lcn * cluster, lcn * cluster + size};
    }
};

// Built once for the whole suite and only read after that. It stays null when no image could be
// made, which SetUp turns into a skip.
const Volume* g_volume = nullptr;

class NtfsDamage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns with g_volume unset instead of failing, so that every test skips with a reason
        // rather than erroring in suite setup.
        if (NtfsImage::unavailable()) return;
        NtfsImage v(std::uint64_t{16} << 20);
        if (!v.mount()) return;
        namespace fs = std::filesystem;
        fs::create_directories(v.at("a/b"));
        // Five files of 0, 100, 200, 300 and 400 bytes in a/b.
        for (int i = 0; i < 5; ++i) std::ofstream(v.at("a/b/file" + std::to_string(i))) << std::string(100 * i, 'x');
        std::ofstream(v.at("f")) << std::string(9000, 'f');
        std::ofstream(v.at("a/n0")) << "forty names";
        // n0 gets 39 more hard links, 40 names in all, and the cases that damage an attribute list
        // depend on this.
        for (int i = 1; i < 40; ++i) fs::create_hard_link(v.at("a/n0"), v.at("a/n" + std::to_string(i)));
        // Each inode number the mount reports is used as a record number in the image.
        const auto ino = [&](const char* rel) {
            struct stat st{};
            ::stat(v.at(rel).c_str(), &st);
            return static_cast<std::uint64_t>(st.st_ino);
        };
        auto* vol = new Volume;
        vol->a = ino("a"), vol->b = ino("a/b"), vol->f = ino("f"), vol->linked = ino("a/n0");
        vol->file0 = ino("a/b/file0");
        // The image is read only after unmounting, so that it holds everything the driver wrote.
        v.unmount();
        vol->bytes = v.bytes();
        // Cluster size is bytes per sector (0x0B) times sectors per cluster (0x0D), for example
        // 512 * 8 = 4096.
        const std::uint32_t cluster = get16(vol->bytes, 0x0B) * std::to_integer<std::uint8_t>(vol->bytes[0x0D]);
        // The table's first cluster number is at 0x30, so its byte offset is that number times the
        // cluster size.
        vol->table = get32(vol->bytes, 0x30) * cluster;
        vol->cluster = cluster;
        const auto cpr = static_cast<std::int8_t>(vol->bytes[0x40]);
        // A negative signed byte at 0x40 gives the record size as a power of two: -10 gives 1 <<
        // 10 = 1024 bytes. A positive one is a count of clusters.
        vol->record = cpr < 0 ? std::size_t{1} << -cpr : cpr * cluster;
        g_volume = vol;
    }
    void SetUp() override {
        if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
        if (!g_volume) GTEST_SKIP() << "ntfs-3g could not mount an image (FUSE refused)";
        // Each record holds its own number at 0x2C. Matching that number for four records confirms
        // the table offset and record size before any case writes through at().
        for (std::uint64_t r : {g_volume->a, g_volume->b, g_volume->f, g_volume->linked})
            ASSERT_EQ(get32(g_volume->bytes, g_volume->at(r) + 0x2C), r) << "the table is not where it was expected";
    }

    // Exactly one of tree and refusal is filled, depending on whether the scan succeeded.
    struct Outcome {
        std::optional<scan::ScanTree> tree;
        std::string refusal;
        scan::ntfs::VolumeFacts facts;
    };
    // Scans an in-memory copy under the root name "/image", and keeps the refusal message when the
    // scan fails.
    static Outcome read(const Bytes& bytes) {
        scan::ntfs::MemorySource src(bytes);
        scan::Progress p;
        Outcome o;
        auto t = scan::ntfs::scan_source(src, "/image", p, &o.facts);
        if (t)
            o.tree = std::move(*t);
        else
            o.refusal = t.error().message;
        return o;
    }
};

TEST_F(NtfsDamage, UntouchedVolumeReadsClean) {
    const Outcome o = read(g_volume->bytes);
    ASSERT_TRUE(o.tree);
    EXPECT_FALSE(o.tree->node(0).error());
    EXPECT_EQ(o.facts.damaged, 0u);
    EXPECT_EQ(o.facts.orphans, 0u);
    // 45 = the five files of a/b plus the 40 names of n0, each name counted as a file.
    EXPECT_EQ(o.tree->node(*test::find(*o.tree, "a")).files, 45u);
}

// Damage inside the table: the tree still comes back, with the damage flagged.
TEST_F(NtfsDamage, DamagedRecordsAreFlaggedNotTrusted) {
    const Volume& v = *g_volume;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::function<void(const scan::ScanTree&)> check;
    };
    // The unnumbered cases replace the check word at offset 510 of f's record, replace its
    // signature with "BAAD", give its file-name attribute a huge length, or cut the image halfway
    // through f's record. In each of these f must disappear while the rest of the tree is still
    // read.
    const std::vector<Case> cases = {
        {"a check word that does not match (torn write)",
         [&](Bytes& b) { put<std::uint16_t>(b, v.at(v.f) + 510, 0x1234); },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "f")); }},
        {"a record marked bad", [&](Bytes& b) { std::memcpy(b.data() + v.at(v.f), "BAAD", 4); },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "f")); }},
        {"two folders each other's parent",
         [&](Bytes& b) {
             // Type 0x30 is the file-name attribute. Its value begins with the parent reference:
             // the record number in the low 48 bits, and the parent's sequence number in the high
             // 16.
             const std::size_t name = v.attribute(v.a, 0x30);
             const std::size_t value = name + get16(b, name + 0x14);
             // b's current sequence number comes from its header at 0x10, so that a's new parent
             // reference to b looks valid. Since b's parent is a, the two form a loop.
             put<std::uint64_t>(b, value, v.b | std::uint64_t{get16(b, v.at(v.b) + 0x10)} << 48);
         },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "a")); }},
        {"a folder that is its own parent",
         [&](Bytes& b) {
             const std::size_t name = v.attribute(v.b, 0x30);
             // Points b's parent reference at b itself, with its valid sequence number.
             put<std::uint64_t>(b, name + get16(b, name + 0x14), v.b | std::uint64_t{get16(b, v.at(v.b) + 0x10)} << 48);
         },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "a/b")); }},
        {"a parent reference to a record reused since",
         [&](Bytes& b) {
             const std::size_t name = v.attribute(v.f, 0x30);
             // Offset 6 of the parent reference holds its sequence number. Writing a value f's
             // parent record does not carry makes the reference look like it names a record reused
             // since.
             put<std::uint16_t>(b, name + get16(b, name + 0x14) + 6, 0x7777);
         },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "f")); }},
        {"an attribute list that names only its own record",
         [&](Bytes& b) {
             const auto [value, end] = v.list_value(v.linked);
             // Each list entry gives its length at +4 and the record it names at +0x10. The loop
             // also stops at a zero length, which would otherwise never advance.
             for (std::size_t e = value; e < end && get16(b, e + 4); e += get16(b, e + 4)) {
                 std::uint64_t ref;
                 std::memcpy(&ref, b.data() + e + 0x10, 8);
                 // Keeps each entry's sequence bits and replaces only the 48-bit record number, so
                 // every entry names the linked file's own record.
                 put<std::uint64_t>(b, e + 0x10, (ref & ~0xFFFFFFFFFFFFull) | v.linked);
             }
         },
         [](const scan::ScanTree& t) { EXPECT_LT(t.node(*test::find(t, "a")).files, 45u); }},
        {"an attribute list naming records past the table",
         [&](Bytes& b) {
             const auto [value, end] = v.list_value(v.linked);
             // Overwrites the low 32 bits of each entry's record number with a value far beyond
             // the records a 16 MiB volume holds.
             for (std::size_t e = value; e < end && get16(b, e + 4); e += get16(b, e + 4))
                 put<std::uint32_t>(b, e + 0x10, 0x7FFFFFF0);
         },
         [](const scan::ScanTree& t) { EXPECT_TRUE(t.node(*test::find(t, "a")).error()); }},
        {"an attribute whose length runs past its record",
         [&](Bytes& b) { put<std::uint32_t>(b, v.attribute(v.f, 0x30) + 4, 0xFFFF0); },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "f")); }},
        {"an image cut off inside the table",
         [&](Bytes& b) { b.resize(v.at(v.f) + v.record / 2); },
         [](const scan::ScanTree& t) { EXPECT_FALSE(test::find(t, "f")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = v.bytes;
        c.damage(b);
        const Outcome o = read(b);
        // A refusal here would mean local damage threw away the whole volume; its message is shown
        // so the failure can be read.
        ASSERT_TRUE(o.tree) << o.refusal;
        // Every case damages something, so the root must always report the tree as incomplete.
        EXPECT_TRUE(o.tree->node(0).error()) << "the root is marked incomplete";
        c.check(*o.tree);
    }
}

// A live volume: a record read in the table's bulk read disagrees with a record it names, as
// when a file was moved or a folder made while the table was read. The volume changes between
// the reads: the first read of one record gives `before`, every later read `after`.
class ChangingSource final : public scan::ntfs::ByteSource {
public:
    ChangingSource(Bytes before, Bytes after, std::size_t from, std::size_t to)
        : before_(std::move(before)), after_(std::move(after)), from_(from), to_(to) {}
    // A read overlapping [from_, to_) is the record's read. Only the first such read gets
    // `before`, and every read after it, of any range, gets `after`. The table's bulk read passes
    // the record first, so any re-read of it sees the changed volume.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        const bool covers = offset < to_ && from_ < offset + out.size();
        const Bytes& bytes = covers && !changed_ ? before_ : after_;
        if (covers) changed_ = true;
        return scan::ntfs::MemorySource(bytes).read_at(offset, out);
    }

private:
    Bytes before_, after_;
    std::size_t from_, to_;
    bool changed_ = false;
};

// The tests in this group check that the scan re-reads a record when what it read disagrees with a
// record it names, and check what it does when the two still disagree.
TEST_F(NtfsDamage, ARecordThatChangedDuringTheReadIsReadAgain) {
    const Volume& v = *g_volume;
    // Rewrites only the sequence half of the parent reference in rec's file-name attribute.
    const auto parent_sequence = [&](Bytes& b, std::uint64_t rec, std::uint16_t seq) {
        const std::size_t name = v.attribute(rec, 0x30);
        put<std::uint16_t>(b, name + get16(b, name + 0x14) + 6, seq);
    };
    const auto read_changing = [&](Bytes before, Bytes after, std::uint64_t rec) {
        ChangingSource src(std::move(before), std::move(after), v.at(rec), v.at(rec) + v.record);
        scan::Progress p;
        scan::ntfs::VolumeFacts facts;
        // Reads through ChangingSource, so the record at `rec` changes once between the bulk read
        // and any later read.
        auto t = scan::ntfs::scan_source(src, "/volume", p, &facts);
        EXPECT_TRUE(t.has_value());
        return std::move(*t);
    };
    {
        SCOPED_TRACE("a file whose folder reference was being rewritten: the second read agrees");
        Bytes before = v.bytes;
        // Only the first read sees the bad sequence. The re-read of f agrees with the table, so
        // nothing may be flagged.
        parent_sequence(before, v.f, 0x7777);
        const scan::ScanTree t = read_changing(std::move(before), v.bytes, v.f);
        EXPECT_TRUE(test::find(t, "f"));
        EXPECT_FALSE(t.node(0).error());
    }
    {
        SCOPED_TRACE("a folder not yet in use when the bulk read passed it");
        Bytes before = v.bytes;
        // Clears bit 0 of the header flags at 0x16, the in-use bit, so the bulk read sees b as
        // unused. Its re-read must restore b with all five files.
        put<std::uint16_t>(before, v.at(v.b) + 0x16, get16(before, v.at(v.b) + 0x16) & ~1u);
        const scan::ScanTree t = read_changing(std::move(before), v.bytes, v.b);
        ASSERT_TRUE(test::find(t, "a/b"));
        EXPECT_EQ(t.node(*test::find(t, "a/b")).files, 5u);
        EXPECT_FALSE(t.node(0).error());
    }
    {
        SCOPED_TRACE("a reference that still disagrees: the file is left out, its folder marked");
        Bytes before = v.bytes, after = v.bytes;
        parent_sequence(before, v.file0, 0x7777);
        // The re-read gives yet another sequence, so the disagreement stays. file0 is dropped, a/b
        // keeps four files and is marked, and f's folder is untouched.
        parent_sequence(after, v.file0, 0x7778);
        const scan::ScanTree t = read_changing(std::move(before), std::move(after), v.file0);
        EXPECT_FALSE(test::find(t, "a/b/file0"));
        ASSERT_TRUE(test::find(t, "a/b"));
        EXPECT_TRUE(t.node(*test::find(t, "a/b")).error());
        EXPECT_EQ(t.node(*test::find(t, "a/b")).files, 4u);
        EXPECT_FALSE(t.node(*test::find(t, "f")).error());
        EXPECT_TRUE(t.node(0).error());
    }
}

// Damage that leaves no table to read: refused with the reason.
TEST_F(NtfsDamage, UnreadableVolumesAreRefusedWithTheReason) {
    const Volume& v = *g_volume;
    struct Case {
        std::function<void(Bytes&)> damage;
        std::string reason;
    };
    // Each reason is matched as a substring of the refusal. The first eight cases bend boot-sector
    // fields (sector size, cluster size, record size, volume size, table position), and the rest
    // damage record 0 or cut the image.
    const std::vector<Case> cases = {
        {[](Bytes& b) { put<std::uint16_t>(b, 0x0B, 0); }, "impossible sector size"},
        {[](Bytes& b) { put<std::uint16_t>(b, 0x0B, 8192); }, "impossible sector size"},
        {[](Bytes& b) { b[0x0D] = std::byte{3}; }, "impossible cluster size"},
        {[](Bytes& b) { b[0x0D] = std::byte{0xE0}; }, "impossible cluster size"},
        {[](Bytes& b) { b[0x40] = std::byte{0}; }, "impossible file record size"},
        {[](Bytes& b) { b[0x40] = std::byte{0xD8}; }, "impossible file record size"},  // 2^40 bytes
        {[](Bytes& b) { put<std::uint64_t>(b, 0x28, 0); }, "impossible volume size"},
        {[](Bytes& b) { put<std::uint64_t>(b, 0x30, std::uint64_t{1} << 40); }, "file table past the volume"},
        {[&](Bytes& b) { put<std::uint16_t>(b, v.at(0) + 510, 0xBEEF); }, "first record of its file table is damaged"},
        {[&](Bytes& b) {
             // A volume that ends two clusters into its table: the table's runs lie past it.
             const auto spc = std::to_integer<std::uint8_t>(b[0x0D]);
             // The volume size at 0x28 is in sectors: with the table at cluster 4 and 8 sectors
             // per cluster, (4 + 2) * 8 = 48 sectors.
             put<std::uint64_t>(b, 0x28, (v.table / v.cluster + 2) * spc);
         },
         "past the volume"},
        {[&](Bytes& b) { b.resize(v.at(0) + 100); }, "ends before its file table"},
        {[](Bytes& b) { b.resize(300); }, "too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Bytes b = v.bytes;
        c.damage(b);
        const Outcome o = read(b);
        EXPECT_FALSE(o.tree);
        EXPECT_NE(o.refusal.find(c.reason), std::string::npos) << o.refusal;
        scan::ntfs::MemorySource src(b);
        // probe on the same bytes must still call them NTFS and name a problem. Only the 300-byte
        // image is left out of this check.
        const scan::ntfs::Probe p = scan::ntfs::probe(src);
        if (c.reason != "too short") {
            EXPECT_TRUE(p.ntfs && !p.problem.empty());
        }
    }
}

// A bounded run of random damage through the fuzz entry: bytes of the boot sector, the first
// records and anywhere in the table changed, lengths cut. Under the sanitizers any read out of
// bounds ends the test.
TEST_F(NtfsDamage, RandomDamageNeverCrashesOrLoops) {
    Bytes b = g_volume->bytes;
    // The first 64 records bound the region where table damage lands.
    const std::size_t table_end = g_volume->at(64);
    // A fixed seed makes every round repeat exactly from run to run.
    std::mt19937_64 rng(20261218);
    for (int round = 0; round < 300; ++round) {
        // Each round starts again from an undamaged copy cut to one MiB past the 64th record, or
        // the whole image if that is shorter.
        Bytes m(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), table_end + (1u << 20))));
        const int changes = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < changes; ++i) {
            std::size_t at;
            // Spreads the changes between the first 512 bytes (the boot sector), the first 16
            // records, and anywhere in the first 64 records.
            switch (rng() % 3) {
            case 0: at = rng() % 512; break;
            case 1: at = g_volume->at(0) + rng() % (g_volume->record * 16); break;
            default: at = g_volume->table + rng() % (table_end - g_volume->table); break;
            }
            m[at] = static_cast<std::byte>(rng());
        }
        // About one round in ten also cuts the image to a random length below its size.
        if (rng() % 10 == 0) m.resize(rng() % m.size());
        // The result is ignored: the test passes as long as no call crashes, trips a sanitizer or
        // hangs.
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
}

// Item actions on a tree read from a volume are refused: the volume is not where any path leads.
class NtfsTreeActions : public test::ItemFixture {};

TEST_F(NtfsTreeActions, EveryItemActionAsksForTheVolumeToBeMounted) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    NtfsImage v(std::uint64_t{8} << 20);
    if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    std::ofstream(v.at("doc.txt")) << "text";
    v.unmount();
    commands::register_scan_commands(table);
    // The folder box takes the image's path as it takes a folder's.
    const auto scanned = test::call(table, "start_scan", "{\"path\":\"" + v.image() + "\"}");
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    EXPECT_NE(scanned->find("\"name\":\"" + v.image() + "\""), std::string::npos) << *scanned;
    EXPECT_NE(scanned->find("\"systemBytes\":"), std::string::npos) << *scanned;
    // Every refused action must answer with this one sentence.
    const std::string expected(commands::kVolumeReadDirectly);
    const std::uint32_t doc = id_of("doc.txt");
    // Deletion in both modes, rename, cut and the two read-only actions are each refused alike,
    // because no path leads to the volume's files.
    for (const auto& [command, extra] : std::vector<std::pair<std::string, std::string>>{
             {"delete_node", ",\"permanent\":true"}, {"delete_node", ",\"permanent\":false"},
             {"rename_node", ",\"name\":\"new.txt\""}, {"clipboard_node", ",\"cut\":true"},
             {"reveal", ""}, {"properties", ""}}) {
        const auto r = test::call(table, command, item_args(1, doc, extra));
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_EQ(r.error(), expected) << command;
    }
    // A rescan is refused as well, and the stored tree must still hold doc.txt.
    const auto rescanned = test::call(table, "rescan", item_args(1, 0));
    ASSERT_FALSE(rescanned.has_value());
    EXPECT_EQ(rescanned.error(), expected);
    EXPECT_EQ(child_names(0), std::vector<std::string>{"doc.txt"});

    // Saved and opened again, the scan still knows it read the volume, but what its actions
    // answer is the saved scan's sentence: scanning the volume again is what changes that.
    env.set("XDG_DATA_HOME", logs.root());
    // History commands are registered only now, after the data directory points into the fixture's
    // log folder, so that saving and opening stay inside it.
    commands::register_history_commands(table);
    const std::string file = logs.path("image.qscan");
    ASSERT_TRUE(test::call(table, "save_scan", "{\"generation\":1,\"path\":\"" + file + "\"}").has_value());
    const auto opened = test::call(table, "open_scan", "{\"path\":\"" + file + "\"}");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_NE(opened->find("\"systemBytes\":"), std::string::npos) << *opened;
    const auto on_saved = test::call(table, "properties", item_args(2, id_of("doc.txt")));
    ASSERT_FALSE(on_saved.has_value());
    // After opening, the refusal comes from the saved-scan rule, not the volume rule.
    EXPECT_TRUE(on_saved.error().starts_with("This is a saved scan from ")) << on_saved.error();

    // A volume whose table cannot be found is refused before any scan starts, with the reason.
    {
        std::ofstream cut(v.image() + ".cut", std::ios::binary);
        // Copies the whole image, then keeps only its first 4096 bytes, which lie before the file
        // table.
        cut << std::ifstream(v.image(), std::ios::binary).rdbuf();
    }
    std::filesystem::resize_file(v.image() + ".cut", 4096);
    const auto refused = test::call(table, "start_scan", "{\"path\":\"" + v.image() + ".cut\"}");
    ASSERT_FALSE(refused.has_value());
    // The refusal is compared in full, sentence and path included.
    EXPECT_EQ(refused.error(), v.image() + ".cut is an NTFS volume, but the volume ends before its file table.");
}

// Read from under the mounted volume's root (as an elevated scan of a drive root does on
// Windows), the tree is where its paths lead: actions work on the mounted volume.
TEST_F(NtfsTreeActions, ATreeReadUnderTheMountedRootActsThere) {
    if (auto why = NtfsImage::unavailable()) GTEST_SKIP() << *why;
    NtfsImage v(std::uint64_t{8} << 20);
    if (!v.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    std::filesystem::create_directory(v.at("docs"));
    std::ofstream(v.at("docs/old.txt")) << "text";
    v.unmount();
    // Mounted again so that the tree's root path leads to a live mount that the rename can act on.
    ASSERT_TRUE(v.mount());
    const Bytes bytes = v.bytes();  // a fresh mount has written nothing of its own yet
    scan::ntfs::MemorySource src(bytes);
    scan::Progress p;
    // The mount point's identity ties the tree to the mounted root, so the tree must not be marked
    // unreachable.
    auto t = scan::ntfs::scan_source(src, v.mount_point(), p, nullptr, platform::path_identity(v.mount_point()));
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->unreachable());
    {
        // The tree is stored as the current scan while the lock is held, so that the item commands
        // act on it.
        auto guard = commands::lock_tree(*state.stored_scan);
        guard.stored() = commands::StoredScan{std::move(*t), 1};
    }
    // The rename must reach the mounted volume on disk and also update the stored tree.
    const auto r = test::call(table, "rename_node", item_args(1, id_of("docs/old.txt"), ",\"name\":\"new.txt\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(std::filesystem::exists(v.at("docs/new.txt")));
    EXPECT_EQ(child_names(id_of("docs")), std::vector<std::string>{"new.txt"});
}

}  // namespace
}  // namespace qd
