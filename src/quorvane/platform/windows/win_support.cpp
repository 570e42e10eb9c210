/*
 * Gives the Windows backends their shared system paths, child job, security attributes and
 * cancellable waits. Failures are thrown through fail with the system's error code, except in
 * await_overlapped, which reports them by its result and `error`. The job is created on first use
 * and then kept for the life of the process.
 */
#include "quorvane/platform/windows/win_support.h"

#include <sddl.h>

#include <vector>

namespace quorvane::platform::win {

std::filesystem::path system_program(std::wstring_view relative) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  // On success the length leaves out the terminator, as 19 for C:\Windows\System32; when the
  // buffer is too small it is the size needed, terminator included. So a length not below the
  // buffer's size means a second try.
  if (length >= folder.size()) {
    folder.resize(length);
    length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (length == 0 || length >= folder.size()) fail("GetSystemDirectoryW");
  folder.resize(length);
  return std::filesystem::path(folder) / std::filesystem::path(relative);
}

HANDLE children_job() {
  // The static is initialized once, even with several threads calling; if creation throws, the
  // next call tries again.
  static HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (!created) fail("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      // Saved first, since CloseHandle may change the last error.
      DWORD error = GetLastError();
      CloseHandle(created);
      fail("SetInformationJobObject", error);
    }
    return created;
  }();
  return job;
}

CurrentUserOnly::CurrentUserOnly(bool inheritable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
  Handle token_handle(token);
  DWORD size = 0;
  // This call is expected to fail and only tells the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) fail("GetTokenInformation");
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) fail("ConvertSidToStringSidW");
  // A protected DACL with one entry: full access for the user, nobody else.
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  attributes_.nLength = sizeof attributes_;
  // The attributes point at the descriptor without owning it, so they are valid only as long as
  // this object lives.
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = inheritable ? TRUE : FALSE;
}

CurrentUserOnly::~CurrentUserOnly() {
  if (descriptor_) LocalFree(descriptor_);
}

bool await_overlapped(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop, DWORD& transferred, DWORD& error) {
  HANDLE events[2] = {overlapped.hEvent, stop};
  // A null `stop` leaves one event to wait for. If both are signalled the lower index wins, so a
  // finished operation is not reported as stopped. Any other outcome, a failed wait included,
  // cancels the operation.
  DWORD which = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    CancelIoEx(handle, &overlapped);
    GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    error = ERROR_OPERATION_ABORTED;
    return false;
  }
  if (!GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) {
    error = GetLastError();
    return false;
  }
  error = ERROR_SUCCESS;
  return true;
}

}  // namespace quorvane::platform::win
