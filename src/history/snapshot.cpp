/*
 * Saves a scan tree as one file and loads it back. Writing walks the tree depth first and splits
 * each item's data over seven columns: tags, child counts, names, sizes, explicit space, times and
 * links. Each column is compressed into its own zstd frame by a ColumnWriter. A varint header and
 * a fixed opening with mark, version, header length, checksum and length come before the frames.
 * Reading checks the opening and header in parse, then decodes each frame with a ColumnReader and
 * replays the items into a TreeLoader, so both sides must visit items in the same order and take
 * each column's values in the same per-item sequence.
 */
#include "history/snapshot.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "history/bytes.h"
#include "scan/tree_loader.h"

namespace qd::history {

namespace {

using namespace detail;

// The opening, the same in every version: mark, version, header length, checksum (of the whole
// file but its own eight bytes), file length.
constexpr std::string_view kMagic{"QDSCAN\r\n", 8};
// 32 bytes: mark 8, version 4, header length 4, checksum 8, file length 8; the header starts right
// after, at offset 32.
constexpr std::size_t kFixed = 8 + 4 + 4 + 8 + 8;
// The checksum sits at bytes 16 to 23, so it covers bytes 0 to 15 and everything from byte 24 on.
constexpr std::size_t kChecksumEnd = 8 + 4 + 4 + 8;

// What one item's tag byte says.
constexpr std::uint8_t kTagDir = 1, kTagError = 2, kTagLinked = 4, kTagTime = 8;
// The tag's flags use bits 0 to 3; the Alloc kind takes bits 4 and 5, read back with a mask of 3.
constexpr unsigned kAllocShift = 4;
// How a file's space on disk follows from its length (folders: their own listing's space).
enum Alloc : std::uint8_t { kAllocZero = 0, kAllocBlocks = 1, kAllocSize = 2, kAllocExplicit = 3 };
// Rounding unit for kAllocBlocks: a 5000-byte file taking 8192 bytes needs no stored value.
constexpr std::uint64_t kBlock = 4096;

// Index of each column; the frames lie in the file in this order, and kColumns (7) is also written
// to the header and checked on reading.
enum Column : std::size_t { kTags, kCounts, kNames, kSizes, kAllocs, kTimes, kLinks, kColumns };

constexpr int kLevel = 1;
// A column's raw values go to the compressor once they reach 128 KiB.
constexpr std::size_t kChunk = 1 << 17;

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One column: raw values gathered in a small buffer, compressed into one frame as it fills.
class ColumnWriter {
public:
    ColumnWriter() : cctx_(ZSTD_createCCtx()) {
        if (!cctx_) throw std::bad_alloc();
        ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, kLevel);
        ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1);
        // Each column compresses on a thread of its own while the tree is read (where the
        // library was built with threads; otherwise here, as the column fills).
        ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, 1);
        // One item's values are appended before the flush check, so the buffer can pass kChunk a
        // little; the reserve leaves room for that.
        raw_.reserve(kChunk + 64);
    }
    std::string& raw() { return raw_; }
    // Called for every column after each item, so each column flushes on its own schedule.
    void maybe_flush() {
        if (raw_.size() >= kChunk) push(ZSTD_e_continue);
    }
    // Ends the frame and hands over the compressed bytes; the writer holds no output afterwards.
    std::string finish() {
        push(ZSTD_e_end);
        return std::move(out_);
    }
    // Raw bytes given to this column so far, both compressed and still buffered.
    std::uint64_t raw_total() const { return total_ + raw_.size(); }

private:
    // Feeds all of raw_ to the stream. Each round grows out_ by the library's suggested output
    // size and trims it back to what was written. A continue stops once the input is used up; an
    // end stops only when zstd reports nothing left to flush.
    void push(ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{raw_.data(), raw_.size(), 0};
        total_ += raw_.size();
        for (;;) {
            const std::size_t room = ZSTD_CStreamOutSize();
            const std::size_t at = out_.size();
            out_.resize(at + room);
            ZSTD_outBuffer out{out_.data() + at, room, 0};
            const std::size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
            if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
            out_.resize(at + out.pos);
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
        // Cleared only after zstd has taken every byte, so no value is lost between chunks.
        raw_.clear();
    }
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
    std::string raw_, out_;
    std::uint64_t total_ = 0;
};

