#include "quorvane/platform/config_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace quorvane::platform {

struct ConfigPipe::State {
  fs::path folder;
  fs::path fifo;
  std::string name;
  std::string payload;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void pipe_server();
  // Waits until the descriptor takes more data; false once woken to stop or on failure.
  bool wait_writable(int fd) const;
  void remove() noexcept;
};

namespace {
[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }
}  // namespace

ConfigPipe::ConfigPipe(const std::string& base_name, std::string payload) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.payload = std::move(payload);
  std::string folder = (fs::temp_directory_path() / "quorvane-pipe-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) fail(errno, "Cannot create a private folder for the configuration pipe");
  s.folder = folder;
  s.fifo = s.folder / base_name;
  s.name = s.fifo.string();
  // The mode is set apart from mkfifo, which the process's umask would narrow.
  if (::mkfifo(s.fifo.c_str(), 0600) != 0 || ::chmod(s.fifo.c_str(), 0600) != 0) {
    int error = errno;
    s.remove();
    fail(error, "Cannot create the configuration pipe " + s.name);
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    int error = errno;
    s.remove();
    fail(error, "Cannot create an event");
  }
}

ConfigPipe::~ConfigPipe() {
  State& s = *state_;
  s.stopping = true;
  if (s.thread.joinable()) {
    // A server waiting in open() for its reader is released by a reader of our own; one that
    // waits to write is woken through the event.
    int release = ::open(s.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::eventfd_write(s.wake, 1);
    s.thread.join();
    if (release >= 0) ::close(release);
  }
  ::close(s.wake);
  s.remove();
}

const std::string& ConfigPipe::name() const { return state_->name; }

// A FIFO cannot tell its readers apart; the private folder and the FIFO's mode, which let only
// the current user open it, are the check on this platform.
void ConfigPipe::serve(std::int64_t /*reader_pid*/) {
  if (state_->thread.joinable()) throw std::logic_error("The configuration pipe is served already");
  state_->thread = std::thread([state = state_.get()] { state->pipe_server(); });
}

void ConfigPipe::State::pipe_server() {
  // A reader that goes away early must not end the program with SIGPIPE: the signal stays
  // pending on this thread and dies with it, and the write reports EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  int fd;
  do {
    fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader opens the FIFO
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  if (!stopping && ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0) {
    std::size_t offset = 0;
    while (offset < payload.size()) {
      ssize_t written = ::write(fd, payload.data() + offset, payload.size() - offset);
      if (written > 0) {
        offset += static_cast<std::size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && errno == EAGAIN) {
        if (!wait_writable(fd)) break;
      } else {
        break;
      }
    }
  }
  // Closing ends the data: the reader meets the end of the file after the last byte.
  ::close(fd);
}

bool ConfigPipe::State::wait_writable(int fd) const {
  pollfd watched[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  while (::poll(watched, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return watched[1].revents == 0 && (watched[0].revents & POLLOUT) != 0;
}

void ConfigPipe::State::remove() noexcept {
  if (!fifo.empty()) ::unlink(fifo.c_str());
  if (!folder.empty()) ::rmdir(folder.c_str());
}

}  // namespace quorvane::platform
