#pragma once

// Administrator rights: whether the process has them, and starting a copy that has them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;

  // Whether the process runs with administrator rights. May throw when the system cannot say.
  virtual bool is_admin() const = 0;

  // Starts `program` with `arguments` (one argument vector) with administrator rights, after
  // the system's prompt, and answers whether the start began. It does not wait for the new
  // process. False: the user declined, or the program could not be started. Throws only when
  // the system facility itself cannot be reached.
  virtual bool start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
};

// The host's elevation. The elevated copy keeps using `runtime_root` as its runtime folder, and
// this process's server override, where the system would start it with a fresh environment or
// another user's folders.
std::shared_ptr<Elevation> host_elevation(const std::filesystem::path& runtime_root);

}  // namespace quorvane::platform