// One column being read: its frame decompressed a buffer at a time.
class ColumnReader {
public:
    // buf_ is the decompressed window; values are served from it and it is refilled as it empties.
    ColumnReader() : dctx_(ZSTD_createDCtx()), buf_(kChunk, '\0') {
        if (!dctx_) throw std::bad_alloc();
    }
    // The frame is a view into the caller's bytes, which must outlive the reads.
    void start(std::string_view frame) { in_ = {frame.data(), frame.size(), 0}; }
    // The zstd error that stopped this column, if any.
    const char* error() const { return error_; }
    bool overrun() const { return overrun_; }

    // Past the end it returns 0; callers learn of this through overrun() or error().
    std::uint8_t u8() {
        if (pos_ == end_ && !refill()) return 0;
        return static_cast<std::uint8_t>(buf_[pos_++]);
    }
    // Seven bits per byte, low bits first, high bit meaning more follows: 0xAC 0x02 gives 44 +
    // 2×128 = 300. A value takes at most ten bytes; an eleventh continuation marks an overrun.
    std::uint64_t varint() {
        if (end_ - pos_ >= 10) {
            // Fast path: the whole value is in the buffer.
            std::uint64_t v = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                const auto b = static_cast<unsigned char>(buf_[pos_++]);
                v |= std::uint64_t{b & 0x7fu} << shift;
                if (!(b & 0x80)) return v;
            }
            overrun_ = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ == end_ && !refill()) return 0;
            const auto b = static_cast<unsigned char>(buf_[pos_++]);
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        overrun_ = true;
        return 0;
    }
    // `n` bytes, valid until the next read of this column.
    std::string_view bytes(std::uint64_t n) {
        if (end_ - pos_ >= n) {
            std::string_view s(buf_.data() + pos_, n);
            pos_ += n;
            return s;
        }
        scratch_.clear();
        while (scratch_.size() < n) {
            // At the end of the frame it returns an empty view, and refill has already marked the
            // overrun.
            if (pos_ == end_ && !refill()) return {};
            const std::size_t take = std::min<std::size_t>(n - scratch_.size(), end_ - pos_);
            scratch_.append(buf_.data() + pos_, take);
            pos_ += take;
        }
        return scratch_;
    }
    // Every value read and the frame ended where its last value did.
    bool finished() {
        if (pos_ != end_) return false;
        return !refill() && done_ && !error_;
    }

private:
    // Loops because a decompression call may consume input without producing output. It stops on
    // an error, or on input used up with no output while the frame is unfinished. Each failed
    // refill sets overrun_, including a call after the frame is done.
    bool refill() {
        pos_ = end_ = 0;
        while (!done_ && !error_) {
            ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
            const std::size_t r = ZSTD_decompressStream(dctx_.get(), &out, &in_);
            if (ZSTD_isError(r)) {
                error_ = ZSTD_getErrorName(r);
                break;
            }
            if (r == 0) done_ = true;
            else if (in_.pos == in_.size && out.pos == 0) error_ = "the column ends early";
            end_ = out.pos;
            if (end_) return true;
        }
        overrun_ = true;
        return false;
    }
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::string buf_, scratch_;
    std::size_t pos_ = 0, end_ = 0;
    bool done_ = false, overrun_ = false;
    const char* error_ = nullptr;
};

// Picks the cheapest encoding of space on disk. For size 5000: 0 gives Zero, 5000 gives Size, 8192
// gives Blocks, and anything else is Explicit with the value stored in the allocs column. Zero is
// tested first, so a folder, passed size 0, always gets Zero or Explicit.
Alloc alloc_kind(std::uint64_t size, std::uint64_t allocated) {
    if (allocated == 0) return kAllocZero;
    if (allocated == size) return kAllocSize;
    // The guard keeps size + 4095 from overflowing; sizes that close to the limit fall through to
    // Explicit.
    if (size <= UINT64_MAX - (kBlock - 1) && allocated == (size + kBlock - 1) / kBlock * kBlock) return kAllocBlocks;
    return kAllocExplicit;
}

