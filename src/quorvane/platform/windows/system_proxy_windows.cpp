/*
 * Reads and changes the current user's Internet Settings values in the registry and tells WinINet
 * about changes. Reading and disabling each open the key afresh, with only the access rights named
 * there, and pass it on as a RegistryValues object that closes it at scope end. Changing values
 * does not notify WinINet here: announce_change is a separate call and belongs after the change.
 * Failures surface as std::system_error.
 */
#include "quorvane/platform/system_proxy.h"

#include "quorvane/platform/internet_settings.h"
#include "quorvane/platform/windows/wide_text.h"

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorvane::platform {

namespace {

// Registry functions return their error code instead of setting the last error, so the status has
// to be passed in.
std::system_error registry_error(LSTATUS status, const std::string& what) {
  return std::system_error(static_cast<int>(status), std::system_category(), what);
}

// Owns the key it is given and closes it once; copying is deleted because two owners would close
// the same key twice.
class OpenKey : public RegistryValues {
 public:
  explicit OpenKey(HKEY key) : key_(key) {}
  ~OpenKey() override { RegCloseKey(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  std::optional<std::string> read_text(std::string_view name) override {
    const std::wstring value_name = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer, this call only reports the type and the size in bytes.
    LSTATUS status = RegQueryValueExW(key_, value_name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) throw registry_error(status, "Cannot read " + std::string(name));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // Room for a terminating NUL that the stored data may lack.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    // Leaves the last character out of the offered space, so it stays NUL. For 10 stored bytes,
    // data holds 7 characters and capacity is 12 bytes.
    DWORD capacity = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    status = RegQueryValueExW(key_, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &capacity);
    // The value may vanish or change type between the two calls, so both checks are repeated. One
    // that outgrew the buffer ends in the throw below.
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) throw registry_error(status, "Cannot read " + std::string(name));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    return narrow(data.c_str());
  }

  void set_dword(std::string_view name, std::uint32_t data) override {
    DWORD value = data;
    LSTATUS status = RegSetValueExW(key_, widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof(value));
    if (status != ERROR_SUCCESS) throw registry_error(status, "Cannot set " + std::string(name));
  }

  bool delete_value(std::string_view name) override {
    LSTATUS status = RegDeleteValueW(key_, widen(name).c_str());
    // An absent value is an ordinary answer, not a failure.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) throw registry_error(status, "Cannot delete " + std::string(name));
    return true;
  }

 private:
  HKEY key_;
};

// The per-user Internet Settings in the registry, and WinINet told to reload them.
class InternetSettingsProxy : public SystemProxy {
 public:
  std::vector<ProxyAddress> addresses() override {
    OpenKey values(open_key(KEY_QUERY_VALUE));
    return proxy_value_addresses(values);
  }

  bool disable_if_ours(const std::vector<ProxyAddress>& ours) override {
    OpenKey values(open_key(KEY_QUERY_VALUE | KEY_SET_VALUE));
    return turn_off_own_proxy_values(values, ours);
  }

  void announce_change() override {
    HMODULE wininet = LoadLibraryW(L"Wininet");
    if (!wininet) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot load Wininet");
    auto set_option = reinterpret_cast<decltype(&InternetSetOptionW)>(
        reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
    if (!set_option) {
      // Saved first, because FreeLibrary may overwrite the last error.
      DWORD error = GetLastError();
      FreeLibrary(wininet);
      throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot find InternetSetOptionW");
    }
    // Their answers are not looked at: the settings are written either way.
    set_option(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    set_option(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    FreeLibrary(wininet);
  }

 private:
  // Closed by the OpenKey that takes it, on every way out.
  static HKEY open_key(REGSAM access) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, widen(kInternetSettingsKey).c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) throw registry_error(status, "Cannot open the Internet Settings key");
    return key;
  }
};

}  // namespace

std::shared_ptr<SystemProxy> host_system_proxy() { return std::make_shared<InternetSettingsProxy>(); }

}  // namespace quorvane::platform
