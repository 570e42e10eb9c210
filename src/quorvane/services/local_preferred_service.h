#pragma once

// The preferred-address search: runs the speed-test tool in the runtime core folder, hands its
// console lines to a progress callback, notices when it has written result.csv, and reads that
// table into per-country lists of entry addresses.

#include "quorvane/async/task.h"
#include "quorvane/models.h"

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane {

class RuntimeResourceManager;

// Data-centre codes ("colos") the tool reports, and the countries they stand for.
extern const std::set<std::string, std::less<>> HK_COLO_CODES;
extern const std::set<std::string, std::less<>> US_COLO_CODES;
extern const std::map<std::string, std::string, std::less<>> COLO_COUNTRY_MAP;

class LocalPreferredService {
 public:
  using ProgressCallback = std::function<void(const std::string&)>;

  static constexpr int DEFAULT_TIMEOUT_SECONDS = 900;
  // How long a tool asked to end may take before it is killed.
  static constexpr std::chrono::milliseconds DEFAULT_STOP_GRACE{5000};

  explicit LocalPreferredService(RuntimeResourceManager& resources,
                                 std::chrono::milliseconds stop_grace = DEFAULT_STOP_GRACE);
  LocalPreferredService(const LocalPreferredService&) = delete;
  LocalPreferredService& operator=(const LocalPreferredService&) = delete;

  // One search. Fails with the texts users see: the tool missing, "Local preferred timed out",
  // "cfst exited with code N", or the result table's own errors; ends as cancelled after
  // cancel(). However it ends without a result, the tool does not outlive it.
  async::Task<LocalPreferredResult> run(ProgressCallback progress_cb = {},
                                        int timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

  // Marks the search as cancelled and ends a running tool: asked first, killed when it has not
  // ended within the grace time. Returns once it has ended; at once when none runs.
  async::Task<void> cancel();

  // One output line of the tool as text: UTF-8 when the bytes are valid UTF-8; otherwise the
  // decoding with the fewest replacement characters, then the longest stripped text, among
  // UTF-8, the system's preferred encoding, the Windows ANSI code page and GBK.
  static std::string _decode_output(std::string_view raw);

  // Reads the tool's result table (see the .cpp for its rules).
  static LocalPreferredResult _parse_result(const std::filesystem::path& result_path);

  // The upper-case two-letter country of a colo, none when it names none.
  static std::optional<std::string> _classify_country(std::string_view colo);

  RuntimeResourceManager& resources;

 private:
  async::Task<void> _read_output(ProgressCallback progress_cb, std::filesystem::path result_path);

  std::shared_ptr<QProcess> _process;
  bool _cancel_requested = false;
  std::chrono::milliseconds stop_grace_;
};

}  // namespace quorvane