// Mirrors alloc_kind; only Explicit consumes a value from the allocs column, so its values must be
// read in the order they were written.
std::uint64_t alloc_from(Alloc kind, std::uint64_t size, ColumnReader& explicit_values) {
    switch (kind) {
        case kAllocZero: return 0;
        case kAllocSize: return size;
        // The writer never picks Blocks for such sizes; for a file written elsewhere the size
        // itself is used.
        case kAllocBlocks: return size <= UINT64_MAX - (kBlock - 1) ? (size + kBlock - 1) / kBlock * kBlock : size;
        default: return explicit_values.varint();
    }
}

// Length as a varint, then the bytes; the reader takes the length first and then that many bytes.
void put_text(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s);
}

const std::string kNotSaved = "It is not a saved scan.";
const std::string kDamaged = "It is damaged: its checksum does not match.";

// Everything but the checksum's own eight bytes.
std::uint64_t file_checksum(std::string_view file) {
    // The first 16 bytes and the part after the checksum are summed separately and joined, leaving
    // the checksum's own bytes out.
    return (checksum(file.substr(0, 16)) * 0x100000001b3ull) ^ checksum(file.substr(kChecksumEnd));
}

std::string damaged(std::string_view what) { return fmt::format("It is damaged: {}.", what); }

// What parse finds: the header's info, the folder count and a view of each column's frame inside
// the file bytes.
struct Parsed {
    SnapshotInfo info;
    std::uint64_t folders = 0;
    std::array<std::string_view, kColumns> frames;
};

// Checks run from the cheapest and most basic down: mark, fixed size, exact length, checksum,
// version, then the header's own fields.
std::expected<Parsed, std::string> parse(std::string_view bytes) {
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) return std::unexpected(kNotSaved);
    if (bytes.size() < kFixed)
        return std::unexpected(fmt::format("It is cut short: only {} bytes are there.", bytes.size()));
    // The opening is the same in every format version: length and checksum are checked first,
    // so a damaged version number is not taken for a newer format.
    const std::uint32_t version = get_u32(bytes.data() + 8);
    const std::uint32_t header_len = get_u32(bytes.data() + 12);
    const std::uint64_t sum = get_u64(bytes.data() + 16);
    const std::uint64_t length = get_u64(bytes.data() + 24);
    if (bytes.size() < length)
        return std::unexpected(fmt::format("It is cut short: {} of its {} bytes are there.", bytes.size(), length));
    // Extra bytes after the stated length count as damage, not as a second file.
    if (bytes.size() > length) return std::unexpected(damaged("its length is wrong"));
    if (file_checksum(bytes) != sum) return std::unexpected(kDamaged);
    // Version 0 never comes from the writer, so a checksummed file with it is read as something
    // else.
    if (version == 0) return std::unexpected(kNotSaved);
    if (version > kSnapshotVersion)
        return std::unexpected(fmt::format(
            "It was saved by a newer version of Quendrile (format {}; this version reads format {} and older).",
            version, kSnapshotVersion));
    // The header must fit inside the file before it is parsed.
    if (length < kFixed + header_len) return std::unexpected(damaged("its length is wrong"));

    Parsed p;
    p.info.version = version;
    // Cursor failures are not checked after each read; they are caught by c.ok() once the column
    // count is read.
    Cursor c(bytes.substr(kFixed, header_len));
    p.info.items = c.varint();
    p.folders = c.varint();
    p.info.scanned_at = unzigzag(c.varint());
    p.info.root_identity.volume = c.u64();
    p.info.root_identity.file = c.u64();
    p.info.root_identity.known = c.u8() != 0;
    p.info.root_path = std::string(c.bytes(c.varint()));
    const std::uint64_t options = c.varint();
    for (std::uint64_t i = 0; i < options && c.ok(); ++i) p.info.options.emplace_back(c.bytes(c.varint()));
    // Version 1 files have no volume fields. Source 0 means none; 1 or 2 rebuilds the tree's
    // volume source from the stored byte count and whether the source was 2.
    if (version >= 2) {
        const std::uint64_t source = c.varint();
        const std::uint64_t system_bytes = c.varint();
        if (source > 2) return std::unexpected(damaged("its header cannot be read"));
        if (source != 0) p.info.volume = scan::ScanTree::VolumeSource{system_bytes, source == 2};
    }
    const std::uint64_t columns = c.varint();
    if (!c.ok() || columns != kColumns) return std::unexpected(damaged("its header cannot be read"));
    std::uint64_t at = kFixed + header_len;
    for (std::size_t i = 0; i < kColumns; ++i) {
        const std::uint64_t n = c.varint();
        // Comparing with length - at instead of at + n avoids overflow; at cannot pass length,
        // since header_len was checked against it.
        if (!c.ok() || n > length - at) return std::unexpected(damaged("its header cannot be read"));
        p.frames[i] = bytes.substr(at, n);
        at += n;
    }
    // The frames must end exactly at the file's end.
    if (at != length) return std::unexpected(damaged("its length is wrong"));
    return p;
}

}  // namespace

