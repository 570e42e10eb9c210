/*
 * Ties each tool's life to the program's by putting it into the children's job before it runs any
 * code. prepare_tool_process must be called before the start, since it makes the process begin
 * suspended, and tool_process_started after it, to assign the job and let the tool run. A tool
 * that ran earlier could start children of its own outside the job.
 */
#include "quorvane/platform/tool_process.h"

#include "quorvane/platform/windows/win_support.h"

#include <QProcess>

#include <windows.h>
#include <tlhelp32.h>

namespace quorvane::platform {

namespace {

// A process created suspended has its one thread waiting; QProcess keeps no handle of it.
void resume_threads_of(DWORD pid) {
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) win::fail("CreateToolhelp32Snapshot");
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    // The snapshot holds the threads of every process in the system, whatever id is asked for.
    if (entry.th32OwnerProcessID != pid) continue;
    win::Handle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread || ResumeThread(thread.get()) == static_cast<DWORD>(-1)) win::fail("ResumeThread");
  }
}

}  // namespace

void prepare_tool_process(QProcess& process) {
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
    arguments->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
  });
}

void tool_process_started(QProcess& process) {
  // Without a process there is no id to open and nothing to resume.
  if (process.state() == QProcess::NotRunning) return;
  const auto pid = static_cast<DWORD>(process.processId());
  try {
    win::Handle handle(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid));
    if (!handle) win::fail("OpenProcess");
    if (!AssignProcessToJobObject(win::children_job(), handle.get())) win::fail("AssignProcessToJobObject");
    resume_threads_of(pid);
  } catch (...) {
    // A tool left suspended would never end by itself, so it is killed, and its end awaited for up
    // to five seconds, before the error goes on to the caller.
    process.kill();
    process.waitForFinished(5000);
    throw;
  }
}

// QProcess::terminate posts WM_CLOSE, which a console tool without a window never sees.
void ask_tool_to_end(QProcess& process) { process.kill(); }

int tool_exit_code(const QProcess& process) { return process.exitCode(); }

}  // namespace quorvane::platform
