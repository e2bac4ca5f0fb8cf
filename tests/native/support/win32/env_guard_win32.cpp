/*
 * Sets and unsets environment variables for a test and restores each touched one when the guard is
 * destroyed. remember records a name's value only before its first change, with nullopt for an
 * absent variable. So repeated set or unset calls on one name still restore the value from before
 * the guard first touched it. put writes both the Win32 environment and the C run time's copy,
 * converting WTF-8 to UTF-16.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/wtf8.h"
#include "support/env_guard.h"

// The process environment through the wide calls (the ones the program reads), and the C
// run time's copy kept in step for std::getenv.
namespace qd::test {

namespace {

std::wstring wide(const std::string& s) {
    const std::u16string u = platform::from_wtf8(s);
    return std::wstring(u.begin(), u.end());
}

void put(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring n = wide(name);
    if (value) {
        const std::wstring v = wide(*value);
        SetEnvironmentVariableW(n.c_str(), v.c_str());
        _wputenv_s(n.c_str(), v.c_str());
    } else {
        SetEnvironmentVariableW(n.c_str(), nullptr);
        _wputenv_s(n.c_str(), L"");
    }
}

}  // namespace

void EnvGuard::remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const std::wstring n = wide(name);
    const DWORD need = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (need == 0) {
        saved_[name] = std::nullopt;
        return;
    }
    std::wstring v(need, L'\0');
    // need counts the terminating null; got, returned on success, does not, so the resize drops
    // the null.
    const DWORD got = GetEnvironmentVariableW(n.c_str(), v.data(), need);
    v.resize(got);
    saved_[name] = platform::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(v.data()), v.size()));
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    put(name, value);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    put(name, std::nullopt);
    return *this;
}

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_) put(name, value);
}

}  // namespace qd::test
