#pragma once

#include "quorvane/platform/file_starter.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Records the files started; fails every start when given a text.
class FakeFileStarter : public platform::FileStarter {
 public:
  std::string failure;
  std::vector<std::filesystem::path> started;

  void start(const std::filesystem::path& file) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    started.push_back(file);
  }
};

}  // namespace quorvane::testing
