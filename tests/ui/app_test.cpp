/*
 * Checks two pieces of the application's start-up and error handling: the task loop's exception
 * handler, judged by the log records it leaves, and the message shown before the program starts,
 * judged by the box that appears. The second test also compares the runtime folder before and
 * after, since showing that message must not change anything on disk.
 */
#include "quorvane/app.h"
#include "quorvane/i18n.h"
#include "quorvane/paths.h"
#include "quorvane/services/state_store.h"
#include "support/log_capture.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace quorvane;
using quorvane::testing::LogCapture;

namespace {

TEST(LoopExceptionHandlerTest, LogsOneErrorRecordWithTheReportWhenThereIsOne) {
  LogCapture capture;
  async::TaskLoop& loop = *async::TaskLoop::current();
  app::_loop_exception_handler(loop, {"Task exception was never retrieved", std::make_exception_ptr(std::runtime_error("x"))});
  // With an empty message and no exception the record reads "unknown" and has no report line after
  // it.
  app::_loop_exception_handler(loop, {"", nullptr});
  auto lines = capture.matching("[ERROR] quorvane.task_loop: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(": Task exception was never retrieved\nstd::runtime_error: x\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": unknown\n")) << lines[1];
}

// Every file and folder under `root` with its size and time of last change.
std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders get size 0 because file_size is not meant for them; their time of last change still
    // reveals an entry added or removed inside.
    entries[entry.path()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return entries;
}

TEST(TellBeforeStartTest, ShowsTheMessageInTheSavedLanguageAndWritesNothing) {
  QTemporaryDir temp;
  AppPaths paths = build_paths(QUORVANE_SOURCE_DIR "/assets", fs::path(temp.path().toStdString()) / "runtime");
  AppState saved;
  saved.language = "fa";
  // The language must be on disk before the call, because only the paths are handed over. The
  // snapshot comes after this save so that it holds the saved state.
  StateStore(paths).save_state(saved);
  const auto before = snapshot(paths.runtime_root);

  QString title;
  QString text;
  QIcon icon;
  QTimer closer;
  // The message box is modal and holds up the call below until it is closed. This timer fires in
  // the box's own event loop, copies what the box shows and accepts it. Before the box is active
  // the cast gives null and the next tick tries again.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      icon = box->windowIcon();
      box->accept();
    }
  });
  closer.start(10);
  app::_tell_before_start(paths, "app.runtime_folder_unavailable", {{"folder", "F"}, {"reason", "R"}});

  I18N persian = LanguageManager(paths.i18n_dir).load("fa");
  EXPECT_EQ(text.toStdString(), persian.gettext("app.runtime_folder_unavailable", {{"folder", "F"}, {"reason", "R"}}));
  EXPECT_EQ(title.toStdString(), persian.gettext("app.title"));
  EXPECT_FALSE(icon.isNull()) << "the program's icon, as on its window";
  // Equal maps mean that no file was created, removed, resized or rewritten.
  EXPECT_EQ(snapshot(paths.runtime_root), before);
}

}  // namespace
