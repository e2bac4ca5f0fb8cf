// The file-table reader. Everything it reads is checked before it is used: offsets and lengths
// against the record or the attribute that holds them, cluster runs against the volume, sizes
// against what a volume of this geometry can hold. A record that fails a check is counted as
// damaged and never trusted; nothing that is read can make the reader loop or read out of
// bounds, whatever the bytes.
//
// Layouts (boot sector, file record header, attribute headers, the standard information, file
// name and attribute-list values, cluster runs) follow the published descriptions of the
// format; all offsets below are in bytes.

#include "scan/ntfs/mft_reader.h"

#include "platform/utf8.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace qd::scan::ntfs {

namespace {

std::uint16_t rd16(const std::byte* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
std::uint32_t rd32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint64_t rd64(const std::byte* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void wr16(std::byte* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// The update sequence protects each 512-byte stretch of a record, whatever the sector size.
constexpr std::size_t kFixupStride = 512;
// The table is read in blocks of this size, in its on-disk order.
constexpr std::size_t kBlockBytes = std::size_t{8} << 20;
// Bounds of what any volume holds: no attribute list or reparse point is larger; no table
// has more records than the tree has ids.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 32;
constexpr std::size_t kMaxRuns = std::size_t{1} << 20;
constexpr int kMaxTableExtensions = 256;
// A live volume changes few records in the seconds a read takes; an image whose references
// disagree everywhere is damaged, and re-reading it all would only repeat the same answer.
constexpr std::size_t kMaxRereads = 16384;

constexpr std::uint32_t kAttrStandardInfo = 0x10;
constexpr std::uint32_t kAttrList = 0x20;
constexpr std::uint32_t kAttrFileName = 0x30;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
constexpr std::uint32_t kAttrReparse = 0xC0;
constexpr std::uint32_t kAttrEnd = 0xFFFFFFFF;

constexpr std::uint16_t kAttrCompressed = 0x0001;
constexpr std::uint16_t kAttrSparse = 0x8000;

constexpr std::uint16_t kRecordInUse = 0x0001;
constexpr std::uint16_t kRecordIsDir = 0x0002;

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

constexpr std::int64_t kEpochTicks = 116444736000000000LL;

std::int64_t filetime_to_ms(std::uint64_t ticks) {
    const auto t = static_cast<std::int64_t>(ticks);
    if (t < kEpochTicks) return INT64_MIN;
    return (t - kEpochTicks) / 10000;
}

struct Extent {
    std::uint64_t vcn, lcn, length;
    bool sparse;
};

// The cluster runs of a non-resident attribute, from `vcn` on. An error for runs that do not
// decode or lie past the volume.
std::expected<std::vector<Extent>, std::string> decode_runs(const std::byte* p, std::size_t len, std::uint64_t vcn,
                                                            std::uint64_t total_clusters) {
    std::vector<Extent> out;
    std::int64_t lcn = 0;
    std::size_t i = 0;
    while (i < len) {
        const auto h = static_cast<std::uint8_t>(p[i]);
        if (h == 0) return out;
        const unsigned lb = h & 0xF, ob = h >> 4;
        if (lb == 0 || lb > 8 || ob > 8 || i + 1 + lb + ob > len) return std::unexpected("cluster runs do not decode");
        std::uint64_t length = 0;
        for (unsigned k = 0; k < lb; ++k) length |= std::uint64_t(std::to_integer<std::uint8_t>(p[i + 1 + k])) << (8 * k);
        // A sparse run may be longer than the volume (a large file that holds little).
        if (length == 0 || vcn > UINT64_MAX - length || vcn + length > (std::uint64_t{1} << 62))
            return std::unexpected("cluster runs do not decode");
        bool sparse = ob == 0;
        if (!sparse) {
            std::uint64_t raw = 0;
            for (unsigned k = 0; k < ob; ++k)
                raw |= std::uint64_t(std::to_integer<std::uint8_t>(p[i + 1 + lb + k])) << (8 * k);
            if (ob < 8 && (raw >> (8 * ob - 1)) & 1) raw |= ~std::uint64_t{0} << (8 * ob);  // sign
            const auto delta = static_cast<std::int64_t>(raw);
            if ((delta > 0 && lcn > INT64_MAX - delta) || (delta < 0 && lcn < INT64_MIN - delta))
                return std::unexpected("cluster runs lie past the volume");
            lcn += delta;
            if (lcn < 0 || static_cast<std::uint64_t>(lcn) > total_clusters ||
                length > total_clusters - static_cast<std::uint64_t>(lcn))
                return std::unexpected("cluster runs lie past the volume");
        }
        out.push_back({vcn, sparse ? 0 : static_cast<std::uint64_t>(lcn), length, sparse});
        if (out.size() > kMaxRuns) return std::unexpected("cluster runs do not decode");
        vcn += length;
        i += 1 + lb + ob;
    }
    return std::unexpected("cluster runs do not decode");
}

// The clusters a run list really holds (sparse runs hold none); 0 when it does not decode.
std::uint64_t held_clusters(const std::byte* p, std::size_t len) {
    std::uint64_t held = 0;
    std::size_t i = 0;
    while (i < len) {
        const auto h = static_cast<std::uint8_t>(p[i]);
        if (h == 0) return held;
        const unsigned lb = h & 0xF, ob = h >> 4;
        if (lb == 0 || lb > 8 || ob > 8 || i + 1 + lb + ob > len) return 0;
        std::uint64_t length = 0;
        for (unsigned k = 0; k < lb; ++k) length |= std::uint64_t(std::to_integer<std::uint8_t>(p[i + 1 + k])) << (8 * k);
        if (ob) held = saturating_add(held, length);
        i += 1 + lb + ob;
    }
    return 0;
}

// Reads `out.size()` bytes of a stream at `offset` through its runs. Ranges that could not be
// read (unmapped, past the image's end, a failing read) are added to `bad`, relative to out.
void read_stream(ByteSource& src, std::uint32_t cluster, std::span<const Extent> runs, std::uint64_t offset,
                 std::span<std::byte> out, std::vector<std::pair<std::size_t, std::size_t>>* bad, bool* all_ok) {
    std::size_t done = 0;
    const auto fail = [&](std::size_t from, std::size_t to) {
        if (bad) bad->push_back({from, to});
        if (all_ok) *all_ok = false;
    };
    auto it = std::upper_bound(runs.begin(), runs.end(), offset / cluster,
                               [](std::uint64_t v, const Extent& e) { return v < e.vcn; });
    if (it != runs.begin()) --it;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t vcn = at / cluster;
        while (it != runs.end() && vcn >= it->vcn + it->length) ++it;
        if (it == runs.end() || vcn < it->vcn) {
            fail(done, out.size());
            return;
        }
        // In clusters first: a sparse run may be longer than any byte count.
        const std::uint64_t left = it->vcn + it->length - vcn;
        const std::uint64_t room = left > UINT64_MAX / cluster ? UINT64_MAX : left * cluster - at % cluster;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, room));
        std::span<std::byte> dst = out.subspan(done, piece);
        if (it->sparse) {
            std::memset(dst.data(), 0, dst.size());
        } else {
            // Real runs lie within the volume, whose size in bytes fits easily.
            const std::uint64_t disk = (it->lcn + (vcn - it->vcn)) * cluster + at % cluster;
            const auto got = src.read_at(disk, dst);
            const std::size_t n = got ? *got : 0;
            if (n < piece) fail(done + n, done + piece);
        }
        done += piece;
    }
}

struct Attr {
    std::uint32_t type;
    bool resident;
    std::uint16_t flags;
    const std::byte* name;  // UTF-16LE
    std::uint8_t name_len;
    // resident
    const std::byte* value;
    std::uint32_t value_len;
    // non-resident
    std::uint64_t lowest_vcn;
    std::uint64_t allocated, data_size, on_disk;
    const std::byte* runs;
    std::size_t runs_len;
    bool named() const { return name_len != 0; }
    bool named(const char16_t* n) const {
        for (std::uint8_t i = 0; i < name_len; ++i)
            if (n[i] == 0 || rd16(name + 2 * i) != n[i]) return false;
        return n[name_len] == 0;
    }
};

// Calls `f` for each attribute of a fixed-up record; false when an attribute does not fit.
template <class F>
bool for_each_attr(std::span<const std::byte> rec, F&& f) {
    const std::byte* r = rec.data();
    const std::size_t first = rd16(r + 0x14);
    const std::size_t used = std::min<std::size_t>(rd32(r + 0x18), rec.size());
    std::size_t off = first;
    if (first < 0x18 || first >= used) return false;
    while (off + 8 <= used) {
        const std::byte* a = r + off;
        const std::uint32_t type = rd32(a);
        if (type == kAttrEnd) return true;
        const std::uint32_t len = rd32(a + 4);
        if (len < 0x18 || len > used - off) return false;
        Attr at{};
        at.type = type;
        at.resident = std::to_integer<std::uint8_t>(a[8]) == 0;
        at.name_len = std::to_integer<std::uint8_t>(a[9]);
        const std::uint16_t name_off = rd16(a + 10);
        at.flags = rd16(a + 12);
        if (at.name_len && std::size_t{name_off} + 2u * at.name_len > len) return false;
        at.name = a + name_off;
        if (at.resident) {
            at.value_len = rd32(a + 0x10);
            const std::uint16_t voff = rd16(a + 0x14);
            if (std::size_t{voff} + at.value_len > len) return false;
            at.value = a + voff;
        } else {
            if (len < 0x40) return false;
            at.lowest_vcn = rd64(a + 0x10);
            const std::uint16_t runs_off = rd16(a + 0x20);
            at.allocated = rd64(a + 0x28);
            at.data_size = rd64(a + 0x30);
            // Compressed and sparse streams carry the clusters they really hold after the
            // usual sizes; the others take all they are given.
            at.on_disk = at.allocated;
            if ((at.flags & (kAttrCompressed | kAttrSparse)) && len >= 0x48 && runs_off >= 0x48)
                at.on_disk = rd64(a + 0x40);
            if (runs_off < 0x40 || runs_off > len) return false;
            at.runs = a + runs_off;
            at.runs_len = len - runs_off;
        }
        f(at);
        off += len;
    }
    return true;
}

struct Local {
    explicit Local(NamePool& pool) : writer(pool) {}
    NamePool::Writer writer;
    std::vector<NameRow> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> refs;  // (base, a record its list names)
    std::string text;
    std::vector<std::byte> scratch;
    std::uint64_t damaged = 0;
};

class TableReader {
public:
    TableReader(ByteSource& src, const BootSector& boot, NamePool& pool)
        : src_(src), boot_(boot), pool_(pool), locals_([&pool] { return Local(pool); }) {}

