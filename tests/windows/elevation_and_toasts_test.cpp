// The shell's elevated start of a copy of the program, and toasts through the Windows Runtime,
// for real. Wine starts an elevated copy without a prompt, and has no toast facility.
#include "quorvane/platform/elevation.h"
#include "quorvane/services/notification_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "windows/windows_testing.h"

#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::windows_tool;

namespace {

std::string text_of(const fs::path& path) { return reinterpret_cast<const char*>(path.u8string().c_str()); }

TEST(WindowsElevation, TheCopyGetsTheRuntimeFolderAndTheServerOnItsCommandLine) {
  // The copy starts with a fresh environment (under an administrator's account, with another
  // profile): the user's folder, with letters of no ANSI code page, and server go with it.
  QTemporaryDir temp;
  const fs::path folder(temp.path().toStdU16String());
  const fs::path runtime_root = folder / u8"\u0631\u0627\u0646\u062a\u0627\u06cc\u0645 \u8fd0\u884c";
  const fs::path recorded = folder / "arguments.txt";
  ScopedEnv env;
  env.set("QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:9");
  auto elevation = quorvane::platform::host_elevation(runtime_root);
  ASSERT_TRUE(elevation->start_elevated(windows_tool("windows_probe"), {"record", text_of(recorded), "--resume-connect"}));

  for (int i = 0; i < 200 && !fs::exists(recorded); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);  // the copy writes the file at once, in one piece
  std::ifstream file(recorded, std::ios::binary);
  const std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arguments, "--resume-connect\n--runtime-root\n" + text_of(runtime_root) +
                           "\n--server-override\nhttp://127.0.0.1:9\n");
}

TEST(WindowsToasts, WithoutTheToastFacilityTheMessageGoesToTheLogWithTheReason) {
  // The toast classes are reached through the Windows Runtime; where it has none, the one INFO
  // line names the class that was missing and the system's reason.
  LogCapture log;
  quorvane::NotificationService().show("Quorvane", "Limit <reached> & more");
  const auto lines = log.messages("quorvane.services.notification_service", "INFO");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Toast fallback: Quorvane - Limit <reached> & more (Windows."));
  EXPECT_THAT(lines[0], ::testing::EndsWith(")"));
}

}  // namespace
