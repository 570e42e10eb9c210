// Preloaded (LD_PRELOAD) into a Qt program: notes when the program first puts a painted window
// on the screen (its first frame), and when it first puts one on the screen with a node card
// in it (the first frame with cards). Every frame of a widget window goes through
// QBackingStore::flush, so that call is intercepted (by its mangled name); at each frame the
// probe looks for a shown widget of the class quorvane::NodeCard.
//
// QUORVANE_FIRST_FRAME_T0_NS  CLOCK_MONOTONIC in nanoseconds just before the program was started
// QUORVANE_FIRST_FRAME_OUT    file that receives "<ms to the first frame> <ms to the first frame
//                             with cards, or -1>\n", written at the first frame and again at the
//                             first frame with cards
// QUORVANE_FIRST_FRAME_EXIT   "1": the program ends at once after its first frame; "cards":
//                             after its first frame with cards

#include <QApplication>
#include <QWidget>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// QBackingStore::flush(const QRegion&, QWindow*, const QPoint&), called on its object.
using Flush = void (*)(void* self, const void* region, void* window, const void* offset);

double first_ms = -1;
double cards_ms = -1;

double since_start_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* t0 = std::getenv("QUORVANE_FIRST_FRAME_T0_NS");
  return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec) -
          (t0 ? std::strtod(t0, nullptr) : 0.0)) / 1e6;
}

bool cards_shown() {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->isVisible() && widget->inherits("quorvane::NodeCard")) return true;
  }
  return false;
}

void write_figures() {
  const char* out = std::getenv("QUORVANE_FIRST_FRAME_OUT");
  if (!out) return;
  if (std::FILE* file = std::fopen(out, "w")) {
    std::fprintf(file, "%.3f %.3f\n", first_ms, cards_ms);
    std::fclose(file);
  }
}

void leave_if(const char* moment) {
  const char* leave = std::getenv("QUORVANE_FIRST_FRAME_EXIT");
  if (leave && std::strcmp(leave, moment) == 0) _exit(0);
}

}  // namespace

extern "C" void _ZN13QBackingStore5flushERK7QRegionP7QWindowRK6QPoint(void* self, const void* region, void* window,
                                                                       const void* offset) {
  static const auto real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "_ZN13QBackingStore5flushERK7QRegionP7QWindowRK6QPoint"));
  real(self, region, window, offset);
  if (cards_ms >= 0) return;
  const double now = since_start_ms();
  const bool first = first_ms < 0;
  if (first) first_ms = now;
  if (cards_shown()) cards_ms = now;
  if (first || cards_ms >= 0) write_figures();
  if (first) leave_if("1");
  if (cards_ms >= 0) leave_if("cards");
}
