#pragma once

// Helpers shared by the Windows backends.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvane::platform::win {

[[noreturn]] inline void fail(const std::string& what, DWORD error = GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Closes a kernel handle when the scope ends, unless released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A program of the system by its full path in the system folder (System32), `relative` to it.
// Started by a bare name, a program is looked for in the program's own folder and the current
// folder before the system's, where anybody may have put one of that name.
std::filesystem::path system_program(std::wstring_view relative);

// Windows PowerShell, below the system folder.
inline constexpr std::wstring_view kPowerShell = L"WindowsPowerShell\\v1.0\\powershell.exe";

// The job of the program's children: Windows kills whatever still runs in it when the program
// ends in any way, a crash included (the job is never closed by the program).
HANDLE children_job();

// Security attributes whose descriptor grants access to the current user alone.
class CurrentUserOnly {
 public:
  explicit CurrentUserOnly(bool inheritable = false);
  ~CurrentUserOnly();
  CurrentUserOnly(const CurrentUserOnly&) = delete;
  CurrentUserOnly& operator=(const CurrentUserOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Waits for an overlapped operation on `handle` to finish, or for `stop` to be signalled, in
// which case the operation is cancelled (and its end awaited, since it uses `overlapped`).
// True when the operation succeeded; `transferred` holds its byte count, `error` its failure
// (ERROR_OPERATION_ABORTED when stopped).
bool await_overlapped(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop, DWORD& transferred, DWORD& error);

}  // namespace quorvane::platform::win
