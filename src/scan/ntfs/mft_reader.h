#pragma once
// Reads an NTFS volume's master file table into one compact row per file record, with no
// operating-system call of its own: every byte comes through a ByteSource. The table is read in
// large blocks in its on-disk order, and the records of each block are parsed side by side on
// the task pool while the next block is read.
//
// Blocking: call from a worker thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "scan/name_pool.h"

namespace qd::scan::ntfs {

// Where the volume's bytes come from. read_at may be called from several threads at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes at `offset`: fewer only past the end, an error text when the
    // storage fails.
    virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
};

// A volume held in memory (tests, the fuzz entry).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::byte> out) override;

private:
    std::span<const std::byte> bytes_;
};

// The geometry the boot sector gives, checked to be one an NTFS volume can have.
struct BootSector {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t bytes_per_cluster = 0;
    std::uint32_t record_size = 0;  // one file record of the table
    std::uint64_t total_clusters = 0;
    std::uint64_t mft_cluster = 0;
};

// Whether the first sector carries the volume signature ("NTFS" and four spaces at byte 3).
bool has_ntfs_signature(std::span<const std::byte> first_sector);
// The geometry, or why this boot sector cannot be a volume's.
std::expected<BootSector, std::string> parse_boot_sector(std::span<const std::byte> first_sector);

// A record number and its reuse count, as NTFS refers to a file.
struct FileRef {
    std::uint64_t bits = 0;
    std::uint64_t record() const { return bits & 0xFFFFFFFFFFFFull; }
    std::uint16_t sequence() const { return static_cast<std::uint16_t>(bits >> 48); }
};

inline constexpr std::uint64_t kRootRecord = 5;
inline constexpr std::uint64_t kExtendRecord = 11;
// Records below this belong to the volume's own structures (the root folder excepted).
inline constexpr std::uint64_t kFirstUserRecord = 16;

// What a record says about one file (extension records' attributes joined to their base).
struct RecordRow {
    enum State : std::uint8_t { Unused, Base, Extension, Damaged };
    // Base rows' flags.
    static constexpr std::uint8_t kDir = 1;
    static constexpr std::uint8_t kReparse = 2;    // has a reparse point (tag in reparse_tag; 0 if unreadable)
    static constexpr std::uint8_t kHasList = 4;    // its attributes are spread over several records
    static constexpr std::uint8_t kBroken = 8;     // some of its attributes could not be read
    static constexpr std::uint8_t kMerged = 16;    // (extension) joined to its base through the base's list
    static constexpr std::uint8_t kHasData = 32;   // the unnamed data's first extent was found

    std::uint64_t size = 0;             // the unnamed data stream's logical length
    std::uint64_t allocated = 0;        // its space on disk
    std::uint64_t index_allocated = 0;  // a folder's name index outside its record
    std::uint64_t all_allocated = 0;    // every stream and index (the volume's own files)
    std::int64_t modified = INT64_MIN;  // last write, ms since 1970; INT64_MIN when absent or before
    std::uint64_t base = 0;             // an extension row's base record reference
    std::uint32_t reparse_tag = 0;
    std::uint32_t attributes = 0;       // from the standard information
    std::uint16_t sequence = 0;
    State state = Unused;
    std::uint8_t flags = 0;
};

// One name of a file: the folder it is in and its name there.
struct NameRow {
    std::uint64_t record;   // the base record the name belongs to
    std::uint64_t source;   // the record it was found in (an extension record when not `record`)
    FileRef parent;
    NameRef name;
    std::uint8_t name_space;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    std::uint16_t ordinal;    // its place among the names of its record
};

inline constexpr std::uint8_t kDosNames = 2;

struct VolumeRecords {
    BootSector boot;
    std::vector<RecordRow> rows;   // by record number
    std::vector<NameRow> names;    // sorted by `record`
    std::uint64_t damaged = 0;     // records that failed their checks or could not be read
    std::uint64_t unreadable_bytes = 0;  // table bytes that could not be read at all
};

// Per-block callback: whether to go on (false stops the read: cancelled).
struct ReadHooks {
    virtual ~ReadHooks() = default;
    virtual bool keep_going() { return true; }
    // Called after each block, with the base records seen in it.
    virtual void block_done(std::uint64_t /*files*/, std::uint64_t /*folders*/, std::uint64_t /*bytes*/) {}
};

enum class ReadFailure { Cancelled, Unreadable };
struct ReadError {
    ReadFailure kind;
    std::string message;  // for Unreadable: why the table could not be found
};

// Reads the boot sector and the whole table. Fails only when the table cannot be found at all
// (a boot sector that is not a volume's, a first record that does not check out); a record
// that cannot be read is counted in `damaged`, and its base, where known, marked broken.
// Names go into `names` through writers of its own, one per thread.
std::expected<VolumeRecords, ReadError> read_volume(ByteSource& source, NamePool& names, ReadHooks& hooks);

// Applies a multi-sector record's update sequence in place; false when a check word does not
// match (a torn write) or the sequence does not fit the record.
bool apply_fixups(std::span<std::byte> record);

// Converts a UTF-16LE name to UTF-8, an unpaired surrogate becoming U+FFFD.
void utf16_to_utf8(const std::byte* units, std::size_t count, std::string& out);

// Whether `source` is an NTFS volume, and if so whether its file table can be found: `problem`
// says why not (empty when it can).
struct Probe {
    bool ntfs = false;
    std::string problem;
};
Probe probe(ByteSource& source);

}  // namespace qd::scan::ntfs
