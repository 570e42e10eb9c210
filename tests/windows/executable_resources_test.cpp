// What Explorer, the taskbar and the loader read from Quorvane.exe itself: its icon, its
// version information and its application manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kProgram = fs::path(QUORVANE_BINARY_DIR) / "Quorvane.exe";

class ExecutableResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the program's code does not run and its imports are not loaded; only its
    // resources can be read.
    module_ = LoadLibraryExW(kProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when there is no module to
    // free.
    if (module_) FreeLibrary(module_);
  }

  // The bytes of resource 1 of `type`, empty when there is none.
  std::string resource(LPCWSTR type) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1), type);
    if (!found) return {};
    const void* data = LockResource(LoadResource(module_, found));
    // The explicit size keeps zero bytes inside binary resources, and the copy stays valid after
    // the module is freed.
    return std::string(static_cast<const char*>(data), SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

// Looks in one string table only, the one whose language and code page stand in the path; a name
// that is not there gives an empty text.
std::wstring version_text(const std::string& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904b0\\" + std::wstring(name);
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) return {};
  // The length counts the closing zero: "1.2" is reported as 4 characters and 3 are kept. `value`
  // points into `block`, hence the copy.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST_F(ExecutableResources, TheIconIsTheInstallFoldersIcon) {
  // An icon group holds a count of images after two words; the ICO file the same count at the
  // same place.
  const std::string group = resource(RT_GROUP_ICON);
  // A missing resource comes back empty, so this stops the test before the comparison.
  ASSERT_GE(group.size(), 6u);
  std::ifstream file(fs::path(QUORVANE_SOURCE_DIR) / "assets" / "docs" / "icon.ico", std::ios::binary);
  const std::string ico((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(ico.size(), 6u);
  // Only the six header bytes can be equal: the entries after them end in a resource id in the
  // program but in a file offset in the ICO file.
  EXPECT_EQ(group.substr(0, 6), ico.substr(0, 6));
  // Equal headers say nothing about the pictures, so one is really loaded at 32 x 32.
  EXPECT_NE(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST_F(ExecutableResources, VersionInformationNamesTheProductAndThisBuild) {
  const DWORD size = GetFileVersionInfoSizeW(kProgram.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(kProgram.c_str(), 0, size, block.data()));
  EXPECT_EQ(version_text(block, L"ProductName"), L"Quorvane");
  EXPECT_EQ(version_text(block, L"FileDescription"), L"Quorvane proxy client");
  EXPECT_EQ(version_text(block, L"FileVersion"), L"1.2");
  EXPECT_EQ(version_text(block, L"OriginalFilename"), L"Quorvane.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // `fixed` is set to point into `block`, which must outlive its use.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first: minor 2, then major 1, which makes 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 1));  // 1.2
}

TEST_F(ExecutableResources, TheManifestRunsAsInvokerOnWindows10And11) {
  const std::string manifest = resource(MAKEINTRESOURCEW(24));  // RT_MANIFEST
  // An exact text search: another attribute order or spacing in the manifest fails it, even with
  // the same meaning.
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos)
      << manifest;
  // Windows 10 and 11 share this one id.
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
}

}  // namespace