    // The $MFT's own runs, from record 0 and, on a table fragmented enough to need them, the
    // extension records its attribute list names.
    std::expected<void, std::string> find_table() {
        const std::uint64_t at = boot_.mft_cluster * boot_.bytes_per_cluster;
        std::vector<std::byte> rec(boot_.record_size);
        const auto got = src_.read_at(at, rec);
        if (!got) return std::unexpected("the first record of its file table cannot be read: " + got.error());
        if (*got < rec.size()) return std::unexpected("the volume ends before its file table");
        if (std::memcmp(rec.data(), "FILE", 4) != 0 || !apply_fixups(rec) ||
            !(rd16(rec.data() + 0x16) & kRecordInUse))
            return std::unexpected("the first record of its file table is damaged");
        bool ok = true;
        std::vector<std::uint64_t> more;
        const auto take_data = [&](const Attr& a) {
            if (a.type == kAttrList) {
                std::vector<std::byte> list;
                if (!attr_value(a, list)) {
                    ok = false;
                    return;
                }
                for_each_list_entry(list, [&](std::uint32_t type, std::uint64_t record, bool named) {
                    if (type == kAttrData && !named && record != 0) more.push_back(record);
                });
            }
            if (a.type != kAttrData || a.named() || a.resident) return;
            auto r = decode_runs(a.runs, a.runs_len, a.lowest_vcn, boot_.total_clusters);
            if (!r) {
                ok = false;
                runs_problem_ = r.error();
                return;
            }
            if (a.lowest_vcn == 0) table_bytes_ = a.data_size, have_size_ = true;
            runs_.insert(runs_.end(), r->begin(), r->end());
        };
        const bool parsed = for_each_attr(rec, take_data);
        if (!runs_problem_.empty()) return std::unexpected("its file table's " + runs_problem_);
        if (!parsed || !ok || !have_size_)
            return std::unexpected("the first record of its file table is damaged");
        std::sort(more.begin(), more.end());
        more.erase(std::unique(more.begin(), more.end()), more.end());
        if (more.size() > kMaxTableExtensions) return std::unexpected("its file table is damaged");
        sort_runs();
        for (const std::uint64_t r : more) {
            // Each extension lies in a part of the table already mapped.
            std::vector<std::byte> ext(boot_.record_size);
            bool read_ok = true;
            read_stream(src_, boot_.bytes_per_cluster, runs_, r * boot_.record_size, ext, nullptr, &read_ok);
            if (!read_ok || std::memcmp(ext.data(), "FILE", 4) != 0 || !apply_fixups(ext) ||
                FileRef{rd64(ext.data() + 0x20)}.record() != 0)
                return std::unexpected("its file table is damaged");
            const auto take = [&](const Attr& a) {
                if (a.type != kAttrData || a.named() || a.resident) return;
                auto runs = decode_runs(a.runs, a.runs_len, a.lowest_vcn, boot_.total_clusters);
                if (!runs) {
                    ok = false;
                    return;
                }
                runs_.insert(runs_.end(), runs->begin(), runs->end());
            };
            if (!for_each_attr(ext, take) || !ok) return std::unexpected("its file table is damaged");
            sort_runs();
        }
        // Runs must follow one another without overlapping.
        for (std::size_t i = 1; i < runs_.size(); ++i)
            if (runs_[i].vcn < runs_[i - 1].vcn + runs_[i - 1].length) return std::unexpected("its file table is damaged");
        const std::uint64_t volume_bytes = boot_.total_clusters * boot_.bytes_per_cluster;
        if (table_bytes_ > volume_bytes) return std::unexpected("its file table is larger than the volume");
        records_ = table_bytes_ / boot_.record_size;
        if (records_ >= kMaxRecords) return std::unexpected("its file table is larger than any this program reads");
        if (records_ <= kRootRecord) return std::unexpected("its file table is damaged");
        return {};
    }

