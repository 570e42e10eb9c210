// Turning the per-user system proxy off in the registry, and WinINet reading the change.
#include "quorvane/platform/internet_settings.h"
#include "quorvane/platform/system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using quorvane::platform::host_system_proxy;

namespace {

const wchar_t* const kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The fixture saves and restores exactly these values; a test that changes another one must add it
// here, or the user's setting is lost.
const wchar_t* const kValues[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};

// The registry type is kept beside the raw bytes, so that a value can be put back exactly as it
// was.
struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<Value> read_value(const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first call only asks for the size. RRF_NOEXPAND leaves environment variables in a text
  // unexpanded, so the saved bytes are those the user had. Any error, not just a missing value,
  // reads as nothing.
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Value value{type, std::vector<BYTE>(size)};
  RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, value.data.data(), &size);
  // The first size may be larger than what the second call delivers, so the surplus is cut off.
  value.data.resize(size);
  return value;
}

void write_value(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  // A failed assertion leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, data, size), ERROR_SUCCESS);
}

void write_text(const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and includes the closing zero: "<local>" has 7 characters and is written
  // as 16 bytes.
  write_value(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// WinINet's own view of the proxy: its access type, and the proxy when there is one.
std::pair<DWORD, std::string> wininet_proxy() {
  DWORD size = 0;
  // Expected to fail for want of a buffer; it is called for the size it leaves in `size`.
  InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
  std::vector<BYTE> buffer(size);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, buffer.data(), &size)) return {0, "query failed"};
  auto* info = reinterpret_cast<INTERNET_PROXY_INFO*>(buffer.data());
  std::string proxy;
  for (auto* c = info->lpszProxy; c && *c; ++c) proxy += static_cast<char>(*c);
  return {info->dwAccessType, proxy};
}

// WinINet keeps the settings it has read in memory. The first option tells it that the registry
// changed, the second makes it read the values again; without them the queries could return the
// old proxy.
void refresh_wininet() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// The user's own values are put back afterwards, whatever the test did to them.
class WindowsSystemProxy : public ::testing::Test {
 protected:
  // Runs before the test body, so what is saved is the user's state and not a test's.
  WindowsSystemProxy() {
    for (const wchar_t* name : kValues) saved_.emplace_back(name, read_value(name));
  }
  ~WindowsSystemProxy() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, value->type, value->data.data(), static_cast<DWORD>(value->data.size()));
      } else {
        // A value the user did not have is deleted, or one that a test created would stay behind.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
      }
    }
    // Comes after the loop, so that WinINet reads the restored values and not the test's.
    refresh_wininet();
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<Value>>> saved_;
};

const std::vector<quorvane::platform::ProxyAddress> kOurs{{"127.0.0.1", 7890}};

void set_proxy(const std::wstring& server, const std::wstring& script) {
  DWORD enabled = 1;
  write_value(L"ProxyEnable", REG_DWORD, &enabled, sizeof enabled);
  write_text(L"ProxyServer", server);
  write_text(L"ProxyOverride", L"<local>");
  write_text(L"AutoConfigURL", script);
  refresh_wininet();
}

TEST_F(WindowsSystemProxy, TurnsOurProxyOffAndWinInetFollows) {
  set_proxy(L"127.0.0.1:7890", L"http://127.0.0.1:7890/proxy.pac");
  // Confirms that the proxy was in force first; otherwise the direct access at the end would prove
  // nothing.
  EXPECT_EQ(wininet_proxy(), std::make_pair(DWORD{INTERNET_OPEN_TYPE_PROXY}, std::string("127.0.0.1:7890")));

  auto proxy = host_system_proxy();
  EXPECT_TRUE(proxy->disable_if_ours(kOurs));
  // No refresh_wininet() follows, so the last check passes only if this call made WinINet read the
  // registry again.
  proxy->announce_change();

  auto enable = read_value(L"ProxyEnable");
  ASSERT_TRUE(enable.has_value());
  EXPECT_EQ(enable->type, static_cast<DWORD>(REG_DWORD));
  // The switch stays as a DWORD of four zero bytes, while the other three values are removed.
  EXPECT_EQ(enable->data, std::vector<BYTE>(4, 0));
  for (const wchar_t* gone : {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"}) EXPECT_FALSE(read_value(gone)) << gone;
  EXPECT_EQ(wininet_proxy().first, static_cast<DWORD>(INTERNET_OPEN_TYPE_DIRECT));
}

TEST_F(WindowsSystemProxy, TheUsersOwnProxyStays) {
  // Neither the server entries nor the script's host match the one address in kOurs, so nothing
  // may be touched.
  set_proxy(L"http=10.0.0.8:3128;https=10.0.0.8:3128", L"http://wpad.example/proxy.pac");
  auto proxy = host_system_proxy();
  EXPECT_FALSE(proxy->disable_if_ours(kOurs));
  auto enable = read_value(L"ProxyEnable");
  ASSERT_TRUE(enable.has_value());
  // The DWORD 1 as stored, lowest byte first.
  EXPECT_EQ(enable->data, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_TRUE(read_value(L"ProxyServer"));
  EXPECT_TRUE(read_value(L"AutoConfigURL"));
}

TEST_F(WindowsSystemProxy, TheAddressesAreReadFromTheSettings) {
  set_proxy(L"http=127.0.0.1:10808;https=127.0.0.1:10809", L"http://127.0.0.1:10810/proxy.pac");
  // The vectors compare in order: the server entries as written, then the address from the
  // script's URL.
  EXPECT_EQ(host_system_proxy()->addresses(), (std::vector<quorvane::platform::ProxyAddress>{
                                                   {"127.0.0.1", 10808}, {"127.0.0.1", 10809}, {"127.0.0.1", 10810}}));
  auto enable = read_value(L"ProxyEnable");
  ASSERT_TRUE(enable.has_value());
  EXPECT_EQ(enable->data, (std::vector<BYTE>{1, 0, 0, 0})) << "reading changes nothing";
}

TEST_F(WindowsSystemProxy, ValuesThatAreMissingArePassedOver) {
  // The results are ignored, since a value that is already missing is just what the test wants.
  for (const wchar_t* name : kValues) RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
  auto proxy = host_system_proxy();
  EXPECT_TRUE(proxy->addresses().empty());
  EXPECT_FALSE(proxy->disable_if_ours(kOurs));
  EXPECT_NO_THROW(proxy->announce_change());
  EXPECT_FALSE(read_value(L"ProxyServer"));
}

}  // namespace
