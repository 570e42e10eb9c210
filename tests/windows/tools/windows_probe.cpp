// windows_probe <what> ...: a child for the Windows backend tests; it reports what it sees on
// standard output, in UTF-8.
//   args ...          the working folder, then each argument as Windows split the command line,
//                     one per line
//   handle <value>    "inherited" when the handle value is open in this process, else "not inherited"
//   read <path>       the bytes of the file or pipe at <path>, to its end
//   hold <program>    starts <program> as a ChildProcess, prints its process id, then waits for ever
//   hold-tool <program>  the same through QProcess, as the program starts its speed-test tool
//   record <file> ...  writes each argument after <file> to <file>, one per line
//   system-tools      runs the process query and a kill of a process that does not exist, as a
//                     TUN connect does, then the uninstall preparation, and prints the kill's
//                     exit code
//   wait              waits for ever
#include "quorvane/platform/child_process.h"
#include "quorvane/platform/named_processes.h"
#include "quorvane/platform/tool_process.h"
#include "quorvane/uninstall.h"

#include <QProcess>

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

void write_out(const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  if (args.size() < 2) return 2;
  const std::wstring what = args[1];
  if (what == L"args") {
    std::string out = utf8(std::filesystem::current_path().wstring()) + "\n";
    for (std::size_t i = 2; i < args.size(); ++i) out += utf8(args[i]) + "\n";
    write_out(out);
    return 0;
  }
  if (what == L"handle" && args.size() == 3) {
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(args[2].c_str(), nullptr, 10)));
    DWORD flags = 0;
    write_out(GetHandleInformation(handle, &flags) ? "inherited" : "not inherited");
    return 0;
  }
  if (what == L"read" && args.size() == 3) {
    HANDLE file = CreateFileW(args[2].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A pipe whose one instance is taken: wait for it, as a well-behaved client does.
    for (int i = 0; file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && i < 100; ++i) {
      WaitNamedPipeW(args[2].c_str(), 100);
      file = CreateFileW(args[2].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return 3;
    char buffer[4096];
    DWORD read = 0;
    std::string content;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
    CloseHandle(file);
    write_out(content);
    return 0;
  }
  if (what == L"hold" && args.size() == 3) {
    quorvane::platform::ChildProcess child(std::filesystem::path(args[2]), {"wait"}, std::filesystem::current_path());
    write_out(std::to_string(child.pid()) + "\n");
    Sleep(INFINITE);
  }
  if (what == L"hold-tool" && args.size() == 3) {
    QProcess tool;
    quorvane::platform::prepare_tool_process(tool);
    tool.start(QString::fromStdWString(args[2]), {QStringLiteral("wait")});
    quorvane::platform::tool_process_started(tool);
    if (!tool.waitForStarted(10000)) return 3;
    write_out(std::to_string(tool.processId()) + "\n");
    Sleep(INFINITE);
  }
  if (what == L"record" && args.size() >= 3) {
    std::string out;
    for (std::size_t i = 3; i < args.size(); ++i) out += utf8(args[i]) + "\n";
    HANDLE file = CreateFileW(args[2].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
  }
  if (what == L"system-tools") {
    auto processes = quorvane::platform::host_named_processes();
    processes->query({"v2rayN", "sing-box"});
    const int kill_exit = processes->end_process(99999).exit_code;  // no process has this id
    quorvane::uninstall::prepare_uninstall();
    write_out(std::to_string(kill_exit) + "\n");
    return 0;
  }
  if (what == L"wait") Sleep(INFINITE);
  return 2;
}
