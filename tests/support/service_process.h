#pragma once

#include "quorvane/controller.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <fstream>
#include <string>

namespace quorvane::testing {

// The service stand-in program serving `nodes` generated nodes on a port of its choosing.
class ServiceProcess {
 public:
  explicit ServiceProcess(int nodes) {
    const QString port_file = folder_.filePath("port");
    process_.start(QString(QUORVANE_TEST_TOOLS_DIR) + "/service_standin",
                   {"--nodes", QString::number(nodes), "--port-file", port_file});
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream(port_file.toStdString()) >> port_;
      if (port_ == 0) QThread::msleep(10);
    }
  }
  ~ServiceProcess() {
    process_.kill();
    process_.waitForFinished();
  }
  bool ready() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A controller that synchronises with this service alone, without pauses between tries.
  ControllerOptions controller_options() const {
    ControllerOptions options;
    options.sync.bootstrap_current_server = base_url();
    options.sync.bootstrap_spare_server = base_url();
    options.sync.pause = [](std::chrono::milliseconds) -> async::Task<void> { co_return; };
    return options;
  }

 private:
  QTemporaryDir folder_;
  QProcess process_;
  int port_ = 0;
};

}  // namespace quorvane::testing
