/*
 * Pins the exact JSON text the command layer writes for each record it sends: member names and
 * their order, escaping of names, null for absent optional values, and integers across their full
 * range. Each expected string is compared whole, so any change in member order, spacing or
 * escaping fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/json_writer.h"

namespace qd::commands {
namespace {

// A file whose name holds a quote, a backslash, control bytes, 0x7F and multibyte UTF-8, with
// every optional member set; the values appear in the same order in kFileJson.
scan::NodeRecord file_record() {
    return scan::NodeRecord{7, 3, "a\"b\\c\n\t\x01\x1f\x7f \xC3\xA9\xE2\x82\xAC", false, 12345,
                            1, 0, 1700000000123, false, false, 4096, true};
}

// A root with no parent and no time, and both sizes at the 64-bit maximum, to show they are
// written as exact integers.
scan::NodeRecord root_record() {
    return scan::NodeRecord{0, std::nullopt, "C:\\", true, 18446744073709551615ull, 2, 1,
                            std::nullopt, true, true, 18446744073709551615ull, false};
}

const std::string kFileJson =
    R"({"id":7,"parentId":3,"name":"a\"b\\c\n\t\u0001\u001f)"
    "\x7f \xC3\xA9\xE2\x82\xAC"
    R"(","isDir":false,"size":12345,"files":1,"dirs":0,"modified":1700000000123,"error":false,"hasChildren":false,"allocated":4096,"countedElsewhere":true})";
const std::string kRootJson =
    R"({"id":0,"parentId":null,"name":"C:\\","isDir":true,"size":18446744073709551615,"files":2,"dirs":1,"modified":null,"error":true,"hasChildren":true,"allocated":18446744073709551615,"countedElsewhere":false})";

TEST(Wire, NodeRecordMembersInOrderWithEscaping) {
    EXPECT_EQ(node_record_json(file_record()), kFileJson);
    EXPECT_EQ(node_record_json(root_record()), kRootJson);
    auto r = file_record();
    r.id = 4294967295u;
    r.parent_id = 0;
    r.modified = -1;  // a time just before the epoch stays a number once the engine gave one
    r.name = "bad\xFFname";
    // The invalid 0xFF byte comes out as U+FFFD (EF BF BD), so the written name stays valid UTF-8.
    EXPECT_EQ(node_record_json(r),
              "{\"id\":4294967295,\"parentId\":0,\"name\":\"bad\xEF\xBF\xBDname\",\"isDir\":false,"
              "\"size\":12345,\"files\":1,\"dirs\":0,\"modified\":-1,\"error\":false,"
              "\"hasChildren\":false,\"allocated\":4096,\"countedElsewhere\":true}");
}

TEST(Wire, ComposedRecords) {
    EXPECT_EQ(scan_result_json({18446744073709551615ull, root_record()}),
              "{\"generation\":18446744073709551615,\"root\":" + kRootJson + "}");

    scan::ChildPage page;
    // An empty page still writes every member, with an empty items array and zero remainders.
    EXPECT_EQ(child_page_json(page), R"({"items":[],"moreCount":0,"moreSize":0,"moreAllocated":0})");
    page.items = {root_record(), file_record()};
    page.more_count = 249000;
    page.more_size = 5;
    page.more_allocated = 8192;
    EXPECT_EQ(child_page_json(page), "{\"items\":[" + kRootJson + "," + kFileJson +
                                         "],\"moreCount\":249000,\"moreSize\":5,\"moreAllocated\":8192}");

    // The change comes after the specified members, null when nothing changed.
    EXPECT_EQ(delete_result_json({true, std::nullopt}), R"({"deleted":true,"root":null,"delta":null})");
    // The delta is given as ready JSON text and is placed verbatim, not quoted as a string.
    EXPECT_EQ(delete_result_json({false, root_record(), R"({"generation":1})"}),
              "{\"deleted\":false,\"root\":" + kRootJson + R"(,"delta":{"generation":1}})");

    // With no volume-used value the member is left out entirely rather than written as null.
    EXPECT_EQ(progress_payload_json({3, 1, 99, "/home/\"x\"", 8192, std::nullopt}),
              R"({"files":3,"dirs":1,"bytes":99,"current":"/home/\"x\"","allocated":8192})");
    EXPECT_EQ(progress_payload_json({0, 0, 0, "", 0, 1000}),
              R"({"files":0,"dirs":0,"bytes":0,"current":"","allocated":0,"volumeUsed":1000})");

    EXPECT_EQ(drive_list_json({}), "[]");
    // The third entry has a total of 5 but no free value, and both come out null, so the two
    // numbers are written only together.
    EXPECT_EQ(drive_list_json({{"C:\\", "System", "fixed", 100, 40},
                               {"/media/\xC3\xA9", "", "removable", std::nullopt, std::nullopt},
                               {"/x", "", "other", 5, std::nullopt}}),
              "[{\"root\":\"C:\\\\\",\"label\":\"System\",\"kind\":\"fixed\",\"total\":100,\"free\":40},"
              "{\"root\":\"/media/\xC3\xA9\",\"label\":\"\",\"kind\":\"removable\",\"total\":null,\"free\":null},"
              "{\"root\":\"/x\",\"label\":\"\",\"kind\":\"other\",\"total\":null,\"free\":null}]");

    EXPECT_EQ(app_info_json({"Quendrile", "0.2.0", "(c) \"us\""}),
              R"({"name":"Quendrile","version":"0.2.0","copyright":"(c) \"us\""})");
    // Quotes the text and doubles the backslash.
    EXPECT_EQ(json_string("E:\\Photos"), R"("E:\\Photos")");
}

}  // namespace
}  // namespace qd::commands
