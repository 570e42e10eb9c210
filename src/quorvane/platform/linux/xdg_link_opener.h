#pragma once

#include "quorvane/platform/link_opener.h"

#include <filesystem>

namespace quorvane::platform {

// Opens links through the desktop's xdg-open, started on its own so that a browser it
// starts never ties up the program.
class XdgLinkOpener : public LinkOpener {
 public:
  // `opener`: the xdg-open program (an empty path: none is installed).
  explicit XdgLinkOpener(std::filesystem::path opener);
  void open(const std::string& url) override;

 private:
  std::filesystem::path opener_;
};

}  // namespace quorvane::platform
