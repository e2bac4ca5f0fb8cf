// The records of a volume's file table become the walker's result, and that the scan tree.
//
// What counts as what, record by record, so that the tree is the one a walk of the mounted
// volume gives:
// - The root folder is record 5. The volume's own files (records below 16) and everything in
//   the $Extend folder are left out of the tree; the space they take, every stream and index,
//   is the root's system bytes. So is that of records in use that carry no name.
// - A tree of one folder below the root (a folder on a mounted drive) is read from the whole
//   table and keeps that folder's subtree; what lies outside it counts for nothing, not even
//   as orphans, but damage anywhere in the table still marks it incomplete (a damaged record
//   may have belonged to it).
// - A file has one item per name: its Win32 and POSIX names, the DOS short name left out where
//   a long one exists (the two name the same link). A file with several names is counted on
//   disk once, by the tree's hard-link rule, as a walk counts a file whose link count is above
//   one. A folder has one name.
// - Size is the unnamed data stream's logical length; space on disk is what that stream takes:
//   its allocation, or for a compressed or sparse stream the clusters it really holds; a
//   resident stream's length rounded to eight bytes, as the volume reports it. Named streams
//   count for nothing, as in a directory listing, whose allocation is the unnamed stream's
//   alone. A folder's own space is its name index outside its record.
// - A reparse point whose tag is a name surrogate (a link, junction or mount point), or whose
//   tag cannot be read, is skipped with everything below it; other tags (cloud placeholders)
//   are ordinary files and folders with their logical size and real allocation.
// - Last-write time comes from the standard information, as milliseconds; before 1970, none.
// - A name whose folder is missing, is not a folder, has been reused since (its reuse count
//   differs) or leads round in a loop is an orphan: it is left out, and the root is flagged, as
//   the totals then leave something out. A record that could not be read or failed its checks
//   flags the folder of the file it belongs to where that is known, else the root. The flag
//   (like a walk's for a folder that could not be listed) goes up to the root, which then
//   reads as incomplete; unlike the walk's, the flagged folder keeps what could be read.

#include <algorithm>
#include <span>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/volume_file.h"
#include "scan/ntfs/volume_scan.h"

namespace qd::scan {

namespace ntfs {

namespace {

constexpr std::uint32_t kNameSurrogate = 0x20000000;
// Every name of one tree is on one volume; the tree tells files apart by record number.
constexpr std::uint64_t kVolumeKey = 0x4E544653;

// Outside: in the volume but not below the folder the tree is of (a tree of one folder).
enum Place : std::uint8_t { Unknown, Visiting, User, System, Skipped, Orphan, Outside };

class TreeAssembly {
public:
    TreeAssembly(VolumeRecords& v, WalkEntryBuilder& builder, std::uint64_t root) : v_(v), b_(builder), root_(root) {}

