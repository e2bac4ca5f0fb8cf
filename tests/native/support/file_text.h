#pragma once
// A file's bytes, read whole ("" when it cannot be opened).

#include <fstream>
#include <sstream>
#include <string>

namespace qd::test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qd::test