namespace {
std::expected<void, std::string> write_columns(std::ostream& out, const scan::ScanTree& tree, const SnapshotInfo& info);
}

// With no options given, the tree's own rules are turned back into command-line words, so the
// saved header can tell what a scan left out.
SnapshotInfo info_for(const scan::ScanTree& tree, std::int64_t scanned_at, std::vector<std::string> options) {
    SnapshotInfo info;
    info.root_path = tree.root_path();
    info.root_identity = tree.root_identity();
    info.scanned_at = scanned_at;
    info.options = std::move(options);
    info.volume = tree.volume_source();
    if (info.options.empty() && tree.rules()) info.options = scan::command_line_words(tree.rules()->options);
    return info;
}

// ColumnWriter reports zstd failures as runtime_error; they become an error message here. Other
// exceptions, such as bad_alloc, pass through.
std::expected<void, std::string> write_snapshot(std::ostream& out, const scan::ScanTree& tree, const SnapshotInfo& info) {
    try {
        return write_columns(out, tree, info);
    } catch (const std::runtime_error& e) {
        return std::unexpected(fmt::format("the scan could not be compressed: {}", e.what()));
    }
}

namespace {

// Preorder walk from node 0 with an explicit stack. Each folder's kept children are pushed in
// reverse, so the first child is popped next and the reader rebuilds folders from child counts
// alone.
std::expected<void, std::string> write_columns(std::ostream& out, const scan::ScanTree& tree, const SnapshotInfo& info) {
    std::array<ColumnWriter, kColumns> col;
    std::uint64_t items = 0, folders = 0;
    std::int64_t last_time = 0;
    std::vector<scan::NodeId> stack{0}, sorted;
    // When the tree is already in size order its child lists are used as they are, with no copy.
    const bool in_size_order = tree.measure() == scan::Measure::Size;
    while (!stack.empty()) {
        const scan::NodeId id = stack.back();
        stack.pop_back();
        ++items;
        const scan::Node n = tree.node(id);
        std::uint8_t tag = 0;
        const std::string_view name = tree.disk_name(id);
        put_text(col[kNames].raw(), name);
        if (n.is_dir()) {
            ++folders;
            std::span<const scan::NodeId> kids = tree.children(id);
            // Files are written in size order whatever the tree is sorted by now, so reading
            // gives the ids of a fresh scan.
            if (!in_size_order) {
                // sorted is one buffer reused for every folder; kids views it until the next
                // folder.
                sorted.assign(kids.begin(), kids.end());
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [&tree](scan::NodeId a, scan::NodeId b) { return tree.order(a, b, scan::Measure::Size); });
                kids = sorted;
            }
            // Items the scan's options left out are not kept: the header keeps the options.
            if (tree.rules()) {
                // If kids still views the tree's own list, it is copied first, so erasing never
                // touches the tree.
                if (kids.data() != sorted.data()) sorted.assign(kids.begin(), kids.end());
                std::erase_if(sorted, [&tree](scan::NodeId k) { return tree.node(k).excluded(); });
                kids = sorted;
            }
            // A folder's own space is its total less its kept children's: 20480 with children
            // holding 16384 gives 4096. A result below 0 is stored as 0.
            std::uint64_t below = 0;
            for (const scan::NodeId k : kids) below = scan::saturating_add(below, tree.node(k).allocated);
            const std::uint64_t own = n.allocated > below ? n.allocated - below : 0;
            const Alloc a = alloc_kind(0, own);
            tag = kTagDir | (n.error() ? kTagError : 0) | static_cast<std::uint8_t>(a << kAllocShift);
            if (a == kAllocExplicit) put_varint(col[kAllocs].raw(), own);
            // The reader uses this count to know when the folder's last child has been read.
            put_varint(col[kCounts].raw(), kids.size());
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        } else {
            put_varint(col[kSizes].raw(), n.size);
            // Linked files store their volume, file and space in the links column and leave the
            // Alloc bits at 0.
            if (const auto link = tree.link_of(id)) {
                tag |= kTagLinked;
                std::string& l = col[kLinks].raw();
                put_varint(l, link->volume);
                put_varint(l, link->file);
                put_varint(l, link->allocated);
            } else {
                const Alloc a = alloc_kind(n.size, n.allocated);
                tag |= static_cast<std::uint8_t>(a << kAllocShift);
                if (a == kAllocExplicit) put_varint(col[kAllocs].raw(), n.allocated);
            }
            // Times are stored as the difference from the previous timed file in walk order,
            // zigzagged so small falls stay short. From 1000 to 990 is -10, stored as 19. Unsigned
            // arithmetic lets the difference wrap instead of overflowing.
            if (n.modified != platform::kNoTime) {
                tag |= kTagTime;
                put_varint(col[kTimes].raw(), zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(n.modified) -
                                                                              static_cast<std::uint64_t>(last_time))));
                last_time = n.modified;
            }
        }
        // The tag is the only value every item writes, so the tag column holds exactly one byte
        // per item.
        col[kTags].raw().push_back(static_cast<char>(tag));
        for (ColumnWriter& c : col) c.maybe_flush();
    }
    std::array<std::string, kColumns> frames;
    // All frames are finished before the header, which records each frame's length.
    for (std::size_t i = 0; i < kColumns; ++i) frames[i] = col[i].finish();

    std::string header;
    put_varint(header, items);
    put_varint(header, folders);
    put_varint(header, zigzag(info.scanned_at));
    put_u64(header, info.root_identity.volume);
    put_u64(header, info.root_identity.file);
    header.push_back(info.root_identity.known ? 1 : 0);
    put_text(header, info.root_path);
    put_varint(header, info.options.size());
    for (const std::string& o : info.options) put_text(header, o);
    // Volume source as 0 for none, 1, or 2 when mounted; parse accepts nothing above 2.
    put_varint(header, !info.volume ? 0 : info.volume->mounted ? 2 : 1);
    // A folder below a volume's root holds none of the volume's own space.
    put_varint(header, info.volume && info.volume->whole ? info.volume->system_bytes : 0);
    put_varint(header, kColumns);
    // Total length: fixed opening, header and every frame, known before the file is assembled.
    std::uint64_t length = kFixed;
    for (const std::string& f : frames) {
        put_varint(header, f.size());
        length += f.size();
    }
    length += header.size();

    std::string file(kMagic);
    file.reserve(length);
    put_u32(file, kSnapshotVersion);
    put_u32(file, static_cast<std::uint32_t>(header.size()));
    put_u64(file, 0);  // the checksum, once everything after it is in place
    put_u64(file, length);
    file += header;
    for (std::string& f : frames) {
        file += f;
        // Each frame's buffer is released once copied into file, so the frames and the file are
        // not all held at once.
        std::exchange(f, {});
    }
    const std::uint64_t sum = file_checksum(file);
    // The checksum goes into bytes 16 to 23, low byte first, after every other byte is final.
    for (int i = 0; i < 8; ++i) file[16 + i] = static_cast<char>(sum >> (8 * i));
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    out.flush();
    if (!out) return std::unexpected(std::string("the file could not be written"));
    return {};
}
}  // namespace

