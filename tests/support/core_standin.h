#pragma once

#include "quorvane/paths.h"

#include <QTemporaryDir>

#include <filesystem>
#include <string>

namespace quorvane::testing {

// An install folder and a runtime folder inside a temporary folder, with the proxy-core
// stand-in installed as the install's sing-box. The stand-in follows the script given here
// (commands in tests/support/tools/singbox_standin/main.cpp).
class CoreStandin {
 public:
  CoreStandin();

  const AppPaths& paths() const { return paths_; }
  // The script of the following starts.
  void script(const std::string& text) const;
  // A file in the runtime core folder (the stand-in's working folder).
  std::filesystem::path runtime_file(const std::string& name) const { return paths_.runtime_core_dir / name; }
  // How often the stand-in was started.
  int runs() const;

 private:
  QTemporaryDir folder_;
  AppPaths paths_;
};

std::string read_file(const std::filesystem::path& file);
// Creates the file's folder first when it is missing.
void write_file(const std::filesystem::path& file, const std::string& content);

// Waits until `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(long pid);

}  // namespace quorvane::testing
