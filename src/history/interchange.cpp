/*
 * Writes a scan tree as a JSON export and as CSV, and reads such an export back into a tree. Both
 * writers walk the live tree in pre-order, with children in size order, through walk_in_order and
 * buffer their text in a Sink. An export is a nested array: major version 1, a minor version, a
 * facts object, then the scanned folder as an array that starts with its own facts object and
 * holds its items. Reading passes the stream through ByteFilter and FilterIterator into a SAX
 * parse by ExportReader. The reader keeps a stack of contexts and feeds a TreeLoader open_folder,
 * add_file and close_folder in document order, and read_export_json then finishes the loader into
 * a Snapshot.
 */
#include "history/interchange.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "platform/process.h"
#include "scan/tree_loader.h"

namespace qd::history {

namespace {

// Output gathered in a buffer and handed to the stream in large pieces.
class Sink {
public:
    // The capacity is a little over the threshold, because pieces are appended before maybe_flush
    // checks the size.
    explicit Sink(std::ostream& out) : out_(out) { buf_.reserve(kFlush + 4096); }
    std::string& buf() { return buf_; }
    // The buffer is handed over only at these checks, so one item may push it past kFlush before
    // it is written.
    void maybe_flush() {
        if (buf_.size() >= kFlush) flush();
    }
    // Any failed write earlier leaves the stream's error state set, so the final state reports
    // failures from every flush.
    bool finish() {
        flush();
        out_.flush();
        return static_cast<bool>(out_);
    }

private:
    // 64 KiB per write to the stream.
    static constexpr std::size_t kFlush = 1 << 16;
    void flush() {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }
    std::ostream& out_;
    std::string buf_;
};

// The live children of a folder in size order, whatever the tree is sorted by now.
std::span<const scan::NodeId> in_size_order(const scan::ScanTree& tree, scan::NodeId id, std::vector<scan::NodeId>& scratch) {
    const auto kids = tree.children(id);
    if (tree.measure() == scan::Measure::Size) return kids;
    scratch.assign(kids.begin(), kids.end());
    std::stable_sort(scratch.begin(), scratch.end(),
                     [&tree](scan::NodeId a, scan::NodeId b) { return tree.order(a, b, scan::Measure::Size); });
    return scratch;
}

// Pre-order over the live tree: enter(id) for every item, leave(id) after a folder's last child.
template <class Enter, class Leave>
void walk_in_order(const scan::ScanTree& tree, Enter&& enter, Leave&& leave) {
    struct Frame {
        scan::NodeId id;
        std::vector<scan::NodeId> kids;
        std::size_t next;
    };
    std::vector<Frame> stack;
    std::vector<scan::NodeId> scratch;
    const auto open = [&](scan::NodeId id) {
        enter(id);
        const scan::Node n = tree.node(id);
        // An item the scan left out is a leaf, a folder too: nothing below it was read.
        if (!n.is_dir() || n.excluded()) return;
        const auto kids = in_size_order(tree, id, scratch);
        // The children are copied into the frame because `scratch` is reused by the next open.
        stack.push_back({id, {kids.begin(), kids.end()}, 0});
    };
    // Item 0 is the scanned folder. If it is a file or left out, nothing is pushed and no leave()
    // follows.
    open(0);
    while (!stack.empty()) {
        // open() below may push and reallocate, so `f` is not used after it.
        Frame& f = stack.back();
        if (f.next == f.kids.size()) {
            const scan::NodeId done = f.id;
            stack.pop_back();
            leave(done);
            continue;
        }
        // Post-increment before the call, so the frame points at the next child even after the
        // stack grows.
        open(f.kids[f.next++]);
    }
}

// A JSON string of the name's bytes: quote, backslash and control characters escaped, every
// other byte as it is (a name that is not UTF-8 keeps its bytes).
void put_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Rounds toward negative infinity. For example, floor_div(-1500, 1000) is -2, while plain division
// gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// --- Reading -----------------------------------------------------------------------------------

// The JSON reader takes UTF-8 only, while an export's names are bytes. Every byte that is not
// part of a well-formed UTF-8 sequence is handed to it as the code point U+10FF00 + byte (in
// the last private-use plane), and so is every byte of a sequence that is itself in
// U+10FF80..U+10FFFF; names are turned back into their bytes after parsing. Only \u escapes of
// those last 128 code points, which no disk-usage tool writes, would read as raw bytes.
class ByteFilter {
public:
    // Reads the stream in 1 MiB pieces.
    explicit ByteFilter(std::istream& in) : in_(in), buf_(1 << 20, '\0') {}
    int get() {
        if (out_pos_ < out_len_) return static_cast<unsigned char>(out_[out_pos_++]);
        // At end of input, the char_traits eof value ends the iterator.
        if (pos_ == end_ && !refill()) return std::char_traits<char>::eof();
        const auto c = static_cast<unsigned char>(buf_[pos_]);
        if (c < 0x80) {
            ++pos_;
            return c;
        }
        const std::size_t n = sequence_length();
        if (n) {
            out_len_ = 0;
            for (std::size_t i = 0; i < n; ++i) out_[out_len_++] = buf_[pos_++];
        } else {
            ++pos_;
            // The third byte carries bit 6 of the byte and the fourth its low six bits; bit 7 is
            // always set here. For example, 0xE9 becomes F4 8F BF A9, which unfilter turns back
            // into 0xE9.
            out_[0] = '\xF4';
            out_[1] = '\x8F';
            out_[2] = static_cast<char>(0xBE | (c >> 6 & 1));
            out_[3] = static_cast<char>(0x80 | (c & 0x3F));
            out_len_ = 4;
        }
        out_pos_ = 0;
        return static_cast<unsigned char>(out_[out_pos_++]);
    }
    bool bad() const { return in_.bad(); }

private:
    // Keeps at least four bytes ahead in the buffer where the stream has them.
    bool refill() {
        // Moves the unread tail to the front before reading more, so a sequence split across two
        // reads stays whole.
        const std::size_t keep = end_ - pos_;
        std::memmove(buf_.data(), buf_.data() + pos_, keep);
        pos_ = 0;
        end_ = keep;
        // Once a short read has happened the stream is not read again; only the buffered bytes
        // remain.
        if (eof_) return end_ > 0;
        in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
        end_ += static_cast<std::size_t>(in_.gcount());
        // Any short read marks the end, whether end of file or error; bad() tells the two apart
        // afterwards.
        if (!in_) eof_ = true;
        return end_ > 0;
    }
    // The length of the well-formed sequence at pos_ that is passed on as it is; 0 otherwise.
    std::size_t sequence_length() {
        // Refills when fewer than four bytes are ahead, so the continuation checks can see a whole
        // sequence. The refill resets pos_, so `p` is taken after it.
        if (end_ - pos_ < 4 && !eof_) refill();
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        const std::size_t have = end_ - pos_;
        // A continuation byte must be buffered and within [lo, hi]. The narrowed ranges turn away
        // overlong forms, surrogates and code points above U+10FFFF.
        const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            return i < have && p[i] >= lo && p[i] <= hi;
        };
        const unsigned c = p[0];
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) {
            if (!(cont(1, 0x80, 0x8F) && cont(2) && cont(3))) return 0;
            // The code points that stand for raw bytes are themselves passed on byte by byte.
            if (p[1] == 0x8F && p[2] >= 0xBE) return 0;
            return 4;
        }
        return 0;
    }
    std::istream& in_;
    std::string buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    char out_[4];
    std::size_t out_pos_ = 0, out_len_ = 0;
};

