#pragma once

#include "quorvane/platform/link_opener.h"

#include <stdexcept>
#include <vector>

namespace quorvane::testing {

// Records the addresses handed to the desktop; fails when told to.
class FakeLinkOpener : public platform::LinkOpener {
 public:
  std::string failure;  // non-empty: every open fails with this text
  std::vector<std::string> opened;

  void open(const std::string& url) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    opened.push_back(url);
  }
};

}  // namespace quorvane::testing
