#include "quorvane/platform/system.h"

#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows/win_support.h"
#include "quorvane/util/qt_text.h"

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// Windows language identifiers and their locale names (language "_" region), for the user
// interface languages. Only the language part decides the program's language.
struct LanguageId {
  LANGID id;
  const char* name;
};
constexpr std::array<LanguageId, 46> kLanguageIds{{
    {0x0401, "ar_SA"}, {0x0402, "bg_BG"}, {0x0403, "ca_ES"}, {0x0404, "zh_TW"}, {0x0405, "cs_CZ"},
    {0x0406, "da_DK"}, {0x0407, "de_DE"}, {0x0408, "el_GR"}, {0x0409, "en_US"}, {0x040a, "es_ES"},
    {0x040b, "fi_FI"}, {0x040c, "fr_FR"}, {0x040d, "he_IL"}, {0x040e, "hu_HU"}, {0x0410, "it_IT"},
    {0x0411, "ja_JP"}, {0x0412, "ko_KR"}, {0x0413, "nl_NL"}, {0x0414, "nb_NO"}, {0x0415, "pl_PL"},
    {0x0416, "pt_BR"}, {0x0418, "ro_RO"}, {0x0419, "ru_RU"}, {0x041d, "sv_SE"}, {0x041e, "th_TH"},
    {0x041f, "tr_TR"}, {0x0421, "id_ID"}, {0x0422, "uk_UA"}, {0x0429, "fa_IR"}, {0x042a, "vi_VN"},
    {0x0804, "zh_CN"}, {0x0809, "en_GB"}, {0x080a, "es_MX"}, {0x0816, "pt_PT"}, {0x0c04, "zh_HK"},
    {0x0c09, "en_AU"}, {0x1004, "zh_SG"}, {0x1009, "en_CA"}, {0x1404, "zh_MO"}, {0x1409, "en_NZ"},
    {0x1809, "en_IE"}, {0x1c09, "en_ZA"}, {0x2009, "en_JM"}, {0x2809, "en_BZ"}, {0x2c09, "en_TT"},
    {0x4009, "en_IN"},
}};

std::string name_of(LANGID id) {
  for (const auto& entry : kLanguageIds) {
    if (entry.id == id) return entry.name;
  }
  return {};
}

}  // namespace

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::canonical(fs::path(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments) win::fail("CommandLineToArgvW");
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(arguments[i]));
  LocalFree(arguments);
  return out;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value.c_str());
    }
    value.resize(length);  // the size it needs, its terminator included
  }
}

void set_environment_variable(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) win::fail("SetEnvironmentVariableW " + name);
}

fs::path default_runtime_parent() {
  // The shell's own record of the folder; the environment only when the shell cannot tell (no
  // profile loaded). There an empty LOCALAPPDATA is used as it is (a relative runtime folder);
  // only an absent one falls back to the profile.
  wchar_t* known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    fs::path folder(known);
    CoTaskMemFree(known);
    return folder;
  }
  CoTaskMemFree(known);
  if (auto local = environment_variable("LOCALAPPDATA")) return util::to_path(util::qstr(*local));
  return util::to_path(util::qstr(environment_variable("USERPROFILE").value_or(""))) / "AppData" / "Local";
}

void create_private_directory(const fs::path& folder) {
  std::error_code error;
  if (fs::create_directory(folder, error) || (!error && fs::is_directory(folder))) return;
  if (!error) error = std::make_error_code(std::errc::not_a_directory);
  throw fs::filesystem_error("Cannot create folder", folder, error);
}

void create_real_private_directory(const fs::path& folder) {
  // A link (a symbolic link or a junction) reports its own attributes; removing it leaves
  // whatever it points at alone, and a real folder in its place, never emptied, refuses.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(folder.c_str())
                                                                      : DeleteFileW(folder.c_str());
    if (!removed) {
      throw fs::filesystem_error("Cannot remove link", folder,
                                 std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
  }
  create_private_directory(folder);
}

std::vector<std::string> system_language_names() {
  std::vector<std::string> names;
  // Both user-interface languages are read before either is used.
  LANGID user = GetUserDefaultUILanguage();
  LANGID system = GetSystemDefaultUILanguage();
  for (LANGID id : {user, system}) {
    if (id != 0) names.push_back(name_of(id));
  }
  wchar_t locale[LOCALE_NAME_MAX_LENGTH];
  if (GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) > 0) {
    std::string name = narrow(locale);
    for (auto& c : name) {
      if (c == '-') c = '_';
    }
    names.push_back(name);
  }
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) {
    std::string name = current;
    names.push_back(name.substr(0, name.find('.')));
  }
  return names;
}

}  // namespace quorvane::platform
