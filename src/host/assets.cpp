/*
 * Turns a request path into a table key, picks the served media type by extension, and
 * decompresses one brotli entry. AssetStore::find chains the three, so a host gets either a whole
 * decoded body or nothing.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace qd::host {

std::optional<std::string> normalize_asset_path(std::string_view request_path) {
    std::string_view p = request_path;
    // Cut at the first '?' or '#', so "/app.js?v=3#top" looks up "/app.js".
    if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
    if (p.empty() || p == "/") return std::string("/index.html");
    if (p.front() != '/') return std::nullopt;
    // Any ".." is refused, even inside a name like "/a..b.js", as are empty segments, backslashes
    // and NULs.
    if (p.find("..") != std::string_view::npos || p.find("//") != std::string_view::npos ||
        p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(p);
}

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Matched by suffix in table order; a path with no listed extension falls to the generic
    // binary type.
    for (const auto& t : kTypes)
        if (path.ends_with(t.ext)) return t.type;
    return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t size) {
    std::string out(size, '\0');
    std::size_t decoded = size;
    // A zero-length result still needs a valid output pointer.
    unsigned char scratch = 0;
    auto* dst = size ? reinterpret_cast<unsigned char*>(out.data()) : &scratch;
    if (BrotliDecoderDecompress(data.size(), data.data(), &decoded, dst) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected(std::string("corrupt compressed asset"));
    // Decoding to fewer bytes than the table records still fails, so a mismatched entry never
    // serves a short body.
    if (decoded != size) return std::unexpected(std::string("compressed asset has the wrong length"));
    return out;
}

std::optional<Asset> AssetStore::find(std::string_view request_path) const {
    auto key = normalize_asset_path(request_path);
    if (!key) return std::nullopt;
    auto it = std::ranges::find(table_, std::string_view(*key), &EmbeddedAsset::path);
    if (it == table_.end()) return std::nullopt;
    auto body = brotli_decompress({it->data, it->compressed_size}, it->size);
    // A decode failure looks the same to the caller as a missing entry.
    if (!body) return std::nullopt;
    return Asset{content_type_for(it->path), std::move(*body)};
}

}  // namespace qd::host
