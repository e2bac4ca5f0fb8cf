#pragma once
// Names on Windows are sequences of 16-bit units that need not be valid UTF-16 (a lone
// surrogate is a legal file name there). The scan keeps every name as bytes, so a Windows name is
// kept in WTF-8: UTF-8 that may also encode a lone surrogate as its three-byte form. That keeps
// the exact on-disk name for every action, while what is shown passes through the lossy UTF-8
// conversion (a lone surrogate then shows as U+FFFD). Pure code, the same on every platform.

#include <string>
#include <string_view>

namespace qd::platform {

// 16-bit units to WTF-8. Exact: from_wtf8(to_wtf8(u)) == u for every sequence of units.
std::string to_wtf8(std::u16string_view units);

// WTF-8 (so also UTF-8) to 16-bit units. A lone surrogate's three-byte form gives the surrogate
// back; an encoded surrogate pair (never produced by to_wtf8) gives both halves; every other
// invalid byte becomes U+FFFD.
std::u16string from_wtf8(std::string_view bytes);

// Whether `bytes` is WTF-8: valid UTF-8 where the three-byte forms of surrogates are also allowed.
bool is_wtf8(std::string_view bytes) noexcept;

// Text for display: each encoded lone surrogate becomes one U+FFFD, the rest as to_utf8_lossy.
std::string wtf8_for_display(std::string_view bytes);

}  // namespace qd::platform
