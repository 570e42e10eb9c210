/*
 * Runs an external speed-test tool, hands its output on line by line as progress, and turns the
 * CSV file it writes into addresses grouped by country. A run deletes the old result file before
 * the start, reads output until the tool announces the new file or exits, and parses that file
 * only after the tool has ended. The running process and the cancel flag are shared between a run
 * and cancel, which can be called while the run is suspended. Both are reset on every way out of a
 * run, so one service object is meant for one run at a time.
 */
#include "quorvane/services/local_preferred_service.h"

#include "quorvane/async/any_signal.h"
#include "quorvane/async/awaitables.h"
#include "quorvane/async/combinators.h"
#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"
#include "quorvane/platform/text_codecs.h"
#include "quorvane/platform/tool_process.h"
#include "quorvane/services/runtime_resources.h"
#include "quorvane/util/csv.h"
#include "quorvane/util/file_read.h"
#include "quorvane/util/ip_address.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/time.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace quorvane {

// The transparent comparator in these tables lets them be searched with other string types without
// building a std::string.
const std::set<std::string, std::less<>> HK_COLO_CODES{"HKG"};

// Consulted before COLO_COUNTRY_MAP, which has no entry for the United States, so a code missing
// here yields no country.
const std::set<std::string, std::less<>> US_COLO_CODES{
    "ABQ", "ANC", "ATL", "AUS", "BGR", "BNA", "BOS", "BUF", "CLE", "CLT", "CMH", "DEN",
    "DFW", "DTW", "EWR", "FSD", "HNL", "IAD", "IAH", "IND", "JAX", "LAS", "LAX", "MCI",
    "MEM", "MIA", "MSP", "OKC", "OMA", "ORD", "ORF", "PDX", "PHL", "PHX", "PIT", "RDU",
    "RIC", "SAN", "SAT", "SEA", "SFO", "SJC", "SLC", "SMF", "STL", "TLH", "TPA",
};

// Keys must be upper case, because _classify_country converts its input before the lookup. HKG is
// listed here too, but HK_COLO_CODES answers for it first.
const std::map<std::string, std::string, std::less<>> COLO_COUNTRY_MAP{
    {"ACC", "GH"}, {"AKL", "NZ"}, {"ALA", "KZ"}, {"AMM", "JO"}, {"AMS", "NL"}, {"ARN", "SE"}, {"ATH", "GR"}, {"AUH", "AE"},
    {"BAH", "BH"}, {"BCN", "ES"}, {"BEG", "RS"}, {"BER", "DE"}, {"BEY", "LB"}, {"BKK", "TH"}, {"BLR", "IN"}, {"BNE", "AU"},
    {"BOG", "CO"}, {"BOM", "IN"}, {"BRU", "BE"}, {"BUD", "HU"}, {"CAI", "EG"}, {"CAN", "CN"}, {"CDG", "FR"}, {"CEB", "PH"},
    {"CGK", "ID"}, {"CHC", "NZ"}, {"CMB", "LK"}, {"CMN", "MA"}, {"CPH", "DK"}, {"CPT", "ZA"}, {"DAC", "BD"}, {"DAD", "VN"},
    {"DEL", "IN"}, {"DME", "RU"}, {"DMK", "TH"}, {"DOH", "QA"}, {"DPS", "ID"}, {"DUB", "IE"}, {"DUS", "DE"}, {"DXB", "AE"},
    {"EDI", "GB"}, {"EVN", "AM"}, {"EZE", "AR"}, {"FCO", "IT"}, {"FRA", "DE"}, {"GIG", "BR"}, {"GMP", "KR"}, {"GRU", "BR"},
    {"GUA", "GT"}, {"GVA", "CH"}, {"GYD", "AZ"}, {"GYE", "EC"}, {"HAM", "DE"}, {"HAN", "VN"}, {"HEL", "FI"}, {"HKG", "HK"},
    {"HND", "JP"}, {"HYD", "IN"}, {"ICN", "KR"}, {"ISB", "PK"}, {"IST", "TR"}, {"JED", "SA"}, {"JNB", "ZA"}, {"KBP", "UA"},
    {"KEF", "IS"}, {"KHH", "TW"}, {"KHI", "PK"}, {"KIX", "JP"}, {"KTM", "NP"}, {"KUL", "MY"}, {"KWI", "KW"}, {"LED", "RU"},
    {"LGW", "GB"}, {"LHE", "PK"}, {"LHR", "GB"}, {"LIM", "PE"}, {"LIS", "PT"}, {"LOS", "NG"}, {"LUX", "LU"}, {"MAA", "IN"},
    {"MAD", "ES"}, {"MAN", "GB"}, {"MCT", "OM"}, {"MEL", "AU"}, {"MEX", "MX"}, {"MFM", "MO"}, {"MLE", "MV"}, {"MNL", "PH"},
    {"MRS", "FR"}, {"MUC", "DE"}, {"MXP", "IT"}, {"NBO", "KE"}, {"NRT", "JP"}, {"ORY", "FR"}, {"OSL", "NO"}, {"OTP", "RO"},
    {"PEK", "CN"}, {"PEN", "MY"}, {"PER", "AU"}, {"PNH", "KH"}, {"PRG", "CZ"}, {"PTY", "PA"}, {"PVG", "CN"}, {"QRO", "MX"},
    {"RGN", "MM"}, {"RUH", "SA"}, {"SAW", "TR"}, {"SCL", "CL"}, {"SGN", "VN"}, {"SIN", "SG"}, {"SJO", "CR"}, {"SOF", "BG"},
    {"SUB", "ID"}, {"SVO", "RU"}, {"SYD", "AU"}, {"SZX", "CN"}, {"TAS", "UZ"}, {"TBS", "GE"}, {"TLV", "IL"}, {"TPE", "TW"},
    {"TUN", "TN"}, {"UIO", "EC"}, {"VIE", "AT"}, {"VTE", "LA"}, {"WAW", "PL"}, {"YUL", "CA"}, {"YVR", "CA"}, {"YYZ", "CA"},
    {"ZAG", "HR"}, {"ZRH", "CH"},
};

