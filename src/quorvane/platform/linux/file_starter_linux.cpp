#include "quorvane/platform/file_starter.h"

#include "quorvane/util/qt_text.h"

#include <QProcess>

#include <stdexcept>

namespace quorvane::platform {

namespace {

// Runs the file as a program of its own, with no arguments: detached, so that it lives on
// when this program quits to make way for it.
class DetachedFileStarter : public FileStarter {
 public:
  void start(const std::filesystem::path& file) override {
    if (!QProcess::startDetached(util::qpath(file), {})) {
      throw std::runtime_error("Cannot start " + util::path_text(file));
    }
  }
};

}  // namespace

std::shared_ptr<FileStarter> host_file_starter() { return std::make_shared<DetachedFileStarter>(); }

}  // namespace quorvane::platform