    std::expected<VolumeRecords, ReadError> read_all(ReadHooks& hooks) {
        VolumeRecords out;
        out.boot = boot_;
        out.rows.resize(records_);
        const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / boot_.record_size);
        const std::uint64_t blocks = (records_ + per_block - 1) / per_block;
        struct Block {
            std::vector<std::byte> bytes;
            std::vector<std::pair<std::size_t, std::size_t>> bad;
            std::uint64_t first = 0, count = 0;
        };
        Block buf[2];
        const auto fill = [&](Block& b, std::uint64_t index) {
            b.first = index * per_block;
            b.count = std::min<std::uint64_t>(per_block, records_ - b.first);
            b.bytes.resize(b.count * boot_.record_size);
            b.bad.clear();
            read_stream(src_, boot_.bytes_per_cluster, runs_, b.first * boot_.record_size, b.bytes, &b.bad, nullptr);
        };
        if (blocks) fill(buf[0], 0);
        tbb::task_group group;
        for (std::uint64_t k = 0; k < blocks; ++k) {
            Block& cur = buf[k % 2];
            std::uint64_t files = 0, folders = 0, bytes = 0;
            group.run([&] { parse_block(cur, out, files, folders, bytes); });
            if (k + 1 < blocks) fill(buf[(k + 1) % 2], k + 1);
            group.wait();
            hooks.block_done(files, folders, bytes);
            if (!hooks.keep_going()) return std::unexpected(ReadError{ReadFailure::Cancelled, {}});
        }
        reread_disagreements(out);
        join_extensions(out);
        gather_names(out);
        return out;
    }

private:
    // Whether a name's folder reference agrees with the record at that number: a folder in use
    // with the same reuse count.
    static bool parent_agrees(const VolumeRecords& out, const NameRow& n) {
        const std::uint64_t p = n.parent.record();
        if (p >= out.rows.size()) return true;  // no such record at all: damage, not a change
        const RecordRow& row = out.rows[p];
        return row.state == RecordRow::Base && (row.flags & RecordRow::kDir) &&
               (n.parent.sequence() == 0 || n.parent.sequence() == row.sequence);
    }
    static bool extension_agrees(const VolumeRecords& out, std::uint64_t b, std::uint64_t r) {
        if (r >= out.rows.size()) return true;
        const RecordRow& ext = out.rows[r];
        return out.rows[b].state != RecordRow::Base ||
               (ext.state == RecordRow::Extension && FileRef{ext.base}.record() == b &&
                FileRef{ext.base}.sequence() == out.rows[b].sequence);
    }

