#pragma once
// Compact JSON for the records that cross to the page, members in their fixed order. The hot
// records (one per tree item) are written directly rather than through a document object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/tree.h"

namespace qd::commands {

// Appends `text` as a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON whatever a file name held.
void append_json_string(std::string& out, std::string_view text);

void append_node_record(std::string& out, const scan::NodeRecord& r);
void append_child_page(std::string& out, const scan::ChildPage& page);

std::string node_record_json(const scan::NodeRecord& r);
std::string child_page_json(const scan::ChildPage& page);

}  // namespace qd::commands
