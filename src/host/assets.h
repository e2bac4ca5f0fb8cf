#pragma once
// The page assets stored inside the program. The build compresses ui/dist/* with brotli into a
// generated table; hosts look an asset up by its request path and get it decompressed, because
// the desktop web view cannot decode `Content-Encoding: br` itself. Nothing is read from disk.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qd::host {

// The page's content policy, less its connect-src, which each host fills with its own IPC
// endpoints.
inline constexpr std::string_view kPageCspBase =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// One compressed entry of the table the build generates.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;  // decompressed length
};

struct Asset {
    std::string_view content_type;
    std::string body;
};

// The request path as a table key: query and fragment dropped, "/" → "/index.html". Gives
// nothing for paths that could name something outside the table ("..", "//", "\", NUL).
std::optional<std::string> normalize_asset_path(std::string_view request_path);

// The media type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream whose decompressed length is known.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t size);

// Lookups over a table of embedded assets. Cheap to copy; any thread.
class AssetStore {
public:
    AssetStore() = default;
    explicit AssetStore(std::span<const EmbeddedAsset> table) : table_(table) {}

    // The decompressed asset for a request path, or nothing (the host answers 404).
    std::optional<Asset> find(std::string_view request_path) const;

private:
    std::span<const EmbeddedAsset> table_;
};

// The program's own page, generated from ui/dist at build time (target qd_page_assets).
std::span<const EmbeddedAsset> embedded_page_assets();

}  // namespace qd::host
