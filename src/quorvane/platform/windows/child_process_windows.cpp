/*
 * Starts a child process with its output and error streams connected to pipes that can be read
 * with an interrupt, and ends it when its object is destroyed. The constructor makes the pipes,
 * limits what the child inherits, creates it suspended, puts it in a job and only then lets it
 * run. Each reading end moves into an OutputStream, where a read waits for data or for the
 * interrupt event, whichever comes first. The process handle stays open for the object's life and
 * serves the exit checks, the waits and the kill.
 */
#include "quorvane/platform/child_process.h"

#include "quorvane/platform/windows_shell.h"
#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows/win_support.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

struct OutputPipe {
  win::Handle read;   // ours, overlapped
  win::Handle write;  // the child's, inheritable
};

// An anonymous pipe cannot be read with a time-out or be interrupted, so the output goes
// through a uniquely named one-instance pipe whose reading end is overlapped.
OutputPipe make_output_pipe() {
  static std::atomic<unsigned long> counter{0};
  // The process id separates running copies of the program, and the counter separates the pipes
  // within one, also when several threads start children.
  std::wstring name = L"\\\\.\\pipe\\quorvane-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  win::CurrentUserOnly security;
  OutputPipe pipe;
  // FIRST_PIPE_INSTANCE makes the call fail if the name already exists, instead of joining a pipe
  // that someone else created.
  pipe.read = win::Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                           security.get()));
  if (!pipe.read) win::fail("CreateNamedPipeW");
  win::CurrentUserOnly inheritable(true);
  // Opened without FILE_FLAG_OVERLAPPED, because the child expects ordinary synchronous standard
  // handles.
  pipe.write = win::Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, inheritable.get(), OPEN_EXISTING, 0, nullptr));
  if (!pipe.write) win::fail("CreateFileW");
  return pipe;
}

}  // namespace

// ---- output streams --------------------------------------------------------------------------

struct OutputStream::State {
  win::Handle pipe;
  // Both events are manual-reset and start unset. `interrupted` is not reset in this code, so once
  // it is set, later reads return 0 at once; `event` is reset before each read.
  win::Handle interrupted{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win::Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

OutputStream::OutputStream(std::unique_ptr<State> state) : state_(std::move(state)) {
  if (!state_->interrupted || !state_->event) win::fail("CreateEventW");
}

OutputStream::~OutputStream() = default;

// Returns the number of bytes read. 0 stands for the end of the stream, an interrupt or a failed
// read alike, so a caller cannot tell them apart from the result.
std::size_t OutputStream::read(char* buffer, std::size_t size) {
  if (WaitForSingleObject(state_->interrupted.get(), 0) == WAIT_OBJECT_0) return 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = state_->event.get();
  ResetEvent(overlapped.hEvent);
  // At most 1 MiB per call, which also keeps a large `size` from being cut off in the conversion
  // to DWORD.
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  DWORD error = ReadFile(state_->pipe.get(), buffer, chunk, nullptr, &overlapped) ? ERROR_SUCCESS : GetLastError();
  if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) return 0;  // ERROR_BROKEN_PIPE: the end
  DWORD count = 0;
  // A read that finished at once goes through here too, since ReadFile was given no place for the
  // byte count.
  if (!win::await_overlapped(state_->pipe.get(), overlapped, state_->interrupted.get(), count, error)) return 0;
  return count;
}

void OutputStream::interrupt() { SetEvent(state_->interrupted.get()); }

// ---- child processes -------------------------------------------------------------------------

struct ChildProcess::State {
  win::Handle process;
  DWORD pid = 0;
  std::unique_ptr<OutputStream> output;
  std::unique_ptr<OutputStream> error;
};

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const fs::path& working_folder)
    : state_(std::make_unique<State>()) {
  OutputPipe output = make_output_pipe();
  OutputPipe error = make_output_pipe();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // No console and no input: the child reads the end of its input at once.
  win::Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input) win::fail("CreateFileW NUL");

  // The child inherits its three standard handles and nothing else.
  HANDLE inherited[3] = {input.get(), output.write.get(), error.write.get()};
  SIZE_T list_size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) win::fail("InitializeProcThreadAttributeList");
  // Declared after list_storage and `inherited`, so the list is deleted before the memory it lies
  // in and the handle array it points to.
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr)) {
    win::fail("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT; without that
  // pair the handle list would not be applied.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = error.write.get();
  startup.lpAttributeList = attributes;

  auto program_text = program.u8string();
  // The program's path comes first, as the child's argument 0, and the caller's arguments follow
  // it.
  std::vector<std::string> command{std::string(program_text.begin(), program_text.end())};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // A variable of its own, because CreateProcessW may write into the command line it is given.
  std::wstring line = widen(windows_command_line(command));
  std::wstring folder = working_folder.wstring();

  PROCESS_INFORMATION info{};
  // Suspended until it belongs to the job, so that not even its first instructions run outside.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, folder.c_str(), &startup.StartupInfo, &info)) {
    win::fail("Cannot start " + std::string(program_text.begin(), program_text.end()));
  }
  win::Handle thread(info.hThread);
  state_->process = win::Handle(info.hProcess);
  state_->pid = info.dwProcessId;
  if (!AssignProcessToJobObject(win::children_job(), info.hProcess)) {
    // Saved before the clean-up calls, which may overwrite the last error. The child must be ended
    // here: the destructor does not run for an object whose constructor throws.
    DWORD failure = GetLastError();
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 5000);
    win::fail("AssignProcessToJobObject", failure);
  }
  ResumeThread(info.hThread);

  auto stream = [](win::Handle pipe) {
    auto stream_state = std::make_unique<OutputStream::State>();
    stream_state->pipe = std::move(pipe);
    return std::make_unique<OutputStream>(std::move(stream_state));
  };
  // Only the reading ends are kept. The writing ends are released with the local pipes when the
  // constructor returns; one left open here would keep a read from seeing the end after the child
  // exits.
  state_->output = stream(std::move(output.read));
  state_->error = stream(std::move(error.read));
}

// Ends a child that is still running, then gives it up to 5 s to be gone.
ChildProcess::~ChildProcess() {
  if (!has_exited()) {
    TerminateProcess(state_->process.get(), 1);
    WaitForSingleObject(state_->process.get(), 5000);
  }
}

std::int64_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::has_exited() { return WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0; }

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  return WaitForSingleObject(state_->process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void ChildProcess::kill() {
  if (has_exited()) return;
  if (!TerminateProcess(state_->process.get(), 1)) {
    DWORD failure = GetLastError();
    // The child may have exited between the check above and the call. Its end is what was wanted,
    // so the failure is reported only if it still runs.
    if (!has_exited()) win::fail("Cannot end process " + std::to_string(state_->pid), failure);
  }
}

OutputStream& ChildProcess::standard_output() { return *state_->output; }

OutputStream& ChildProcess::standard_error() { return *state_->error; }

}  // namespace quorvane::platform
