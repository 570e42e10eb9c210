#include "quorvane/app.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/command_line.h"
#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/i18n.h"
#include "quorvane/instance_lock.h"
#include "quorvane/util/atomic_file.h"
#include "quorvane/logging_utils.h"
#include "quorvane/paths.h"
#include "quorvane/platform/system.h"
#include "quorvane/platform/termination.h"
#include "quorvane/services/state_store.h"
#include "quorvane/ui/application_language.h"
#include "quorvane/ui/icon_file.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/util/qt_text.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace quorvane::app {

namespace {

// No exception may cross Qt's event dispatch: one that reaches it is reported as unhandled
// and the program goes on.
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      async::report_unhandled(std::current_exception());
      return false;
    }
  }

  // Runs on every quit request (the controller's request_exit, a termination signal, the
  // session), before Qt asks the windows to close: a window still hiding itself in the tray,
  // or the tray icon's own window, would otherwise cancel the quit.
  std::function<void()> before_quit;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Quit && before_quit) before_quit();
    return QApplication::event(event);
  }
};

// How long a copy waits for one on its way out to let go of the runtime folder: an elevated
// restart starts while the copy before it still stops its proxy cores.
constexpr std::chrono::seconds INSTANCE_HANDOVER_WAIT{10};

// The language the user reads: the saved one, else the system's. Reads, never writes.
std::string user_language(const AppPaths& paths) {
  try {
    AppState saved = StateStore(paths).load_state();
    if (std::filesystem::exists(paths.state_file) && is_supported_language(saved.language)) return saved.language;
  } catch (const std::exception&) {
    // A runtime folder that cannot be read: the system's language serves.
  }
  return detect_system_language();
}

}  // namespace

void _tell_before_start(const AppPaths& paths, std::string_view key, std::initializer_list<TextArg> values) {
  I18N texts = LanguageManager(paths.i18n_dir).load(user_language(paths));
  ApplicationLanguage language;
  language.apply(texts.language);
  const std::string text = texts.gettext(key, values);
  QMessageBox box(QMessageBox::Information, util::qstr(texts.gettext("app.title")), util::qstr(text));
  // The program's own icon, as its window has (nothing else of the program is set up here).
  const QIcon icon = load_icon(paths.workspace / "docs" / "icon.ico");
  if (!icon.isNull()) box.setWindowIcon(icon);
  platform::quit_on_termination_request(&box, [&box] { box.reject(); });
  // Standard error, not the log: the log belongs to the running copy.
  std::fprintf(stderr, "%s\n", text.c_str());
  box.exec();
}

void _loop_exception_handler(async::TaskLoop&, const async::FailureContext& context) {
  std::string message = context.message.empty() ? "unknown" : context.message;
  get_logger("quorvane.task_loop")
      .log(LogLevel::Error, context.exception, "Task loop met an exception that nothing handled: %s", message);
}

async::Task<void> startup(AppController& controller) {
  co_await controller.load_cached_data();
  if (controller.should_fast_resume_connect()) {
    co_await controller.after_window_shown();
    controller.start_background_initialize();
    co_return;
  }
  bool ok = co_await controller.initialize();
  if (ok) co_await controller.after_window_shown();
}

int main(int argc, char** argv) {
  AppPaths paths = build_paths();
  bool resume_connect = has_option(platform::command_line_arguments(argc, argv), "--resume-connect");
  // Claimed before anything is written to the runtime folder, and let go only after everything
  // that writes there is gone. A copy that simply runs is told about at once; only one on its
  // way out is waited for: the copy that restarted this one elevated, or one that says it quits.
  InstanceLock instance(paths.runtime_root);
  const InstanceLock::Claim claim = instance.claim(
      INSTANCE_HANDOVER_WAIT, resume_connect ? InstanceLock::Handover::Expected : InstanceLock::Handover::IfAnnounced);
  if (claim != InstanceLock::Claim::Held) {
    Application application(argc, argv);
    QApplication::setStyle("Fusion");
    if (claim == InstanceLock::Claim::Busy) {
      _tell_before_start(paths, "app.already_running");
      return 0;
    }
    // Without a hold on its folder two copies could share it: better not to start at all.
    _tell_before_start(paths, "app.runtime_folder_unavailable",
                       {{"folder", paths.runtime_root}, {"reason", instance.problem()}});
    return 1;
  }
  configure_logging(paths);
  install_exception_logging();
  // What a copy that ended mid-write left behind; no other writer can be at work now.
  for (const auto& folder : {paths.runtime_root, paths.runtime_core_dir, paths.ads_cache_dir}) {
    util::remove_abandoned_temporary_files(folder);
  }

  Application application(argc, argv);
  QApplication::setStyle("Fusion");
  QIcon icon = load_icon(paths.workspace / "docs" / "icon.ico");
  if (!icon.isNull()) QApplication::setWindowIcon(icon);

  async::TaskLoop loop(&application);
  loop.set_exception_handler(_loop_exception_handler);

  AppController controller(paths, resume_connect);
  // A copy started while this one quits (after an elevated restart or an installer's start, or
  // while the shut-down stops the proxy cores) waits for it.
  auto quitting = [&instance] { instance.announce_quitting(); };
  QObject::connect(&controller, &AppController::request_exit, &application, quitting);
  QObject::connect(&controller, &AppController::request_exit, &application, &QApplication::quit);
  QObject::connect(&application, &QApplication::aboutToQuit, &application, quitting);
  QObject::connect(&application, &QApplication::aboutToQuit, &controller, &AppController::shutdown_sync);
  platform::quit_on_termination_request(&application, [] { QApplication::quit(); });

  ApplicationLanguage language;
  language.follow(&controller);
  if (!controller.preload()) return 0;

  MainWindow window(&controller);
  application.before_quit = [window = QPointer<MainWindow>(&window)] {
    if (window) window->prepare_exit();
  };
  window.show();

  QTimer::singleShot(0, &application, [&controller] { async::spawn(startup(controller), "startup"); });
  QApplication::exec();
  loop.close();
  return 0;
}

}  // namespace quorvane::app