    WalkEntry build(std::string_view root_name, VolumeFacts& facts, std::uint64_t& system_bytes,
                    platform::FileIdentity root_identity) {
        const std::size_t n = v_.rows.size();
        drop_short_names();
        first_name_.assign(n + 1, 0);
        for (const NameRow& r : v_.names) ++first_name_[r.record + 1];
        for (std::size_t i = 0; i < n; ++i) first_name_[i + 1] += first_name_[i];
        place_.assign(n, Unknown);
        for (std::uint64_t r = 0; r < n; ++r)
            if (is_folder(r)) place_folder(r);

        // Each name of each file in a place, and the files' link counts.
        folder_row_.assign(n, kNoRow);
        std::vector<std::uint64_t> folders;  // user folders, root first
        folders.push_back(root_);
        folder_row_[root_] = 0;
        for (std::uint64_t r = 0; r < n; ++r)
            if (r != root_ && is_folder(r) && place_[r] == User) {
                folder_row_[r] = static_cast<std::uint32_t>(folders.size());
                folders.push_back(r);
            }
        std::vector<std::uint32_t> nfiles(folders.size(), 0), nsubs(folders.size(), 0);
        std::vector<bool> broken_below(folders.size(), false);
        bool root_flag = v_.damaged > 0 || !is_folder(root_);
        const bool whole = root_ == kRootRecord;
        for (std::uint64_t r = 0; r < n; ++r) {
            const RecordRow& row = v_.rows[r];
            if (row.state != RecordRow::Base) continue;
            if (r == root_) {
                if (row.flags & RecordRow::kBroken) root_flag = true;
                continue;
            }
            const auto names = links(r);
            bool any_system = r < kFirstUserRecord || names.empty(), any_user = false, any_outside = false;
            if (row.flags & RecordRow::kDir) {
                // A folder is where its one name's chain of folders leads.
                const Place p = place_[r];
                if (p == Orphan) ++facts.orphans;
                if (p == System) any_system = true;
                if (p == Outside) any_outside = true;
                if (p == User) {
                    any_user = true;
                    const std::uint32_t parent = folder_row_[names.front().parent.record()];
                    ++nsubs[parent];
                    if (row.flags & RecordRow::kBroken) broken_below[parent] = true;
                }
            } else {
                for (const NameRow& name : names) {
                    const NameRow* nr = &name;
                    const Place p = place_of_name(r, *nr);
                    if (p == Orphan) ++facts.orphans;
                    if (p == System) any_system = true;
                    if (p == Outside) any_outside = true;
                    if (p != User) continue;
                    any_user = true;
                    const std::uint32_t parent = folder_row_[nr->parent.record()];
                    if (row.flags & RecordRow::kBroken) broken_below[parent] = true;
                    ++nfiles[parent];
                }
            }
            if (any_system && !any_user) system_bytes = saturating_add(system_bytes, row.all_allocated);
            // A damaged record that did not even give a place for its file: it is lost from the
            // totals somewhere.
            if ((row.flags & RecordRow::kBroken) && !any_user && !any_outside) root_flag = true;
        }
        // A name whose folder is missing may belong anywhere: only a tree of the whole volume
        // knows it left something out.
        if (facts.orphans && whole) root_flag = true;

        // The folders and their lists.
        NamePool::Writer names(b_.names());
        std::vector<WalkFolder*> made(folders.size());
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const std::uint64_t r = folders[i];
            const RecordRow* row = r < n ? &v_.rows[r] : nullptr;
            const NameRef name = i == 0 ? names.add(root_name) : links(r).front().name;
            made[i] = b_.folder(name, row ? row->index_allocated : 0,
                                broken_below[i] || (row && (row->flags & RecordRow::kBroken)) || (i == 0 && root_flag));
            b_.files(*made[i], nfiles[i]);
            b_.subs(*made[i], nsubs[i]);
        }
        std::vector<std::uint32_t> file_at(folders.size(), 0), sub_at(folders.size(), 0);
        for (std::uint64_t r = 0; r < n; ++r) {
            const RecordRow& row = v_.rows[r];
            if (row.state != RecordRow::Base || r == root_) continue;
            const auto names_of = links(r);
            if (row.flags & RecordRow::kDir) {
                if (place_[r] != User) continue;
                const std::uint32_t parent = folder_row_[names_of.front().parent.record()];
                made[parent]->sub_list[sub_at[parent]++] = made[folder_row_[r]];
                continue;
            }
            for (const NameRow& name : names_of) {
                const NameRow* nr = &name;
                if (place_of_name(r, *nr) != User) continue;
                const std::uint32_t parent = folder_row_[nr->parent.record()];
                const std::uint64_t allocated =
                    names_of.size() > 1 ? b_.link({kVolumeKey, r, row.allocated}) : row.allocated;
                made[parent]->file_list[file_at[parent]++] = WalkFile{row.size, allocated, row.modified, nr->name};
            }
        }

        // Settled from the leaves up: children before their folder.
        std::vector<std::pair<WalkFolder*, std::uint32_t>> stack{{made[0], 0}};
        while (!stack.empty()) {
            auto& [f, next] = stack.back();
            if (next < f->nsubs) {
                stack.push_back({f->sub_list[next++], 0});
                continue;
            }
            b_.settle(*f);
            stack.pop_back();
        }
        return b_.finish(made[0], root_identity);
    }

private:
    static constexpr std::uint32_t kNoRow = UINT32_MAX;

