// A process that does nothing until it is ended; tests copy it under the names of the
// programs they look for.
#include <unistd.h>

int main() {
  for (;;) pause();
}
