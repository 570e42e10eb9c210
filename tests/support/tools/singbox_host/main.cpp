// singbox_host <install folder> <runtime folder>: starts the proxy core installed there with a
// small configuration, prints "started" once it is ready, then runs until it is killed.
#include "quorvane/async/run.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/services/singbox_manager.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QCoreApplication app(argc, argv);
  quorvane::async::TaskLoop loop;
  quorvane::RuntimeResourceManager resources(quorvane::build_paths(argv[1], argv[2]));
  quorvane::SingboxManager manager(resources);
  try {
    quorvane::async::run_until_complete(manager.start("{\n  \"inbounds\": []\n}"));
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << std::endl;
    return 1;
  }
  std::cout << "started" << std::endl;
  return app.exec();
}