    bool is_folder(std::uint64_t r) const {
        const RecordRow& row = v_.rows[r];
        return row.state == RecordRow::Base && (row.flags & RecordRow::kDir);
    }
    bool is_surrogate(std::uint64_t r) const {
        const RecordRow& row = v_.rows[r];
        return (row.flags & RecordRow::kReparse) && (row.reparse_tag == 0 || (row.reparse_tag & kNameSurrogate));
    }

    // A file's DOS short name is left out where it has a long one: the two name one link.
    void drop_short_names() {
        auto& names = v_.names;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < names.size();) {
            std::size_t end = i;
            bool has_long = false;
            while (end < names.size() && names[end].record == names[i].record)
                has_long |= names[end++].name_space != kDosNames;
            for (; i < end; ++i)
                if (!has_long || names[i].name_space != kDosNames) names[kept++] = names[i];
        }
        names.resize(kept);
    }

    // A file's names (its links).
    std::span<const NameRow> links(std::uint64_t r) const {
        return {v_.names.data() + first_name_[r], first_name_[r + 1] - first_name_[r]};
    }

    // The folder a name says it is in, when that is a folder in use with the same reuse count.
    bool valid_parent(const NameRow& nr) const {
        const std::uint64_t p = nr.parent.record();
        if (p >= v_.rows.size() || !is_folder(p)) return false;
        return nr.parent.sequence() == 0 || nr.parent.sequence() == v_.rows[p].sequence;
    }

    Place place_of_name(std::uint64_t r, const NameRow& nr) const {
        if (r < kFirstUserRecord) return System;
        if (!valid_parent(nr)) return Orphan;
        const Place p = place_[nr.parent.record()];
        if (p == User && is_surrogate(r)) return Skipped;
        return p;
    }

    // Where a folder's chain of parents leads; iterative, so depth costs heap, and a loop ends
    // as soon as the chain meets a folder already on it.
    void place_folder(std::uint64_t start) {
        std::vector<std::uint64_t>& chain = chain_;
        chain.clear();
        std::uint64_t cur = start;
        Place reached = Orphan;
        for (;;) {
            if (place_[cur] == Visiting) {
                reached = Orphan;
                break;
            }
            if (place_[cur] != Unknown) {
                reached = place_[cur];
                break;
            }
            if (cur == root_) {
                place_[cur] = User;
                reached = User;
                break;
            }
            if (cur == kRootRecord) {
                place_[cur] = Outside;
                reached = Outside;
                break;
            }
            if (cur < kFirstUserRecord) {
                place_[cur] = System;
                reached = System;
                break;
            }
            const auto names = links(cur);
            if (names.empty()) {
                place_[cur] = System;  // a folder in use with no name
                reached = System;
                break;
            }
            place_[cur] = Visiting;
            chain.push_back(cur);
            if (!valid_parent(names.front())) {
                reached = Orphan;
                break;
            }
            cur = names.front().parent.record();
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (reached == User && is_surrogate(*it)) reached = Skipped;
            place_[*it] = reached;
        }
    }

    VolumeRecords& v_;
    WalkEntryBuilder& b_;
    std::uint64_t root_;  // the folder the tree is of: the volume's root, or one below it
    std::vector<std::size_t> first_name_;
    std::vector<Place> place_;
    std::vector<std::uint32_t> folder_row_;
    std::vector<std::uint64_t> chain_;
};

class ProgressHooks final : public ReadHooks {
public:
    explicit ProgressHooks(Progress& p) : p_(p) {}
    bool keep_going() override { return !p_.stop.load(std::memory_order_relaxed); }
    void block_done(std::uint64_t files, std::uint64_t folders, std::uint64_t bytes) override {
        p_.files.fetch_add(files, std::memory_order_relaxed);
        p_.dirs.fetch_add(folders, std::memory_order_relaxed);
        p_.add_bytes(bytes);
    }

private:
    Progress& p_;
};

class FileSource final : public ByteSource {
public:
    explicit FileSource(platform::VolumeFile& f) : f_(f) {}
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        auto got = f_.read_at(offset, out);
        if (!got) return std::unexpected(platform::error_text(got.error()));
        return *got;
    }

private:
    platform::VolumeFile& f_;
};

}  // namespace