namespace {

using async::Task;

const Logger& logger() {
  // Created at the first call rather than during static initialisation, so it does not depend on
  // the order in which other globals are set up.
  static const Logger log = get_logger("quorvane.services.local_preferred_service");
  return log;
}

constexpr qint64 kReadSize = 4096;
// The most output that is held back while no line end arrives; beyond it the text is emitted as if
// it were a line, which keeps the buffer bounded.
constexpr std::size_t kLongestLine = 65536;
// Searched for in lower-cased output, so it has to be lower case itself.
constexpr std::string_view kReadyMarker = "result.csv";
// The character U+FFFD in UTF-8, which stands in decoded text for bytes that could not be decoded.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A tool still running when its last owner lets go of it is killed: a search that is
// destroyed unfinished (the program closing under it) leaves no tool behind.
std::shared_ptr<QProcess> make_tool_process() {
  // Several coroutines hold a copy of the pointer, so this runs when the last of them lets go. The
  // wait blocks the thread, for at most the grace period, because a deleter cannot suspend.
  return std::shared_ptr<QProcess>(new QProcess, [](QProcess* process) {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(static_cast<int>(LocalPreferredService::DEFAULT_STOP_GRACE.count()));
    }
    delete process;
  });
}

bool is_running(const QProcess& process) { return process.state() != QProcess::NotRunning; }

