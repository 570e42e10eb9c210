#pragma once

// The environment every test process runs in, set by the test mains before anything else:
// offscreen windows, a UTF-8 C locale, and the sanitizers' options. Child processes (the
// stand-ins, the program itself) inherit it.

#include <QByteArray>
#include <QtGlobal>

#define QUORVANE_LSAN_OPTIONS "suppressions=" QUORVANE_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0"

namespace quorvane::testing {

inline void prepare_test_environment() {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("LC_ALL", "C.UTF-8");
  qputenv("LSAN_OPTIONS", QUORVANE_LSAN_OPTIONS);
  qputenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1");
}

}  // namespace quorvane::testing

#if defined(__SANITIZE_ADDRESS__)
// The test process itself reads its leak options before main runs.
extern "C" const char* __lsan_default_options() { return QUORVANE_LSAN_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif
