#include "quorvane/platform/folder_lock.h"

#include "quorvane/platform/windows/win_support.h"

#include <QCryptographicHash>

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// The folder as the system names it, whatever way it was reached (links, short names, letter
// case), so that every spelling of one folder gives one mutex.
std::wstring identity_of(const fs::path& folder) {
  win::Handle directory(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!directory) {
    throw fs::filesystem_error("Cannot open folder", folder,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  std::vector<wchar_t> name(MAX_PATH);
  DWORD length = 0;
  while ((length = GetFinalPathNameByHandleW(directory.get(), name.data(), static_cast<DWORD>(name.size()),
                                             FILE_NAME_NORMALIZED)) >= name.size()) {
    name.resize(length + 1);
  }
  if (length == 0) win::fail("Cannot name the folder");
  CharLowerBuffW(name.data(), length);
  return std::wstring(name.data(), length);
}

}  // namespace

// A named mutex in the session's own namespace, named after the folder: the system gives it to
// one thread at a time and hands it on (abandoned) when its owner ends without letting go.
struct FolderLock::Handle {
  std::wstring name;
  win::Handle mutex;
  bool held = false;
  ~Handle() {
    if (held) ReleaseMutex(mutex.get());
  }
};

FolderLock::FolderLock(const fs::path& folder) : handle_(std::make_unique<Handle>()) {
  const std::wstring identity = identity_of(folder);
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(identity.data()),
                                          static_cast<qsizetype>(identity.size() * sizeof(wchar_t))),
                               QCryptographicHash::Sha256)
          .toHex();
  handle_->name = L"Local\\Quorvane-" + std::wstring(digest.begin(), digest.end());
}

FolderLock::~FolderLock() = default;

bool FolderLock::acquire(std::chrono::milliseconds wait) {
  if (handle_->held) return true;
  constexpr std::chrono::milliseconds kPoll{25};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A mutex made by an elevated copy may refuse this one even a look: it is held all the same,
  // and gone once that copy ends.
  while (!handle_->mutex) {
    handle_->mutex = win::Handle(CreateMutexW(nullptr, FALSE, handle_->name.c_str()));
    if (handle_->mutex) break;
    if (GetLastError() != ERROR_ACCESS_DENIED) win::fail("Cannot make the folder's mutex");
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  switch (WaitForSingleObject(handle_->mutex.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0)))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its owner ended without letting go
      handle_->held = true;
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      win::fail("Cannot wait for the folder's mutex");
  }
}

}  // namespace quorvane::platform