    // On a live volume a record can be freed and used again, or a folder made, while the table
    // is read: a reference then disagrees with the record it names, read a moment apart. Both
    // records of each such pair are read once more, on their own. A name whose folder still
    // disagrees marks that folder (its listing may have changed under the read: a rescan finds
    // out); its file stays out of the tree, as for any orphan. On an image, where nothing
    // changes, the second read gives the first answer.
    void reread_disagreements(VolumeRecords& out) {
        std::vector<std::uint64_t> again;
        for (const Local& l : locals_) {
            for (const NameRow& n : l.names)
                if (!parent_agrees(out, n)) again.push_back(n.source), again.push_back(n.parent.record());
            for (const auto& [b, r] : l.refs)
                if (!extension_agrees(out, b, r)) again.push_back(b), again.push_back(r);
        }
        if (again.empty()) return;
        std::sort(again.begin(), again.end());
        again.erase(std::unique(again.begin(), again.end()), again.end());
        if (again.size() > kMaxRereads) again.resize(kMaxRereads);
        reread_ = again;

        again_ = std::make_unique<Local>(pool_);
        Local& fresh = *again_;
        const std::size_t rs = boot_.record_size;
        std::vector<std::byte> rec(rs);
        for (const std::uint64_t number : again) {
            RecordRow row;
            bool ok = true;
            read_stream(src_, boot_.bytes_per_cluster, runs_, number * rs, rec, nullptr, &ok);
            if (ok) {
                parse_record(rec, number, row, fresh);
            } else {
                row.state = RecordRow::Damaged;
                ++fresh.damaged;
            }
            // A damaged record counted by the first read and read again is counted once, by
            // the read that stands.
            if (out.rows[number].state == RecordRow::Damaged) ++recovered_;
            out.rows[number] = row;
        }
        // The first read's names and lists of the records read again are left out; the second
        // read's take their place.
        const auto reread = [this](std::uint64_t r) { return std::binary_search(reread_.begin(), reread_.end(), r); };
        for (Local& l : locals_) {
            std::erase_if(l.names, [&](const NameRow& n) { return reread(n.source); });
            std::erase_if(l.refs, [&](const auto& ref) { return reread(ref.first); });
        }
        for (const NameRow& n : fresh.names)
            if (!parent_agrees(out, n) && n.parent.record() < out.rows.size()) {
                RecordRow& folder = out.rows[n.parent.record()];
                if (folder.state == RecordRow::Base && (folder.flags & RecordRow::kDir)) folder.flags |= RecordRow::kBroken;
            }
    }