bool file_exists(const fs::path& path) {
  // With an error code the check does not throw; a path that cannot be examined counts as missing.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

Task<void> wait_for_exit(std::shared_ptr<QProcess> process) {
  while (is_running(*process)) co_await async::signal(process.get(), &QProcess::stateChanged);
}

// Waits until the child has either started or failed to start; a failure raises the
// system's reason.
Task<void> wait_until_started(std::shared_ptr<QProcess> process) {
  while (process->state() == QProcess::Starting) co_await async::signal(process.get(), &QProcess::stateChanged);
  if (process->error() == QProcess::FailedToStart) throw std::runtime_error(util::str(process->errorString()));
}

// Asks the tool to end, and kills it when it has not ended within `grace`.
Task<void> end_tool(std::shared_ptr<QProcess> process, std::chrono::milliseconds grace) {
  if (!is_running(*process)) co_return;
  platform::ask_tool_to_end(*process);
  // A coroutine cannot co_await inside a catch handler, so the time-out is only noted there and
  // the kill follows after the block.
  bool ended = true;
  try {
    co_await async::wait_for(wait_for_exit(process), grace);
  } catch (const async::TimeoutError&) {
    ended = false;
  }
  if (ended) co_return;
  process->kill();
  // kill returns before the process is gone, so the end is awaited; callers can then read the exit
  // code or the result file.
  co_await wait_for_exit(process);
}

// Ignores case, hyphens and underscores, so "UTF-8", "utf_8" and "utf8" all match.
bool is_utf8_name(std::string_view encoding) {
  std::string name;
  for (char c : util::to_lower_ascii(encoding)) {
    if (c != '-' && c != '_') name.push_back(c);
  }
  return name == "utf8";
}

std::size_t code_point_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // In UTF-8 the bytes of the form 10xxxxxx continue a character, so counting the others counts
    // characters: a two-byte letter adds one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::size_t replacement_count(std::string_view text) {
  std::size_t count = 0;
  // Going on one byte further cannot count a mark twice, because its three bytes do not overlap
  // with a shifted copy of themselves.
  for (std::size_t at = text.find(kReplacement); at != std::string_view::npos; at = text.find(kReplacement, at + 1)) {
    ++count;
  }
  return count;
}

// A folder at the path is refused as opening it for reading would be.
std::string read_result_file(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) {
    throw fs::filesystem_error("Cannot read the file", path, std::make_error_code(std::errc::is_a_directory));
  }
  return util::read_whole_file(path);
}

}  // namespace

LocalPreferredService::LocalPreferredService(RuntimeResourceManager& resources, std::chrono::milliseconds stop_grace)
    : resources(resources), stop_grace_(stop_grace) {}

Task<LocalPreferredResult> LocalPreferredService::run(ProgressCallback progress_cb, int timeout_seconds) {
  resources.ensure();
  fs::path tool = resources.cfst_path();
  if (!file_exists(tool)) throw std::runtime_error(std::string(CFST_EXECUTABLE) + " not found");
  fs::path result_path = resources.paths.cfst_result_file;
  // A file left by an earlier run would otherwise satisfy the checks for a finished result and be
  // parsed as if it were new.
  if (file_exists(result_path)) fs::remove(result_path);

  logger().info("Starting local preferred IP scan");
  _cancel_requested = false;
  std::shared_ptr<QProcess> process = make_tool_process();
  platform::prepare_tool_process(*process);
  process->setProgram(util::qpath(tool));
  QStringList arguments;
  for (const auto& argument : CFST_ARGS) arguments << util::qstr(argument);
  process->setArguments(arguments);
  process->setWorkingDirectory(util::qpath(resources.paths.runtime_core_dir));
  // Both output channels arrive in one stream, so the single read loop also sees what the tool
  // writes to standard error.
  process->setProcessChannelMode(QProcess::MergedChannels);
  // A tool that asks for input gets the end of file at once instead of waiting for a key.
  process->setStandardInputFile(QProcess::nullDevice());
  process->start(QIODevice::ReadOnly);
  try {
    platform::tool_process_started(*process);
    co_await wait_until_started(process);
  } catch (const std::exception&) {
    // The guard `idle` does not exist yet at this point, so the flag is reset by hand.
    _cancel_requested = false;
    throw;
  }
  // Set only once the tool has started; _read_output and cancel both take the process from here.
  _process = process;

  // Every way out from here leaves the service idle.
  struct Idle {
    LocalPreferredService& service;
    // Being a destructor, this also runs when the coroutine is destroyed while it is suspended.
    ~Idle() {
      service._process.reset();
      service._cancel_requested = false;
    }
  } idle{*this};

  std::optional<LocalPreferredResult> result;
  // Both failures are only recorded in the handlers, because ending the tool needs co_await, which
  // a handler does not allow.
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // The limit covers reading the output and waiting for the tool to end, but not the parsing
    // that follows.
    co_await async::wait_for(_read_output(std::move(progress_cb), result_path), std::chrono::seconds(timeout_seconds));
    result = _parse_result(result_path);
  } catch (const async::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (timed_out) {
    // Finds the tool through _process, which is still set because `idle` lives until the coroutine
    // is left.
    co_await cancel();
    throw async::TimeoutError("Local preferred timed out");
  }
  if (failure) {
    // Cancelled from outside, or failed: the tool is no use any more.
    co_await end_tool(process, stop_grace_);
    // Raised only after the tool has ended. If the parsing failed, the tool had ended before and
    // end_tool returned at once.
    std::rethrow_exception(failure);
  }
  // `result` holds a value here, since the time-out and every other failure have thrown above.
  logger().info("Local preferred completed with %s entries", result->entries.size());
  co_return std::move(*result);
}