// Only parse runs here, so the header can be shown without decompressing any column.
std::expected<SnapshotInfo, std::string> read_snapshot_info(std::string_view bytes) {
    auto p = parse(bytes);
    if (!p) return std::unexpected(p.error());
    return std::move(p->info);
}

// Replays the preorder walk: each item's tag says which columns to read next, and the loader is
// given folder opens, files and folder closes in that order.
std::expected<Snapshot, std::string> read_snapshot(std::string_view bytes) {
    auto parsed = parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    Parsed& p = *parsed;
    std::array<ColumnReader, kColumns> col;
    for (std::size_t i = 0; i < kColumns; ++i) col[i].start(p.frames[i]);
    scan::TreeLoader loader(p.info.root_path, p.info.root_identity);
    loader.reserve(p.info.items);
    // Children still to come for each open folder; the back entry is the innermost folder.
    std::vector<std::uint64_t> left;  // children still to come, by open folder
    std::int64_t last_time = 0;
    std::uint64_t items = 0;
    const auto broken = [&col]() {
        for (const ColumnReader& c : col)
            if (c.overrun() || c.error()) return true;
        return false;
    };
    // The first item must be a folder, since a file with no open folder fails below. The count
    // check stops a file from yielding more items than its header states.
    do {
        if (items == p.info.items || broken()) return std::unexpected(damaged("its items do not match its header"));
        ++items;
        // The item counts against its parent before it is read; the root has no parent entry.
        if (!left.empty()) --left.back();
        const std::uint8_t tag = col[kTags].u8();
        const auto alloc = static_cast<Alloc>((tag >> kAllocShift) & 3);
        const std::uint64_t name_len = col[kNames].varint();
        // The length is checked before the bytes are taken, so a damaged length cannot request a
        // huge read.
        if (name_len > scan::NameRef::kMaxLen) return std::unexpected(damaged("a name is too long"));
        // The view is valid only until the names column's next read; the loader is given it before
        // that.
        const std::string_view name = col[kNames].bytes(name_len);
        if (tag & kTagDir) {
            const std::uint64_t own = alloc_from(alloc, 0, col[kAllocs]);
            loader.open_folder(name, own, tag & kTagError);
            // A folder with a count of 0 is closed at once by the loop below.
            left.push_back(col[kCounts].varint());
        } else {
            if (left.empty()) return std::unexpected(damaged("it does not begin with its scanned folder"));
            const std::uint64_t size = col[kSizes].varint();
            scan::WalkLink link{};
            std::uint64_t allocated = 0;
            if (tag & kTagLinked) {
                link.volume = col[kLinks].varint();
                link.file = col[kLinks].varint();
                link.allocated = col[kLinks].varint();
            } else {
                allocated = alloc_from(alloc, size, col[kAllocs]);
            }
            std::int64_t modified = platform::kNoTime;
            if (tag & kTagTime) {
                // Wrapping arithmetic: a file written elsewhere may hold any value here.
                modified = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_time) +
                                                     static_cast<std::uint64_t>(unzigzag(col[kTimes].varint())));
                last_time = modified;
            }
            loader.add_file(name, size, allocated, modified, (tag & kTagLinked) ? &link : nullptr);
        }
        // Closes every folder whose last child has just been read, moving up as far as needed; the
        // root closing ends the walk.
        while (!left.empty() && left.back() == 0) {
            loader.close_folder();
            left.pop_back();
        }
    } while (!left.empty());
    // Every column must be fully used, so a file with leftover values counts as damaged even when
    // the tree is complete.
    if (items != p.info.items || broken()) return std::unexpected(damaged("its items do not match its header"));
    for (ColumnReader& c : col)
        if (!c.finished()) return std::unexpected(damaged("its items do not match its header"));
    auto tree = loader.finish();
    if (!tree) return std::unexpected(damaged(tree.error()));
    // The tree's volume source is set only when the header stored one.
    if (p.info.volume) tree->set_volume_source(*p.info.volume);
    return Snapshot{std::move(p.info), std::move(*tree)};
}

// Reads the whole stream into memory in 64 KiB pieces; the gcount test keeps the last short read.
// bad() separates a read failure from an ordinary end of input.
std::expected<Snapshot, std::string> read_snapshot(std::istream& in) {
    std::string bytes;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::unexpected(std::string("It could not be read."));
    return read_snapshot(std::string_view(bytes));
}

}  // namespace qd::history
