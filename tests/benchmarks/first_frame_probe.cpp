// Preloaded (LD_PRELOAD) into a Qt program: notes when the program first puts a painted window
// on the screen, its first frame. Every frame of a widget window goes through
// QBackingStore::flush, so that call is intercepted (by its mangled name: the probe needs no Qt
// of its own).
//
// QUORVANE_FIRST_FRAME_T0_NS  CLOCK_MONOTONIC in nanoseconds just before the program was started
// QUORVANE_FIRST_FRAME_OUT    file that receives "<milliseconds from T0>\n" at the first frame
// QUORVANE_FIRST_FRAME_EXIT   "1": the program ends at once after its first frame

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// QBackingStore::flush(const QRegion&, QWindow*, const QPoint&), called on its object.
using Flush = void (*)(void* self, const void* region, void* window, const void* offset);

bool seen = false;

void note_first_frame() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* t0 = std::getenv("QUORVANE_FIRST_FRAME_T0_NS");
  const char* out = std::getenv("QUORVANE_FIRST_FRAME_OUT");
  const double ms = (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec) -
                     (t0 ? std::strtod(t0, nullptr) : 0.0)) / 1e6;
  if (out) {
    if (std::FILE* file = std::fopen(out, "w")) {
      std::fprintf(file, "%.3f\n", ms);
      std::fclose(file);
    }
  }
  const char* leave = std::getenv("QUORVANE_FIRST_FRAME_EXIT");
  if (leave && std::strcmp(leave, "1") == 0) _exit(0);
}

}  // namespace

extern "C" void _ZN13QBackingStore5flushERK7QRegionP7QWindowRK6QPoint(void* self, const void* region, void* window,
                                                                       const void* offset) {
  static const auto real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "_ZN13QBackingStore5flushERK7QRegionP7QWindowRK6QPoint"));
  real(self, region, window, offset);
  if (!seen) {
    seen = true;
    note_first_frame();
  }
}
