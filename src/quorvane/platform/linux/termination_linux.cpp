/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call of `quit` from the Qt event loop: the handler only
 * writes one byte to a socket pair, and a notifier on the other end does the rest.
 */
#include "quorvane/platform/termination.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace quorvane::platform {

namespace {
int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  unsigned char byte = static_cast<unsigned char>(number);
  // This end is non-blocking, so a full buffer drops the byte instead of stalling the handler; the
  // bytes already waiting still wake the notifier.
  [[maybe_unused]] ssize_t written = ::write(signal_pipe[0], &byte, 1);
}
}  // namespace

void quit_on_termination_request(QObject* owner, std::function<void()> quit) {
  if (signal_pipe[0] < 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
    ::fcntl(signal_pipe[0], F_SETFL, O_NONBLOCK);
  }
  auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [quit = std::move(quit)] {
    std::array<unsigned char, 16> drained;
    while (::read(signal_pipe[1], drained.data(), drained.size()) == static_cast<ssize_t>(drained.size())) {
    }
    quit();
  });
  // Installed last, so that the pair and the notifier exist before the first signal reaches the
  // handler.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace quorvane::platform
