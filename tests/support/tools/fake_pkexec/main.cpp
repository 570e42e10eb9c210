// Stands in for polkit's pkexec: with FAKE_PKEXEC_EXIT set it refuses with that exit code
// (126: the user dismissed the prompt, 127: not authorised); otherwise, after a short pause
// standing for the prompt, it executes its arguments with a bare environment, as pkexec does.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (const char* code = std::getenv("FAKE_PKEXEC_EXIT")) return std::atoi(code);
  if (argc < 2) return 127;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path, nullptr};
  execve(argv[1], argv + 1, environment);
  return 127;
}
