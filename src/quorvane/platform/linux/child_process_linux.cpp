#include "quorvane/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

// Closes a descriptor when the scope ends, unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a new descriptor above the three standard ones, so that setting up the child's
// standard descriptors can never overwrite another of them.
Fd above_standard(int fd) {
  if (fd < 0) fail(errno, "Cannot create a descriptor");
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0) fail(error, "Cannot move a descriptor");
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno, "Cannot create a pipe");
  Fd read = above_standard(ends[0]);
  Fd write = above_standard(ends[1]);
  return {std::move(read), std::move(write)};
}

// PR_SET_PDEATHSIG follows the thread that forked the child, not the process: a child forked on
// a pool thread would be killed when that thread retires. Every child is therefore forked by
// one thread that lives exactly as long as the program.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread ends with the process
    return *launcher;
  }

  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    std::future<pid_t> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Launcher() { std::thread([this] { loop(); }).detach(); }

  [[noreturn]] void loop() {
    while (true) {
      std::packaged_task<pid_t()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

// Everything the child needs between fork and exec, prepared beforehand: only async-signal-safe
// calls happen in the child.
struct ChildSetup {
  std::string program;
  std::string working_folder;
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  pid_t parent = 0;
  int input = -1;
  int output = -1;
  int error = -1;
  int report = -1;  // close-on-exec: receives errno when the child fails before exec

  [[noreturn]] void run_in_child() const {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    // Dies with the launcher thread, that is with the program; a program that died before the
    // request took effect has left the child with another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0) report_and_exit();
    // Nothing else crosses into the new program (the report pipe closes at exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(working_folder.c_str()) != 0) report_and_exit();
    ::execve(program.c_str(), argv.data(), environ);
    report_and_exit();
  }

  [[noreturn]] void report_and_exit() const {
    int code = errno;
    [[maybe_unused]] ssize_t written = ::write(report, &code, sizeof code);
    ::_exit(127);
  }
};

}  // namespace

// ---- output streams --------------------------------------------------------------------------

struct OutputStream::State {
  Fd fd;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

OutputStream::OutputStream(std::unique_ptr<State> state) : state_(std::move(state)) {
  if (state_->wake.get() < 0) fail(errno, "Cannot create an event");
}

OutputStream::~OutputStream() = default;

std::size_t OutputStream::read(char* buffer, std::size_t size) {
  pollfd watched[2] = {{state_->fd.get(), POLLIN, 0}, {state_->wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (watched[1].revents != 0) return 0;
    ssize_t count = ::read(state_->fd.get(), buffer, size);
    if (count < 0 && errno == EINTR) continue;
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }
}

void OutputStream::interrupt() { ::eventfd_write(state_->wake.get(), 1); }

// ---- child processes -------------------------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  std::mutex mutex;
  bool exited = false;
  std::unique_ptr<OutputStream> output;
  std::unique_ptr<OutputStream> error;

  bool reap(int options) {
    std::lock_guard lock(mutex);
    if (exited) return true;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, options);
    } while (result < 0 && errno == EINTR);
    exited = result == pid || (result < 0 && errno == ECHILD);
    return exited;
  }
};

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const fs::path& working_folder)
    : state_(std::make_unique<State>()) {
  Fd input = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe output = make_pipe();
  Pipe error = make_pipe();
  Pipe report = make_pipe();

  ChildSetup setup;
  setup.program = program.string();
  setup.working_folder = working_folder.string();
  setup.arguments.push_back(setup.program);
  setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
  for (auto& argument : setup.arguments) setup.argv.push_back(argument.data());
  setup.argv.push_back(nullptr);
  setup.parent = ::getpid();
  setup.input = input.get();
  setup.output = output.write.get();
  setup.error = error.write.get();
  setup.report = report.write.get();

  auto start = [&setup]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) setup.run_in_child();
    if (pid < 0) fail(errno, "Cannot start " + setup.program);
    return pid;
  };
  pid_t pid = Launcher::instance().run(start);

  input.reset();
  output.write.reset();
  error.write.reset();
  report.write.reset();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    state_->pid = pid;
    state_->reap(0);
    fail(code, "Cannot start " + setup.program);
  }

  state_->pid = pid;
  auto stream = [](Fd fd) {
    auto stream_state = std::make_unique<OutputStream::State>();
    stream_state->fd = std::move(fd);
    return std::make_unique<OutputStream>(std::move(stream_state));
  };
  state_->output = stream(std::move(output.read));
  state_->error = stream(std::move(error.read));
}

ChildProcess::~ChildProcess() {
  if (!state_->reap(WNOHANG)) {
    ::kill(state_->pid, SIGKILL);
    state_->reap(0);
  }
}

std::int64_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::has_exited() { return state_->reap(WNOHANG); }

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_exited()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
  }
  return true;
}

void ChildProcess::kill() {
  // Under the lock: an unreaped child keeps its id, so the signal cannot reach another process.
  std::lock_guard lock(state_->mutex);
  if (state_->exited) return;
  if (::kill(state_->pid, SIGKILL) != 0) fail(errno, "Cannot end process " + std::to_string(state_->pid));
}

OutputStream& ChildProcess::standard_output() { return *state_->output; }

OutputStream& ChildProcess::standard_error() { return *state_->error; }

}  // namespace quorvane::platform
