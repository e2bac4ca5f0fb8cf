/*
 * Compresses each given file's content with brotli and builds embedded-asset records that an
 * AssetStore reads, so host tests can serve pages without built files. The constructor fills
 * paths_, data_ and table_ first. It then points each record at its path and bytes in a second
 * pass, once every vector has reached its final size.
 */
#include "support/test_assets.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace qd::test {

std::string brotli_compress(const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    if (size == 0) size = 16;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    // BrotliEncoderCompress writes the real output length back into size, so the worst-case buffer
    // is cut down to it.
    out.resize(size);
    return out;
}

TestAssets::TestAssets(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [path, content] : files) {
        paths_.push_back(path);
        std::string c = brotli_compress(content);
        data_.emplace_back(c.begin(), c.end());
        table_.push_back({});
        table_.back().size = content.size();
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        table_[i].path = paths_[i];
        table_[i].data = data_[i].data();
        table_[i].compressed_size = data_[i].size();
    }
}

}  // namespace qd::test
