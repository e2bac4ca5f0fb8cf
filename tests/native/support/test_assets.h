#pragma once
// A tiny page compressed at run time, for host tests that must not depend on ui/dist.

#include <string>
#include <vector>

#include "host/assets.h"

namespace qd::test {

class TestAssets {
public:
    // path → content; compressed with brotli like the build does.
    explicit TestAssets(std::vector<std::pair<std::string, std::string>> files);
    qd::host::AssetStore store() const { return qd::host::AssetStore(table_); }

private:
    std::vector<std::string> paths_;
    std::vector<std::vector<unsigned char>> data_;
    std::vector<qd::host::EmbeddedAsset> table_;
};

std::string brotli_compress(const std::string& text);

}  // namespace qd::test