// The filter as the iterator pair the JSON reader takes.
class FilterIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    FilterIterator() = default;
    // Reads the first character at construction, so dereferencing a fresh iterator is valid.
    explicit FilterIterator(ByteFilter& f) : f_(&f) { next(); }
    char operator*() const { return static_cast<char>(cur_); }
    FilterIterator& operator++() {
        next();
        return *this;
    }
    // The copy shares the filter: it keeps the old character, but advancing either iterator
    // consumes from the same stream.
    FilterIterator operator++(int) {
        FilterIterator t = *this;
        next();
        return t;
    }
    // Equality compares only the at-end state, so comparing with FilterIterator() tests for end of
    // input.
    bool operator==(const FilterIterator& o) const { return at_end() == o.at_end(); }
    bool operator!=(const FilterIterator& o) const { return !(*this == o); }

private:
    bool at_end() const { return !f_ || cur_ == std::char_traits<char>::eof(); }
    void next() { cur_ = f_->get(); }
    ByteFilter* f_ = nullptr;
    int cur_ = std::char_traits<char>::eof();
};

// A name as parsed back to its bytes.
std::string unfilter(std::string s) {
    if (s.find("\xF4\x8F") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs four bytes in range, with a third byte of BE or BF, which are the bytes ByteFilter
        // writes for a raw byte.
        if (i + 3 < s.size() && s[i] == '\xF4' && s[i + 1] == '\x8F' &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            out.push_back(static_cast<char>(0x80 | ((s[i + 2] & 1) << 6) | (s[i + 3] & 0x3F)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

using Json = nlohmann::json;

// A SAX handler: each callback returns false to stop the parse, and fail() keeps only the first
// error text.
class ExportReader : public nlohmann::json_sax<Json> {
public:
    std::string error;
    std::optional<scan::TreeLoader> loader;
    // Milliseconds since the epoch, taken from the facts' seconds.
    std::int64_t scanned_at = platform::kNoTime;
    std::string root_path;
    // Set only when the outermost array closes, so a truncated document leaves it false.
    bool complete = false;

    bool null() override { return value(Value{}); }
    bool boolean(bool v) override {
        Value x;
        x.kind = Value::Bool;
        x.b = v;
        return value(x);
    }
    // Negative integers get their own kind, so no numeric field accepts them.
    bool number_integer(number_integer_t v) override {
        Value x;
        x.kind = v < 0 ? Value::Negative : Value::Number;
        x.u = static_cast<std::uint64_t>(v);
        return value(x);
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value x;
        x.kind = Value::Number;
        x.u = v;
        return value(x);
    }
    bool number_float(number_float_t v, const string_t&) override {
        Value x;
        x.kind = v < 0 ? Value::Negative : Value::Number;
        // Negatives become 0, values from 1.8e19 up saturate, and the rest truncate. For example,
        // 12.7 is read as 12.
        x.u = v < 0 ? 0 : v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
        return value(x);
    }
    bool string(string_t& v) override {
        Value x;
        x.kind = Value::String;
        // Points at the parser's string, which is valid only during this callback; value() moves
        // the name out at once.
        x.s = &v;
        return value(x);
    }
    bool binary(binary_t&) override { return value(Value{}); }

    // In the outer array only the third element may be an object. In a folder, an object is an
    // item. Anywhere else, or inside a left-out folder, it is skipped with all it holds.
    bool start_object(std::size_t) override {
        if (ctx_.empty()) return fail("It is not an export: it does not begin with an array.");
        Ctx& top = ctx_.back();
        switch (top.kind) {
            case Ctx::Top:
                if (top.index != 2) return fail("It is not an export: its third element must be its facts.");
                ctx_.push_back({Ctx::Meta});
                return true;
            case Ctx::Dir:
                if (top.skipped) return push_skip();
                info_ = Info{};
                {
                    Ctx item{Ctx::Item};
                    // The first object in a folder's array is the folder's own facts; later ones
                    // are its files.
                    item.for_dir = top.info_pending;
                    ctx_.push_back(item);  // (top is not used past here: the push may move it)
                }
                return true;
            default: return push_skip();
        }
    }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override {
        // Copied before the pop, since the pop destroys the element.
        const Ctx done = ctx_.back();
        ctx_.pop_back();
        if (done.kind == Ctx::Meta) {
            // After the facts object the outer array expects the folder, its element index 3.
            ++ctx_.back().index;
        } else if (done.kind == Ctx::Item) {
            // An item's facts are acted on only once its object has closed and every field has
            // been read.
            return done.for_dir ? folder_info() : file_info();
        }
        return true;
    }
    bool start_array(std::size_t) override {
        // The first array opens the document.
        if (ctx_.empty()) {
            ctx_.push_back({Ctx::Top});
            return true;
        }
        Ctx& top = ctx_.back();
        switch (top.kind) {
            case Ctx::Top:
                // Only the fourth element may be an array; a second folder or a misplaced one
                // stops the parse.
                if (top.index != 3) return fail("It is not an export: its fourth element must be the scanned folder.");
                ctx_.push_back({Ctx::Dir});
                ctx_.back().info_pending = true;
                return true;
            case Ctx::Dir:
                // A nested array before the folder's facts object is damage.
                if (top.info_pending) return fail("It is damaged: a folder does not begin with its own facts.");
                if (top.skipped) return push_skip();
                {
                    Ctx dir{Ctx::Dir};
                    dir.info_pending = true;
                    // A child folder starts with its parent's device, for items that give none.
                    dir.dev = top.dev;
                    ctx_.push_back(dir);  // (top is not used past here: the push may move it)
                }
                return true;
            default: return push_skip();
        }
    }
    bool end_array() override {
        const Ctx done = ctx_.back();
        ctx_.pop_back();
        if (done.kind == Ctx::Dir) {
            // An empty array, with no facts object at all, is damage too.
            if (done.info_pending) return fail("It is damaged: a folder does not begin with its own facts.");
            // Only opened folders are closed, so the loader's opens and closes stay paired when
            // left-out folders are skipped.
            if (done.opened) loader->close_folder();
            // Closing the scanned folder moves the outer index to 4, after which any further value
            // or array stops the parse.
            if (ctx_.back().kind == Ctx::Top) ++ctx_.back().index;
        } else if (done.kind == Ctx::Top) {
            complete = true;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (error.empty()) {
            std::string what = e.what();
            // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part
            // after the last ": "
            if (const auto cut = what.rfind(": "); cut != std::string::npos) what = what.substr(cut + 2);
            // The message keeps the parser's text after its last ": " and adds the byte position.
            error = fmt::format("It is not a complete export: {} (at byte {}).", what, position);
        }
        return false;
    }

private:
    struct Value {
        enum Kind { Null, Bool, Number, Negative, String } kind = Null;
        bool b = false;
        std::uint64_t u = 0;
        std::string* s = nullptr;
    };
    struct Ctx {
        enum Kind { Top, Meta, Dir, Item, Skip } kind;
        std::uint32_t index = 0;   // Top: elements seen
        bool info_pending = false; // Dir: its facts not yet read
        bool opened = false;       // Dir: opened in the loader
        bool skipped = false;      // Dir: excluded, with everything in it
        bool for_dir = false;      // Item: a folder's own facts
        std::uint64_t dev = 0;     // Dir: the device its items are on unless they say otherwise
    };
    struct Info {
        std::string name;
        std::uint64_t asize = 0, dsize = 0, dev = 0, ino = 0, nlink = 0, mtime = 0, mode = 0;
        bool has_name = false, has_dev = false, has_mtime = false, has_mode = false, hlnkc = false,
             read_error = false, excluded = false;
    };

    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    bool push_skip() {
        ctx_.push_back({Ctx::Skip});
        return true;
    }

    // In the outer array, element 0 must be the number 1 and element 1 may be any scalar. A scalar
    // at index 2 or later stops the parse.
    bool value(const Value& v) {
        if (ctx_.empty()) return fail("It is not an export: it does not begin with an array.");
        Ctx& top = ctx_.back();
        if (top.kind == Ctx::Top) {
            if (top.index == 0 && (v.kind != Value::Number || v.u != 1))
                return fail("It is not an export this version can read: its major version is not 1.");
            if (top.index >= 2) return fail("It is not an export: its facts and folder are not where they belong.");
            ++top.index;
            return true;
        }
        if (top.kind == Ctx::Meta) {
            // Seconds below 2^50 are converted, so the multiplication by 1000 stays under 2^60 and
            // cannot overflow; larger values are ignored.
            if (key_ == "timestamp" && v.kind == Value::Number && v.u < (std::uint64_t{1} << 50))
                scanned_at = static_cast<std::int64_t>(v.u) * 1000;
            return true;
        }
        // A bare value directly in a folder's array is damage.
        if (top.kind == Ctx::Dir) return fail("It is damaged: a folder holds a value that is no item.");
        // Values inside skipped objects and arrays are ignored.
        if (top.kind != Ctx::Item) return true;
        Info& i = info_;
        const bool num = v.kind == Value::Number;
        if (key_ == "name" && v.kind == Value::String) {
            i.name = unfilter(std::move(*v.s));
            i.has_name = true;
        } else if (key_ == "asize" && num) {
            i.asize = v.u;
        } else if (key_ == "dsize" && num) {
            i.dsize = v.u;
        } else if (key_ == "dev" && num) {
            i.dev = v.u;
            i.has_dev = true;
        } else if (key_ == "ino" && num) {
            i.ino = v.u;
        } else if (key_ == "nlink" && num) {
            i.nlink = v.u;
        } else if (key_ == "hlnkc") {
            // Only a boolean true counts; any other value clears the mark.
            i.hlnkc = v.kind == Value::Bool && v.b;
        } else if (key_ == "read_error") {
            i.read_error = v.kind == Value::Bool && v.b;
        } else if (key_ == "excluded") {
            // A reason ("pattern", "otherfs", "kernfs", "frmlink"), or true in older exports.
            i.excluded = v.kind == Value::String || (v.kind == Value::Bool && v.b);
        } else if (key_ == "mtime" && num) {
            i.mtime = v.u;
            i.has_mtime = true;
        } else if (key_ == "mode" && num) {
            i.mode = v.u;
            i.has_mode = true;
        }
        return true;
    }

    // The first folder read becomes the scanned one: the loader is built from its full name and
    // opened under its display name. Later folders are opened under their own names.
    bool folder_info() {
        Ctx& dir = ctx_.back();
        const Info& i = info_;
        if (!i.has_name) return fail("It is damaged: a folder has no name.");
        dir.info_pending = false;
        if (i.has_dev) dir.dev = i.dev;
        // A left-out folder is never opened, and everything inside it is parsed as skipped.
        if (i.excluded) {
            dir.skipped = true;
            return true;
        }
        if (!loader) {
            root_path = i.name;
            loader.emplace(i.name);
            loader->open_folder(platform::name_for_display(i.name), i.dsize, i.read_error);
        } else {
            loader->open_folder(i.name, i.dsize, i.read_error);
        }
        dir.opened = true;
        return true;
    }

    bool file_info() {
        const Info& i = info_;
        if (!i.has_name) return fail("It is damaged: an item has no name.");
        // A file before any folder has nothing to hold it.
        if (!loader) return fail("It is not an export: it does not begin with its scanned folder.");
        constexpr std::uint64_t kTypeMask = 0170000, kLink = 0120000, kDir = 0040000;
        // Left-out items and symbolic links, told by the POSIX file-type bits of `mode`, are
        // dropped without an error.
        if (i.excluded || (i.has_mode && (i.mode & kTypeMask) == kLink)) return true;
        const std::int64_t modified =
            i.has_mtime && i.mtime < (std::uint64_t{1} << 50) ? static_cast<std::int64_t>(i.mtime) * 1000 : platform::kNoTime;
        // An object whose mode says folder is opened and closed at once, giving an empty folder.
        if (i.has_mode && (i.mode & kTypeMask) == kDir) {
            // A folder written without its contents: an empty one.
            loader->open_folder(i.name, i.dsize, i.read_error);
            loader->close_folder();
            return true;
        }
        // A file counts as linked when it is marked so or has more than one name. Its link key is
        // the device (its own or its folder's) and the inode, together with its dsize.
        const bool linked = i.hlnkc || i.nlink > 1;
        const scan::WalkLink link{i.has_dev ? i.dev : ctx_.back().dev, i.ino, i.dsize};
        loader->add_file(i.name, i.asize, i.dsize, modified, linked ? &link : nullptr);
        return true;
    }

    std::vector<Ctx> ctx_;
    std::string key_;
    Info info_;
};

}  // namespace

// Flooring to days keeps times before the epoch on the right day. For example, -1 ms gives
// 1969-12-31T23:59:59.999Z.
std::string iso_time(std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{ms}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Counts each linked file's live names across the whole arena first, because the count is written
// with each of its names.
std::expected<void, std::string> write_export_json(std::ostream& out, const scan::ScanTree& tree, const SnapshotInfo& info) {
    // How many names each file with several names has here.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::uint32_t>> names_of;
    for (scan::NodeId id = 0; id < tree.arena_size(); ++id)
        if (const auto l = tree.link_of(id))
            if (tree.is_live(id)) names_of[l->volume][l->file] += 1;

    Sink sink(out);
    std::string& b = sink.buf();
    // An unknown time is written as 0, and whole seconds are floored and clamped at 0.
    const std::int64_t stamp = info.scanned_at == platform::kNoTime ? 0 : floor_div(info.scanned_at, 1000);
    // The header: major 1, minor 2 and the facts, followed by a comma before the scanned folder.
    fmt::format_to(std::back_inserter(b), "[1,2,{{\"progname\":\"quendrile\",\"progver\":\"{}\",\"timestamp\":{}}},\n", QD_VERSION,
                   std::max<std::int64_t>(stamp, 0));
    // Each folder pushes the device it was written under. Items compare against the top entry and
    // write `dev` only when theirs differs.
    std::vector<std::uint64_t> devs;  // the device of each open folder
    bool first = true;
    walk_in_order(
        tree,
        [&](scan::NodeId id) {
            const scan::Node n = tree.node(id);
            // The comma goes before every item after the first, including a folder's first child
            // after its facts object.
            if (!first) b += ",\n";
            first = false;
            const std::uint64_t dev = devs.empty() ? tree.root_identity().volume : devs.back();
            // A left-out item becomes one object and no device is pushed, matching walk_in_order,
            // which gives it no leave().
            if (n.excluded()) {
                // The format's own mark for an item a pattern left out; also for a file system
                // not crossed, which the format tells apart only on its own scans.
                b += "{\"name\":";
                put_json_string(b, tree.disk_name(id));
                b += ",\"excluded\":\"pattern\"}";
                sink.maybe_flush();
                return;
            }
            if (n.is_dir()) {
                // A folder's own dsize is its allocated space minus its children's, floored at 0.
                // For example, 12288 with 8192 below gives 4096.
                std::uint64_t below = 0;
                bool child_error = false;
                for (const scan::NodeId k : tree.children(id)) {
                    const scan::Node c = tree.node(k);
                    below = scan::saturating_add(below, c.allocated);
                    child_error = child_error || c.error();
                }
                b += "[{\"name\":";
                put_json_string(b, id == 0 ? std::string_view(tree.root_path()) : tree.disk_name(id));
                fmt::format_to(std::back_inserter(b), ",\"asize\":0,\"dsize\":{}", n.allocated > below ? n.allocated - below : 0);
                // The device is written once, on the scanned folder, and only when the tree knows
                // its identity.
                if (id == 0 && tree.root_identity().known) fmt::format_to(std::back_inserter(b), ",\"dev\":{}", dev);
                // The folder that could not be read carries the mark; the tool marks those above.
                if (n.error() && !child_error) b += ",\"read_error\":true";
                // The array stays open, and leave() closes it after the last child.
                b += '}';  // its children follow, a comma before each
                devs.push_back(dev);
                return;
            }
            b += "{\"name\":";
            put_json_string(b, tree.disk_name(id));
            if (const auto l = tree.link_of(id)) {
                // A linked file's dsize comes from its link record, and nlink is its count of live
                // names here.
                fmt::format_to(std::back_inserter(b), ",\"asize\":{},\"dsize\":{}", n.size, l->allocated);
                if (l->volume != dev) fmt::format_to(std::back_inserter(b), ",\"dev\":{}", l->volume);
                fmt::format_to(std::back_inserter(b), ",\"ino\":{},\"hlnkc\":true,\"nlink\":{}", l->file,
                               names_of[l->volume][l->file]);
            } else {
                fmt::format_to(std::back_inserter(b), ",\"asize\":{},\"dsize\":{}", n.size, n.allocated);
            }
            if (n.modified != platform::kNoTime)
                fmt::format_to(std::back_inserter(b), ",\"mtime\":{}", std::max<std::int64_t>(0, floor_div(n.modified, 1000)));
            b += '}';
            sink.maybe_flush();
        },
        [&](scan::NodeId) {
            // Closes the folder's array and drops its device.
            b += ']';
            devs.pop_back();
            sink.maybe_flush();
        });
    // Closes the outer array.
    b += "]\n";
    if (!sink.finish()) return std::unexpected(std::string("the file could not be written"));
    return {};
}

// A stream error is reported before any parse error, since a failed read also looks like a
// truncated document to the parser.
std::expected<Snapshot, std::string> read_export_json(std::istream& in) {
    ByteFilter filter(in);
    ExportReader reader;
    const bool ok = Json::sax_parse(FilterIterator(filter), FilterIterator(), &reader);
    if (filter.bad()) return std::unexpected(std::string("It could not be read."));
    if (!ok || !reader.complete) {
        if (!reader.error.empty()) return std::unexpected(reader.error);
        return std::unexpected(std::string("It is not a complete export."));
    }
    // A document can close properly without ever holding the scanned folder's facts.
    if (!reader.loader) return std::unexpected(std::string("It is not an export: it holds no scanned folder."));
    // The loader may refuse the whole tree; its reason is passed on inside the message.
    auto tree = reader.loader->finish();
    if (!tree) return std::unexpected(fmt::format("It is damaged: {}.", tree.error()));
    Snapshot s{SnapshotInfo{}, std::move(*tree)};
    s.info.root_path = reader.root_path;
    s.info.scanned_at = reader.scanned_at;
    // The item count is the tree's arena size.
    s.info.items = s.tree.arena_size();
    return s;
}

// Writes one CRLF-ended row per item read, in the walk's pre-order, so every folder comes before
// its contents.
std::expected<void, std::string> write_csv(std::ostream& out, const scan::ScanTree& tree) {
    Sink sink(out);
    std::string& b = sink.buf();
    b += "path,size,on disk,files,folders,modified\r\n";
    // Each open folder pushes its full path length; a child cuts the shared path back to that
    // length and appends its own name.
    std::vector<std::size_t> lengths;  // the path's length at each open folder
    std::string path;
    // A field holding a comma, quote, CR or LF is quoted, with each quote doubled: a"b becomes
    // "a""b".
    const auto field = [&b](std::string_view s) {
        if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
            b += s;
            return;
        }
        b += '"';
        for (const char c : s) {
            if (c == '"') b += '"';
            b += c;
        }
        b += '"';
    };
    walk_in_order(
        tree,
        [&](scan::NodeId id) {
            const scan::Node n = tree.node(id);
            // A left-out item gets no row and pushes no length, matching walk_in_order, which
            // gives it no leave().
            if (n.excluded()) return;  // a row per item read; what was left out was not
            if (id == 0) {
                path = tree.root_path();
            } else {
                path.resize(lengths.back());
                platform::path::append(path, tree.disk_name(id));
            }
            field(path);
            // A file counts itself as one file and no folders.
            fmt::format_to(std::back_inserter(b), ",{},{},{},{},", n.size, n.allocated, n.is_dir() ? n.files : 1,
                           n.is_dir() ? n.dirs : 0);
            // An unknown time leaves the last column empty.
            if (n.modified != platform::kNoTime) b += iso_time(n.modified);
            b += "\r\n";
            if (n.is_dir()) lengths.push_back(path.size());
            sink.maybe_flush();
        },
        [&](scan::NodeId) { lengths.pop_back(); });
    if (!sink.finish()) return std::unexpected(std::string("the file could not be written"));
    return {};
}

}  // namespace qd::history
