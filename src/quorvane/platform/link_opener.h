#pragma once

// Hands a web address to the desktop, which opens it in the default browser.

#include <memory>
#include <string>

namespace quorvane::platform {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Returns once the desktop has taken the address; throws when it cannot be handed on.
  virtual void open(const std::string& url) = 0;
};

std::shared_ptr<LinkOpener> host_link_opener();

}  // namespace quorvane::platform