std::expected<ScanTree, ReadError> scan_source(ByteSource& source, std::string root_path, Progress& progress,
                                               VolumeFacts* facts, platform::FileIdentity mounted, FileRef root) {
    keep_task_pool();
    if (progress.stop.load()) return std::unexpected(ReadError{ReadFailure::Cancelled, {}});
    progress.dirs.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(progress.current_lock);
        progress.current = root_path;
    }
    WalkEntryBuilder builder;
    ProgressHooks hooks(progress);
    auto records = read_volume(source, builder.names(), hooks);
    if (!records) return std::unexpected(records.error());
    // A tree of one folder: that folder must be in the table as the path found it.
    const std::uint64_t top = root.record();
    if (top >= records->rows.size() || records->rows[top].state != RecordRow::Base ||
        !(records->rows[top].flags & RecordRow::kDir) ||
        (root.sequence() != 0 && root.sequence() != records->rows[top].sequence))
        return std::unexpected(ReadError{ReadFailure::Unreadable, "the folder is not in its volume's file table"});
    VolumeFacts found;
    found.damaged = records->damaged;
    std::uint64_t system_bytes = 0;
    WalkEntry entry = TreeAssembly(*records, builder, top).build(root_path, found, system_bytes, mounted);
    records->rows = {};
    records->names = {};
    if (progress.stop.load()) return std::unexpected(ReadError{ReadFailure::Cancelled, {}});
    ScanTree tree = build_tree(std::move(root_path), std::move(entry));
    // The volume's own files are beside a tree of the whole volume only.
    tree.set_volume_source({top == kRootRecord ? system_bytes : 0, mounted.known, top == kRootRecord});
    if (facts) *facts = found;
    return tree;
}

}  // namespace ntfs

VolumeProbe probe_volume(std::string_view path) {
    auto file = platform::open_volume_file(path);
    if (!file) return {};
    ntfs::FileSource source(**file);
    const ntfs::Probe p = ntfs::probe(source);
    if (!p.ntfs) return {};
    if (p.problem.empty()) return {true, {}};
    return {true, std::string(path) + " is an NTFS volume, but " + p.problem + "."};
}

std::optional<std::expected<ScanTree, ScanError>> scan_mounted_volume(std::string_view path, Progress& progress) {
    // The volume under the folder: the folder itself when it is a drive root, else the one that
    // holds it, whose file table gives the folder's subtree.
    const std::optional<std::string> volume_root = platform::volume_root_of(path);
    if (!volume_root) return std::nullopt;
    const std::optional<std::string> device = platform::volume_device_of(*volume_root);
    if (!device) return std::nullopt;
    auto file = platform::open_volume_file(*device);
    if (!file) return std::nullopt;  // not elevated, or no such device
    ntfs::FileSource source(**file);
    const ntfs::Probe p = ntfs::probe(source);
    const platform::FileIdentity root = platform::path_identity(path);
    if (!p.ntfs || !p.problem.empty() || !root.known) return std::nullopt;
    // On NTFS a file's identity is its file-table reference: record number and reuse count.
    const bool at_root = platform::path_identity(*volume_root) == root;
    const ntfs::FileRef top = at_root ? ntfs::FileRef{ntfs::kRootRecord} : ntfs::FileRef{root.file};
    auto tree = ntfs::scan_source(source, std::string(path), progress, nullptr, root, top);
    if (tree) return std::move(*tree);
    if (tree.error().kind == ntfs::ReadFailure::Cancelled) return std::unexpected(ScanError::Cancelled);
    return std::nullopt;
}

std::expected<ScanTree, ScanError> scan_volume(std::string_view path, Progress& progress) {
    auto file = platform::open_volume_file(path);
    if (!file) return std::unexpected(ScanError::NotADirectory);
    ntfs::FileSource source(**file);
    auto tree = ntfs::scan_source(source, std::string(path), progress);
    if (tree) return std::move(*tree);
    return std::unexpected(tree.error().kind == ntfs::ReadFailure::Cancelled ? ScanError::Cancelled
                                                                             : ScanError::NotADirectory);
}

}  // namespace qd::scan