    template <class Block>
    void parse_block(Block& b, VolumeRecords& out, std::uint64_t& files, std::uint64_t& folders,
                     std::uint64_t& bytes) {
        const std::size_t rs = boot_.record_size;
        std::sort(b.bad.begin(), b.bad.end());
        tbb::enumerable_thread_specific<std::array<std::uint64_t, 3>> counts(std::array<std::uint64_t, 3>{0, 0, 0});
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, b.count, 256), [&](const auto& range) {
            Local& local = locals_.local();
            auto& c = counts.local();
            for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                const std::size_t from = i * rs, to = from + rs;
                const bool unreadable = std::any_of(b.bad.begin(), b.bad.end(), [&](const auto& r) {
                    return r.first < to && from < r.second;
                });
                RecordRow& row = out.rows[b.first + i];
                if (unreadable) {
                    row.state = RecordRow::Damaged;
                    ++local.damaged;
                    continue;
                }
                parse_record(std::span<std::byte>(b.bytes.data() + from, rs), b.first + i, row, local);
                if (row.state == RecordRow::Base && b.first + i >= kFirstUserRecord) {
                    if (row.flags & RecordRow::kDir) {
                        c[1] += 1;
                    } else {
                        c[0] += 1;
                        c[2] += row.size;
                    }
                }
            }
        });
        for (const auto& c : counts) files += c[0], folders += c[1], bytes += c[2];
    }

    void parse_record(std::span<std::byte> rec, std::uint64_t number, RecordRow& row, Local& local) {
        const std::byte* r = rec.data();
        if (std::memcmp(r, "FILE", 4) != 0) {
            // A record the volume marked bad on a failed check.
            if (std::memcmp(r, "BAAD", 4) == 0) row.state = RecordRow::Damaged, ++local.damaged;
            return;  // else never used since the table grew over it
        }
        if (!apply_fixups(rec)) {
            row.state = RecordRow::Damaged;
            ++local.damaged;
            return;
        }
        const std::uint16_t flags = rd16(r + 0x16);
        if (!(flags & kRecordInUse)) return;
        row.sequence = rd16(r + 0x10);
        const FileRef base{rd64(r + 0x20)};
        const bool extension = base.record() != 0;
        row.state = extension ? RecordRow::Extension : RecordRow::Base;
        row.base = base.bits;
        if (flags & kRecordIsDir) row.flags |= RecordRow::kDir;
        const std::uint64_t owner = extension ? base.record() : number;
        std::uint16_t ordinal = 0;
        bool ok = true;
        const auto take = [&](const Attr& a) {
            // The volume's own files are measured by the clusters their runs hold: some of them
            // are allocated the whole volume and hold almost none of it.
            if (!a.resident)
                row.all_allocated = saturating_add(
                    row.all_allocated, saturating_mul(held_clusters(a.runs, a.runs_len), boot_.bytes_per_cluster));
            switch (a.type) {
            case kAttrStandardInfo:
                if (a.resident && a.value_len >= 0x24) {
                    row.modified = filetime_to_ms(rd64(a.value + 0x08));
                    row.attributes = rd32(a.value + 0x20);
                }
                break;
            case kAttrList: {
                // Only a base record's list counts; the records it names are joined later.
                if (extension) break;
                row.flags |= RecordRow::kHasList;
                std::vector<std::byte>& list = local.scratch;
                if (!attr_value(a, list)) {
                    ok = false;
                    break;
                }
                for_each_list_entry(list, [&](std::uint32_t, std::uint64_t record, bool) {
                    if (record != number) local.refs.push_back({number, record});
                });
                break;
            }
            case kAttrFileName: {
                if (!a.resident || a.value_len < 0x42) {
                    ok = false;
                    break;
                }
                const std::uint8_t len = std::to_integer<std::uint8_t>(a.value[0x40]);
                if (0x42u + 2u * len > a.value_len) {
                    ok = false;
                    break;
                }
                utf16_to_utf8(a.value + 0x42, len, local.text);
                local.names.push_back({owner, number, FileRef{rd64(a.value)}, local.writer.add(local.text),
                                       std::to_integer<std::uint8_t>(a.value[0x41]), ordinal++});
                break;
            }
            case kAttrData:
                if (a.named()) break;  // named streams: see volume_tree.cpp
                if (a.resident) {
                    row.size = a.value_len;
                    // As the volume reports a resident stream's allocation: its length rounded
                    // to the eight-byte alignment it has inside the record.
                    row.allocated = (std::uint64_t{a.value_len} + 7) & ~std::uint64_t{7};
                    row.flags |= RecordRow::kHasData;
                } else if (a.lowest_vcn == 0) {
                    row.size = a.data_size;
                    row.allocated = a.on_disk;
                    row.flags |= RecordRow::kHasData;
                }
                break;
            case kAttrIndexAllocation:
                if (!a.resident && a.lowest_vcn == 0 && a.named(u"$I30")) row.index_allocated = a.on_disk;
                break;
            case kAttrReparse:
                row.flags |= RecordRow::kReparse;
                row.reparse_tag = reparse_tag(a);
                break;
            default:
                break;
            }
        };
        if (!for_each_attr(rec, take) || !ok) row.flags |= RecordRow::kBroken;
    }

    std::uint32_t reparse_tag(const Attr& a) {
        if (a.resident) return a.value_len >= 4 ? rd32(a.value) : 0;
        if (a.lowest_vcn != 0 || a.data_size < 4) return 0;
        auto runs = decode_runs(a.runs, a.runs_len, 0, boot_.total_clusters);
        if (!runs) return 0;
        std::byte tag[4];
        bool ok = true;
        read_stream(src_, boot_.bytes_per_cluster, *runs, 0, tag, nullptr, &ok);
        return ok ? rd32(tag) : 0;
    }

    // An attribute's whole value, resident or not; false when it cannot be read.
    bool attr_value(const Attr& a, std::vector<std::byte>& out) {
        if (a.resident) {
            out.assign(a.value, a.value + a.value_len);
            return true;
        }
        if (a.lowest_vcn != 0 || a.data_size > kMaxListBytes || a.data_size > a.allocated) return false;
        auto runs = decode_runs(a.runs, a.runs_len, 0, boot_.total_clusters);
        if (!runs) return false;
        out.resize(a.data_size);
        bool ok = true;
        read_stream(src_, boot_.bytes_per_cluster, *runs, 0, out, nullptr, &ok);
        return ok;
    }

    template <class F>
    static void for_each_list_entry(std::span<const std::byte> list, F&& f) {
        std::size_t off = 0;
        while (off + 0x1A <= list.size()) {
            const std::byte* e = list.data() + off;
            const std::uint16_t len = rd16(e + 4);
            if (len < 0x1A || len > list.size() - off) return;
            f(rd32(e), FileRef{rd64(e + 0x10)}.record(), std::to_integer<std::uint8_t>(e[6]) != 0);
            off += len;
        }
    }

    void sort_runs() {
        std::sort(runs_.begin(), runs_.end(), [](const Extent& a, const Extent& b) { return a.vcn < b.vcn; });
    }

    // Extension records join their base when the base's attribute list names them and they name
    // that base back (its number and reuse count); a listed record that is not such an extension
    // leaves its base marked broken. Nothing here follows a chain, so no list can loop.
    void join_extensions(VolumeRecords& out) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> refs;
        const auto take_refs = [&](Local& l) {
            refs.insert(refs.end(), l.refs.begin(), l.refs.end());
            out.damaged += l.damaged;
            std::exchange(l.refs, {});
        };
        for (Local& l : locals_) take_refs(l);
        if (again_) take_refs(*again_);
        out.damaged -= std::min(out.damaged, recovered_);
        std::sort(refs.begin(), refs.end());
        refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
        for (const auto& [b, r] : refs) {
            RecordRow& base = out.rows[b];
            if (base.state != RecordRow::Base) continue;
            const bool fits = r < out.rows.size() && out.rows[r].state == RecordRow::Extension &&
                              FileRef{out.rows[r].base}.record() == b &&
                              FileRef{out.rows[r].base}.sequence() == base.sequence;
            if (!fits) {
                base.flags |= RecordRow::kBroken;
                continue;
            }
            RecordRow& ext = out.rows[r];
            if (ext.flags & RecordRow::kMerged) continue;
            ext.flags |= RecordRow::kMerged;
            if ((ext.flags & RecordRow::kHasData) && !(base.flags & RecordRow::kHasData)) {
                base.size = ext.size;
                base.allocated = ext.allocated;
                base.flags |= RecordRow::kHasData;
            }
            if (ext.index_allocated) base.index_allocated = ext.index_allocated;
            if (ext.flags & RecordRow::kReparse) {
                base.flags |= RecordRow::kReparse;
                base.reparse_tag = ext.reparse_tag;
            }
            if (ext.flags & RecordRow::kBroken) base.flags |= RecordRow::kBroken;
            base.all_allocated = saturating_add(base.all_allocated, ext.all_allocated);
        }
        // An extension in use that no base claims holds attributes of some file that are lost
        // to it: that file's totals cannot be trusted.
        for (const RecordRow& row : out.rows)
            if (row.state == RecordRow::Extension && !(row.flags & RecordRow::kMerged)) ++out.damaged;
    }

    // Every name in one list by its file, in record order; a name found in an extension record
    // that did not join its base is dropped.
    void gather_names(VolumeRecords& out) {
        std::size_t total = again_ ? again_->names.size() : 0;
        for (const Local& l : locals_) total += l.names.size();
        out.names.reserve(total);
        const auto take_names = [&](Local& l) {
            for (const NameRow& n : l.names) {
                if (n.source != n.record) {
                    const RecordRow& src = out.rows[n.source];
                    if (!(src.flags & RecordRow::kMerged)) continue;
                }
                if (n.record >= out.rows.size()) continue;
                out.names.push_back(n);
            }
            std::exchange(l.names, {});
        };
        for (Local& l : locals_) take_names(l);
        if (again_) take_names(*again_);
        tbb::parallel_sort(out.names.begin(), out.names.end(), [](const NameRow& a, const NameRow& b) {
            if (a.record != b.record) return a.record < b.record;
            if (a.source != b.source) return a.source < b.source;
            return a.ordinal < b.ordinal;
        });
    }

    ByteSource& src_;
    BootSector boot_;
    NamePool& pool_;
    tbb::enumerable_thread_specific<Local> locals_;
    std::unique_ptr<Local> again_;         // what the records read a second time gave
    std::vector<std::uint64_t> reread_;    // their numbers, sorted
    std::uint64_t recovered_ = 0;          // of them, records the first read counted damaged
    std::vector<Extent> runs_;
    std::uint64_t table_bytes_ = 0;
    bool have_size_ = false;
    std::string runs_problem_;
    std::uint64_t records_ = 0;
};

}  // namespace

