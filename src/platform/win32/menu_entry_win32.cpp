// The "Analyze with Quendrile" entry in the current user's registry classes: one verb key for
// folders, one for drives and one for the background of an open folder, each running this program
// with the folder in double quotes. Nothing outside the user's own classes is touched.

#include "platform/win32/menu_entry_win32.h"

#include <array>
#include <vector>

#include "platform/errors.h"
#include "platform/menu_entry.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

// Takes the text between a quote at the very start and the next quote, so "\"C:\Q\q.exe\" \"%1\""
// gives C:\Q\q.exe. A command that does not start with a quote, or has no closing quote, gives
// nothing; "\"\"" gives an empty path.
std::optional<std::string> program_of_command(std::string_view command) {
    if (!command.starts_with('"')) return std::nullopt;
    const std::size_t end = command.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(command.substr(1, end - 1));
}

std::string icon_value(std::string_view exe) { return "\"" + std::string(exe) + "\",0"; }

// Trailing NULs go before the multi-string conversion, so the terminators of a REG_MULTI_SZ do not
// become trailing line feeds: the units a\0b\0\0 give "a\nb".
std::optional<std::u16string> registry_text(DWORD type, std::u16string_view data) {
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
    while (!data.empty() && data.back() == u'\0') data.remove_suffix(1);
    std::u16string out(data);
    if (type == REG_MULTI_SZ)
        for (char16_t& c : out)
            if (c == u'\0') c = u'\n';
    return out;
}

}  // namespace win32_impl

using namespace win32_impl;

namespace {

// Keys below HKEY_CURRENT_USER; the placeholder is what Explorer replaces with the folder.
struct RegistryTarget {
    MenuTarget target;
    std::string_view placeholder;
};

// Each row pairs a MenuTarget (its key, its location under HKEY_CURRENT_USER and a flag) with the
// placeholder written into its command. kTargets copies these targets in the same order so that
// menu_targets can hand out plain MenuTargets.
constexpr std::array<RegistryTarget, 3> kRegistryTargets = {{
    {{"Directory", "Software\\Classes\\Directory\\shell\\Quendrile", false}, "%1"},
    {{"Drive", "Software\\Classes\\Drive\\shell\\Quendrile", false}, "%1"},
    {{"Directory\\Background", "Software\\Classes\\Directory\\Background\\shell\\Quendrile", false}, "%V"},
}};

constexpr std::array<MenuTarget, 3> kTargets = {kRegistryTargets[0].target, kRegistryTargets[1].target,
                                                kRegistryTargets[2].target};

using win32::wide;

// Registry calls return Win32 error codes, so the status maps straight onto a SysError for its
// text.
std::unexpected<std::string> fail(LSTATUS code) { return std::unexpected(error_text(SysError{static_cast<int>(code)})); }

// Closes a key at the end of a scope.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

LSTATUS set_text(HKEY key, const wchar_t* name, std::string_view value) {
    const std::wstring w = wide(value);
    // Stored with its terminating NUL.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

class RegistryMenuStore final : public MenuEntryStore {
public:
    // Reads the command subkey's default value in two calls: one for its size, one for its data.
    // If the value grows between them, the read reports ERROR_MORE_DATA and is tried again, at
    // most four times in all. A missing key, a missing value, a type that is not text or four
    // failed tries all give nothing.
    std::optional<std::string> read_command(const MenuTarget& t) override {
        const std::wstring path = wide(t.location) + L"\\command";
        Key key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS) return std::nullopt;
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD type = 0, bytes = 0;
            if (RegQueryValueExW(key.h, nullptr, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
            std::vector<BYTE> data(bytes + sizeof(wchar_t));
            DWORD got = bytes;
            const LSTATUS rc = RegQueryValueExW(key.h, nullptr, nullptr, &type, data.data(), &got);
            if (rc == ERROR_MORE_DATA) continue;  // changed between the two calls
            if (rc != ERROR_SUCCESS) return std::nullopt;
            // got is in bytes; halving it gives UTF-16 units, and an odd last byte is dropped.
            const std::u16string_view units(reinterpret_cast<const char16_t*>(data.data()), got / sizeof(char16_t));
            auto text = registry_text(type, units);
            if (!text) return std::nullopt;
            return to_wtf8(*text);
        }
        return std::nullopt;
    }

    // The Icon value comes from the program path inside the command, so a command without a
    // leading quoted path is refused before anything is written. The steps run in this order: verb
    // key, caption, Icon, command subkey, command. A failure part way leaves whatever was already
    // written in place.
    std::expected<void, std::string> write_entry(const MenuTarget& t, std::string_view command) override {
        const std::optional<std::string> exe = program_of_command(command);
        if (!exe) return fail(ERROR_INVALID_PARAMETER);
        Key verb;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(t.location).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &verb.h, nullptr);
        if (rc != ERROR_SUCCESS) return fail(rc);
        if ((rc = set_text(verb.h, nullptr, kMenuCaption)) != ERROR_SUCCESS) return fail(rc);
        if ((rc = set_text(verb.h, L"Icon", icon_value(*exe))) != ERROR_SUCCESS) return fail(rc);
        Key cmd;
        rc = RegCreateKeyExW(verb.h, L"command", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &cmd.h,
                             nullptr);
        if (rc != ERROR_SUCCESS) return fail(rc);
        if ((rc = set_text(cmd.h, nullptr, command)) != ERROR_SUCCESS) return fail(rc);
        return {};
    }

    std::expected<void, std::string> remove_entry(const MenuTarget& t) override {
        // Deletes the verb key together with its command subkey. A key that is already absent
        // counts as removed, so removing twice succeeds.
        const LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, wide(t.location).c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return fail(rc);
        return {};
    }
};

// Matches on the key alone. A target missing from the table gives null, and expected_command then
// falls back to %1.
const RegistryTarget* registry_target(const MenuTarget& t) {
    for (const RegistryTarget& r : kRegistryTargets)
        if (r.target.key == t.key) return &r;
    return nullptr;
}

}  // namespace

std::span<const MenuTarget> menu_targets() { return kTargets; }

// For the background target with exe C:\Q\q.exe, this gives "C:\Q\q.exe" "%V".
std::string expected_command(const MenuTarget& t, std::string_view exe) {
    const RegistryTarget* r = registry_target(t);
    const std::string_view placeholder = r ? r->placeholder : std::string_view("%1");
    // No Windows path holds a double quote, so quoting alone keeps the path one argument.
    return "\"" + std::string(exe) + "\" \"" + std::string(placeholder) + "\"";
}

// Only A to Z are folded, so the non-ASCII bytes of a UTF-8 path must match exactly; "c:\q.EXE"
// matches "C:\Q.exe".
bool same_command(std::string_view stored, std::string_view expected) {
    // Windows paths compare without regard to case: ASCII letters alike, everything else exact.
    if (stored.size() != expected.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char a = stored[i], b = expected[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Each call returns a new store owned by the caller. The store keeps no state: every call opens
// its keys afresh.
std::unique_ptr<MenuEntryStore> user_menu_entry_store() { return std::make_unique<RegistryMenuStore>(); }

}  // namespace qd::platform
