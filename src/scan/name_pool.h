#pragma once
// Item names stored once, in large chunks, addressed by a packed 64-bit reference.
//
// A name whose bytes are not valid UTF-8 is stored as its display form (invalid sequences as
// U+FFFD) followed by its on-disk bytes, and its reference carries the `raw` mark, so the tree
// shows the display form and still finds the item on disk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qd::scan {

struct NameRef {
    std::uint64_t bits = 0;

    static constexpr unsigned kOffsetBits = 20, kLenBits = 23;
    static constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << kOffsetBits;
    static constexpr std::uint64_t kMaxLen = (std::uint64_t{1} << kLenBits) - 1;

    static NameRef make(std::uint64_t chunk, std::uint64_t offset, std::uint64_t len, bool raw) {
        return NameRef{(chunk << (kOffsetBits + kLenBits + 1)) | (offset << (kLenBits + 1)) |
                       (len << 1) | (raw ? 1u : 0u)};
    }
    std::uint64_t chunk() const { return bits >> (kOffsetBits + kLenBits + 1); }
    std::uint64_t offset() const { return (bits >> (kLenBits + 1)) & (kMaxChunk - 1); }
    std::uint64_t len() const { return (bits >> 1) & kMaxLen; }
    bool raw() const { return bits & 1; }
};

class NamePool {
public:
    NamePool();
    NamePool(NamePool&&) noexcept;
    NamePool& operator=(NamePool&&) noexcept;

    // The display form (valid UTF-8).
    std::string_view view(NameRef r) const {
        return {chunks_[r.chunk()].get() + r.offset(), r.len()};
    }
    // The bytes the file system knows the item by, NUL-terminated.
    const char* on_disk(NameRef r) const {
        const char* p = chunks_[r.chunk()].get() + r.offset();
        return r.raw() ? p + r.len() + 1 : p;
    }
    std::string_view on_disk_view(NameRef r) const;

    // Appends names for one thread at a time; several writers may share one pool.
    class Writer {
    public:
        explicit Writer(NamePool& pool) : pool_(&pool) {}
        // Stores `bytes` (an on-disk name or a display text); marks it raw when it is not UTF-8.
        // `on_disk`, when given, receives the stored NUL-terminated on-disk bytes.
        NameRef add(std::string_view bytes, const char** on_disk = nullptr);
        // Copies a name from another pool, display and on-disk forms alike.
        NameRef copy(const NamePool& from, NameRef r);

    private:
        char* reserve(std::size_t n, std::uint64_t& chunk, std::uint64_t& offset);
        NamePool* pool_;
        char* cur_ = nullptr;
        std::size_t left_ = 0;
        std::uint64_t chunk_ = 0, used_ = 0;
        std::size_t next_size_ = 1024;
    };

    std::size_t bytes_reserved() const { return reserved_; }

private:
    static constexpr std::size_t kMaxChunks = std::size_t{1}
                                              << (64 - NameRef::kOffsetBits - NameRef::kLenBits - 1);
    std::uint64_t new_chunk(std::size_t size, char*& out);
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::mutex mutex_;  // guards appends to chunks_ while writers run in parallel
    std::size_t reserved_ = 0;
};

}  // namespace qd::scan