std::expected<std::size_t, std::string> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
}

bool has_ntfs_signature(std::span<const std::byte> s) {
    return s.size() >= 11 && std::memcmp(s.data() + 3, "NTFS    ", 8) == 0;
}

std::expected<BootSector, std::string> parse_boot_sector(std::span<const std::byte> s) {
    if (s.size() < 512 || !has_ntfs_signature(s)) return std::unexpected("it has no NTFS boot sector");
    const std::byte* p = s.data();
    BootSector b;
    b.bytes_per_sector = rd16(p + 0x0B);
    const auto spc = std::to_integer<std::uint8_t>(p[0x0D]);
    const auto pow2 = [](std::uint64_t v) { return v && !(v & (v - 1)); };
    if (!pow2(b.bytes_per_sector) || b.bytes_per_sector < 256 || b.bytes_per_sector > 4096)
        return std::unexpected("its boot sector gives an impossible sector size");
    // Above 128 the count is a negative power of two: clusters larger than 128 sectors.
    std::uint64_t sectors_per_cluster = spc <= 0x80 ? spc : (256 - spc < 32 ? std::uint64_t{1} << (256 - spc) : 0);
    const std::uint64_t cluster = sectors_per_cluster * b.bytes_per_sector;
    if (!pow2(sectors_per_cluster) || cluster > (std::uint64_t{2} << 20))
        return std::unexpected("its boot sector gives an impossible cluster size");
    b.bytes_per_cluster = static_cast<std::uint32_t>(cluster);
    const std::uint64_t sectors = rd64(p + 0x28);
    if (sectors > (std::uint64_t{1} << 62) / b.bytes_per_sector)
        return std::unexpected("its boot sector gives an impossible volume size");
    b.total_clusters = sectors / sectors_per_cluster;
    if (b.total_clusters == 0 || b.total_clusters > (std::uint64_t{1} << 48))
        return std::unexpected("its boot sector gives an impossible volume size");
    b.mft_cluster = rd64(p + 0x30);
    if (b.mft_cluster >= b.total_clusters) return std::unexpected("its boot sector places the file table past the volume");
    // A negative count gives the record size as a power of two in bytes.
    const auto cpr = static_cast<std::int8_t>(std::to_integer<std::uint8_t>(p[0x40]));
    std::uint64_t record = 0;
    if (cpr > 0)
        record = std::uint64_t(cpr) * cluster;
    else if (cpr < 0 && -cpr < 32)
        record = std::uint64_t{1} << -cpr;
    if (!pow2(record) || record < 512 || record > 65536)
        return std::unexpected("its boot sector gives an impossible file record size");
    b.record_size = static_cast<std::uint32_t>(record);
    return b;
}

