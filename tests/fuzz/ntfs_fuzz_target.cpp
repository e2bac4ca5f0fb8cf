// Fuzz entry of the file-table reader: any bytes as a volume. Built with libFuzzer where the
// compiler has it; with g++ the volume damage test drives it from a bounded mutation loop.

#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/ntfs/volume_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qd::scan::ntfs::MemorySource source(std::as_bytes(std::span(data, size)));
    qd::scan::Progress progress;
    auto tree = qd::scan::ntfs::scan_source(source, "/volume", progress);
    if (tree) {
        // Every node of whatever came back must be readable.
        for (qd::scan::NodeId id = 0; id < tree->arena_size(); ++id) (void)tree->node_record(id);
    }
    return 0;
}