Task<void> LocalPreferredService::cancel() {
  // Set before the tool is asked to end, so that _read_output finds it when the exit wakes it and
  // can report a cancellation instead of an exit code.
  _cancel_requested = true;
  // An own copy keeps the process alive across the wait, even when the run finishes meanwhile and
  // resets _process.
  std::shared_ptr<QProcess> process = _process;
  if (!process || !is_running(*process)) co_return;
  co_await end_tool(process, stop_grace_);
}

Task<void> LocalPreferredService::_read_output(ProgressCallback progress_cb, fs::path result_path) {
  std::shared_ptr<QProcess> process = _process;
  if (!process) throw std::logic_error("The speed-test tool is not running");
  std::string buffer;
  bool result_ready = false;
  // Needs both the announcement and the file. The file is looked up again at each call, so one
  // that has vanished since no longer counts.
  auto ready = [&] { return result_ready && file_exists(result_path); };
  auto emit_line = [&](std::string_view raw) {
    std::string text = util::strip(_decode_output(raw));
    if (text.empty()) return;
    if (progress_cb) progress_cb(text);
    // The file must exist when its name is printed; a mention before it has been written does not
    // end the reading.
    if (util::to_lower_ascii(text).find(kReadyMarker) != std::string::npos && file_exists(result_path)) {
      result_ready = true;
    }
  };

  while (!ready()) {
    QByteArray chunk = process->read(kReadSize);
    if (chunk.isEmpty()) {
      // Asked only after a read has returned nothing, so output still buffered when the tool exits
      // is drained first.
      if (!is_running(*process)) break;  // the end of the output
      // Wakes on new output as well as on a change of state; without the second, a tool that exits
      // silently would leave the loop waiting.
      co_await async::any_signal(process.get(), &QProcess::readyRead, &QProcess::stateChanged);
      continue;
    }
    buffer.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    while (true) {
      std::size_t at = buffer.find_first_of("\r\n");
      if (at == std::string::npos) {
        if (buffer.size() > kLongestLine) {
          emit_line(buffer);
          buffer.clear();
        }
        break;
      }
      std::string line = buffer.substr(0, at);
      // Skips the whole run of line ends, so "\r\n" does not produce an empty line, and a progress
      // line redrawn with a lone "\r" counts as a line. From "a\r\nb" the line is "a" and "b"
      // stays in the buffer.
      std::size_t rest = buffer.find_first_not_of("\r\n", at);
      buffer.erase(0, rest == std::string::npos ? buffer.size() : rest);
      emit_line(line);
      if (ready()) {
        // What the tool prints after announcing its result is of no interest.
        buffer.clear();
        break;
      }
    }
  }
  // The last line may come without a line end, and it can still be the one that announces the
  // result.
  if (!buffer.empty()) emit_line(buffer);

  if (ready()) {
    // The result is there, so the tool is not left to finish by itself. If it has exited already,
    // this returns at once.
    co_await end_tool(process, stop_grace_);
  } else {
    co_await wait_for_exit(process);
  }
  int code = platform::tool_exit_code(*process);
  // A non-zero code alone is no failure: a tool ended above after delivering its file may well
  // return one.
  if (code != 0 && !file_exists(result_path)) {
    if (_cancel_requested) throw async::Cancelled{};
    throw std::runtime_error("cfst exited with code " + std::to_string(code));
  }
}

