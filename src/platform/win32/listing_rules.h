#pragma once
// How a listing record counts, from its attributes and reparse tag alone. Pure, so every row
// of the rule is testable without the file systems that make such records.
//
// Internal to src/platform/win32.

#include <windows.h>

#include "platform/fs.h"

namespace qd::platform::win32 {

// Reparse tags with this bit are name surrogates: symbolic links, junctions, mount points.
inline constexpr unsigned long kNameSurrogate = 0x20000000UL;

// A name-surrogate reparse point (file or folder) is skipped: never listed, counted or followed.
// A folder is walked, also when it is a reparse point of another kind. Everything else is a
// file with its logical size, cloud placeholders and other non-surrogate reparse files included.
constexpr EntryKind classify(unsigned long attributes, unsigned long reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag & kNameSurrogate)) return EntryKind::Skip;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    return EntryKind::File;
}

}  // namespace qd::platform::win32