bool apply_fixups(std::span<std::byte> rec) {
    if (rec.size() < kFixupStride || rec.size() % kFixupStride) return false;
    const std::uint16_t usa = rd16(rec.data() + 4);
    const std::uint16_t count = rd16(rec.data() + 6);
    const std::size_t blocks = rec.size() / kFixupStride;
    if (count != blocks + 1 || usa < 8 || usa % 2 || std::size_t{usa} + 2u * count > kFixupStride - 2) return false;
    const std::uint16_t check = rd16(rec.data() + usa);
    for (std::size_t i = 1; i <= blocks; ++i)
        if (rd16(rec.data() + i * kFixupStride - 2) != check) return false;
    for (std::size_t i = 1; i <= blocks; ++i) wr16(rec.data() + i * kFixupStride - 2, rd16(rec.data() + usa + 2 * i));
    return true;
}

void utf16_to_utf8(const std::byte* units, std::size_t count, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = rd16(units + 2 * i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            const std::uint32_t lo = rd16(units + 2 * (i + 1));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        platform::append_utf8(out, static_cast<char32_t>(c));
    }
}

std::expected<VolumeRecords, ReadError> read_volume(ByteSource& source, NamePool& names, ReadHooks& hooks) {
    std::vector<std::byte> first(512);
    const auto got = source.read_at(0, first);
    if (!got) return std::unexpected(ReadError{ReadFailure::Unreadable, "its first sector cannot be read: " + got.error()});
    if (*got < first.size()) return std::unexpected(ReadError{ReadFailure::Unreadable, "it is too short to be a volume"});
    auto boot = parse_boot_sector(first);
    if (!boot) return std::unexpected(ReadError{ReadFailure::Unreadable, boot.error()});
    TableReader reader(source, *boot, names);
    if (auto found = reader.find_table(); !found)
        return std::unexpected(ReadError{ReadFailure::Unreadable, found.error()});
    return reader.read_all(hooks);
}

}  // namespace qd::scan::ntfs

namespace qd::scan::ntfs {

Probe probe(ByteSource& source) {
    std::vector<std::byte> first(512);
    const auto got = source.read_at(0, first);
    if (!got || *got < first.size() || !has_ntfs_signature(first)) return {};
    auto boot = parse_boot_sector(first);
    if (!boot) return {true, boot.error()};
    NamePool unused;
    TableReader reader(source, *boot, unused);
    if (auto found = reader.find_table(); !found) return {true, found.error()};
    return {true, {}};
}

}  // namespace qd::scan::ntfs