std::string LocalPreferredService::_decode_output(std::string_view raw) {
  if (util::is_valid_utf8(raw)) return std::string(raw);
  const std::array<std::string, 4> candidates{"utf-8", platform::preferred_encoding(), "mbcs", "gbk"};
  std::string best;
  // Replacement marks first, then the negated length, so the smallest pair has the fewest marks
  // and, among equals, the most characters. (0, -12) beats (0, -8), and both beat (1, -20).
  std::optional<std::pair<std::size_t, std::ptrdiff_t>> best_score;
  for (const auto& encoding : candidates) {
    if (encoding.empty()) continue;
    std::optional<std::string> decoded =
        is_utf8_name(encoding) ? std::optional(util::sanitize_utf8(raw)) : platform::decode_text(raw, encoding);
    if (!decoded) continue;
    std::pair<std::size_t, std::ptrdiff_t> score{replacement_count(*decoded),
                                                 -static_cast<std::ptrdiff_t>(code_point_count(util::strip(*decoded)))};
    // The comparison is strict, so on a tie the earlier candidate stays.
    if (!best_score || score < *best_score) {
      best_score = score;
      best = std::move(*decoded);
    }
  }
  return best;
}

// The table has a header line and one line per tested address; cell 1 is the address and
// cell 7 the colo. Rows that are short, whose address is not an IP address or whose colo names
// no country are skipped. An address keeps the place and country of its first usable row in
// `entries`, is listed under every country it was seen with, and `address_meta` holds its last.
LocalPreferredResult LocalPreferredService::_parse_result(const fs::path& result_path) {
  if (!file_exists(result_path)) throw std::runtime_error("result.csv not found");
  std::string text = read_result_file(result_path);
  std::string_view content = text;
  // Without this the byte-order mark would become part of the first cell.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);

  LocalPreferredResult result;
  for (const auto& row : util::read_csv_rows(util::sanitize_utf8(content))) {
    if (row.size() < 7) continue;
    std::string address = util::strip(row[0]);
    // This also drops the header line, which needs no handling of its own because a column title
    // is not an IP address.
    if (!util::is_ip_address(address)) continue;
    std::string colo = util::unicode_upper(util::strip(row[6]));
    std::optional<std::string> country = _classify_country(colo);
    if (!country) continue;
    // address_meta doubles as the record of addresses already seen, so this test has to come
    // before the assignment at the end of the loop.
    if (result.address_meta.find(address) == result.address_meta.end()) {
      TextMap<std::string> entry;
      entry["address"] = address;
      entry["country_code"] = *country;
      entry["colo"] = colo;
      result.entries.push_back(std::move(entry));
    }
    // An address seen first with HKG and then with NRT has one entry, for HK, is listed under both
    // HK and JP, and ends with JP in address_meta.
    auto& listed = result.by_country[*country];
    if (std::find(listed.begin(), listed.end(), address) == listed.end()) listed.push_back(address);
    TextMap<std::string> meta;
    meta["country_code"] = *country;
    meta["colo"] = colo;
    result.address_meta[address] = std::move(meta);
  }
  // A result that is returned therefore has at least one entry; a table without usable rows is an
  // error.
  if (result.entries.empty()) throw std::runtime_error("No usable local preferred IPs found");
  result.last_updated = util::iso_local_timestamp(util::system_now());
  return result;
}

std::optional<std::string> LocalPreferredService::_classify_country(std::string_view colo) {
  std::string c = util::unicode_upper(util::strip(colo));
  if (c.empty() || c == "N/A") return std::nullopt;
  if (HK_COLO_CODES.contains(c)) return "HK";
  if (US_COLO_CODES.contains(c) || c == "US") return "US";
  // Two letters are taken to be a country code already, so "JP" is returned as it is. Code points
  // are counted because a letter outside ASCII takes several bytes.
  QList<uint> code_points = util::qstr(c).toUcs4();
  if (code_points.size() == 2 && std::all_of(code_points.begin(), code_points.end(), [](uint cp) {
        return QChar::isLetter(static_cast<char32_t>(cp));
      })) {
    return c;
  }
  // Everything else goes through the table: "NRT" gives "JP", and an unlisted code gives no
  // country, which makes _parse_result skip the row.
  auto found = COLO_COUNTRY_MAP.find(c);
  if (found == COLO_COUNTRY_MAP.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvane
