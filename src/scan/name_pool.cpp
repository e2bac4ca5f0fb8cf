/*
 * Stores item names in chunks filled by writers, one thread each. A writer reserves space from its
 * own current chunk and takes the pool's lock only to append a new one. A NameRef packs the chunk
 * index, offset, display length and raw mark, so a name is read back without a lookup. A raw name
 * holds its display bytes, a NUL, its on-disk bytes and a NUL, all in one reserved block.
 */
#include "scan/name_pool.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/process.h"
#include "platform/utf8.h"

namespace qd::scan {

NamePool::NamePool() {
    // The chunk table never moves, so threads may read names while others add chunks.
    chunks_.reserve(kMaxChunks);
}

// The moved-from pool keeps no chunks, so its reserved count goes to 0 with them.
NamePool::NamePool(NamePool&& o) noexcept : chunks_(std::move(o.chunks_)), reserved_(o.reserved_) {
    o.reserved_ = 0;
}

NamePool& NamePool::operator=(NamePool&& o) noexcept {
    chunks_ = std::move(o.chunks_);
    reserved_ = o.reserved_;
    o.reserved_ = 0;
    return *this;
}

std::string_view NamePool::on_disk_view(NameRef r) const {
    // A name that is valid UTF-8 is stored once, so its display form is also its on-disk form.
    if (!r.raw()) return view(r);
    const char* p = on_disk(r);
    return {p, std::strlen(p)};
}

std::uint64_t NamePool::new_chunk(std::size_t size, char*& out) {
    // The block is allocated before locking, so only the append is serialized. The index is taken
    // under the lock, so two writers never get the same one.
    auto block = std::make_unique_for_overwrite<char[]>(size);
    out = block.get();
    std::lock_guard lock(mutex_);
    // The chunk index must fit the bits NameRef leaves for it: 64-20-23-1 = 20 bits, so at most
    // 1<<20 chunks.
    if (chunks_.size() >= kMaxChunks)
        throw std::length_error("too many names in one scan");
    chunks_.push_back(std::move(block));
    reserved_ += size;
    return chunks_.size() - 1;
}

char* NamePool::Writer::reserve(std::size_t n, std::uint64_t& chunk, std::uint64_t& offset) {
    // Every offset must fit NameRef's 20 offset bits. Chunk sizes stop doubling at kMaxChunk, so
    // offsets stay below it.
    if (n > NameRef::kMaxChunk) throw std::length_error("name too long");
    // Whatever is left of the old chunk is abandoned. Sizes run 1024, 2048 and so on up to 1 MiB,
    // or n itself when n is larger.
    if (n > left_) {
        // Chunks grow with use, so a small rescan does not hold a large block.
        std::size_t size = next_size_;
        if (next_size_ < NameRef::kMaxChunk) next_size_ *= 2;
        if (size < n) size = n;
        chunk_ = pool_->new_chunk(size, cur_);
        left_ = size;
        used_ = 0;
    }
    char* p = cur_;
    chunk = chunk_;
    offset = used_;
    cur_ += n;
    left_ -= n;
    used_ += n;
    return p;
}

NameRef NamePool::Writer::add(std::string_view bytes, const char** on_disk) {
    std::uint64_t chunk, offset;
    if (platform::is_valid_utf8(bytes)) {
        if (bytes.size() > NameRef::kMaxLen) throw std::length_error("name too long");
        char* p = reserve(bytes.size() + 1, chunk, offset);
        std::memcpy(p, bytes.data(), bytes.size());
        p[bytes.size()] = 0;
        if (on_disk) *on_disk = p;
        return NameRef::make(chunk, offset, bytes.size(), false);
    }
    const std::string shown = platform::name_for_display(bytes);
    // Only the display length is packed into the reference; the on-disk length is found later by
    // strlen.
    if (shown.size() > NameRef::kMaxLen) throw std::length_error("name too long");
    // For example, a 4-byte display form and 2 on-disk bytes reserve 4+1+2+1 = 8 bytes, with the
    // on-disk bytes at p+5.
    char* p = reserve(shown.size() + bytes.size() + 2, chunk, offset);
    std::memcpy(p, shown.data(), shown.size());
    p[shown.size()] = 0;
    std::memcpy(p + shown.size() + 1, bytes.data(), bytes.size());
    p[shown.size() + 1 + bytes.size()] = 0;
    if (on_disk) *on_disk = p + shown.size() + 1;
    return NameRef::make(chunk, offset, shown.size(), true);
}

NameRef NamePool::Writer::copy(const NamePool& from, NameRef r) {
    // Both forms and both NULs lie in one block, so one memcpy moves them all.
    const std::size_t total =
        r.raw() ? r.len() + 1 + from.on_disk_view(r).size() + 1 : r.len() + 1;
    std::uint64_t chunk, offset;
    char* p = reserve(total, chunk, offset);
    std::memcpy(p, from.chunks_[r.chunk()].get() + r.offset(), total);
    return NameRef::make(chunk, offset, r.len(), r.raw());
}

}  // namespace qd::scan
