#include "quorvane/app.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/command_line.h"
#include "quorvane/controller.h"
#include "quorvane/logging_utils.h"
#include "quorvane/paths.h"
#include "quorvane/platform/termination.h"
#include "quorvane/ui/icon_file.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/util/qt_text.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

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
};

}  // namespace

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
  configure_logging(paths);
  install_exception_logging();
  bool resume_connect = has_option(arguments_of(argc, argv), "--resume-connect");

  Application application(argc, argv);
  QApplication::setStyle("Fusion");
  QIcon icon = load_icon(paths.workspace / "docs" / "icon.ico");
  if (!icon.isNull()) QApplication::setWindowIcon(icon);

  async::TaskLoop loop(&application);
  loop.set_exception_handler(_loop_exception_handler);

  AppController controller(paths, resume_connect);
  QObject::connect(&controller, &AppController::request_exit, &application, &QApplication::quit);
  QObject::connect(&application, &QApplication::aboutToQuit, &controller, &AppController::shutdown_sync);
  platform::quit_on_termination_request(&application, [] { QApplication::quit(); });

  if (!controller.preload()) return 0;

  MainWindow window(&controller);
  window.show();

  QTimer::singleShot(0, &application, [&controller] { async::spawn(startup(controller), "startup"); });
  QApplication::exec();
  loop.close();
  return 0;
}

}  // namespace quorvane::app
