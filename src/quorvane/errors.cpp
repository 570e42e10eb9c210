/*
 * Turns failures into text that can be logged and shown. For an error answer of the service,
 * normalize_api_error picks a message from the JSON body, passes it through outside_text and wraps
 * it in an ApiError, whose what() also carries the status. For an exception already in flight,
 * failure_text and failure_report rethrow the pointer to learn what it holds. The functions keep
 * no state between calls; the secrets to hide come in with each call.
 */
#include "quorvane/errors.h"

#include "quorvane/async/errors.h"
#include "quorvane/util/text.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorvane {

namespace {

std::string text_form(std::optional<int> status_code, const std::string& message) {
  if (!status_code) return message;
  return "[" + std::to_string(*status_code) + "] " + message;
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
// cannot read is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The trimmed text of a string member, or nothing when the member is absent, not a string,
// or blank.
std::optional<std::string> nonblank_member(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // get_ref throws on a value of another type, so the is_string test has to come first.
  std::string text = util::strip(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The base class is initialised before the members, so text_form still reads the whole message
// before it is moved into the member.
ApiError::ApiError(std::optional<int> status_code, std::string message, std::optional<nlohmann::ordered_json> payload)
    : std::runtime_error(text_form(status_code, message)),
      status_code(status_code),
      message(std::move(message)),
      payload(std::move(payload)) {}

// "detail" wins over "error", and "message" is used only beside "error". Status 429 with {"error":
// "Quota", "message": "Try later"} gives the message "Quota: Try later" and the what() text "[429]
// Quota: Try later". The payload is moved last because the message is read from it, and it is kept
// unfiltered.
ApiError normalize_api_error(std::optional<int> status_code, std::optional<nlohmann::ordered_json> payload,
                             const std::vector<std::string>& secrets) {
  std::string message = "Unexpected server response";
  if (payload && payload->is_object()) {
    if (auto detail = nonblank_member(*payload, "detail")) {
      message = outside_text(*detail, secrets);
    } else if (auto error = nonblank_member(*payload, "error")) {
      message = outside_text(*error, secrets);
      if (auto extra = nonblank_member(*payload, "message")) message += ": " + outside_text(*extra, secrets);
    }
  }
  return ApiError(status_code, std::move(message), std::move(payload));
}

std::string outside_text(std::string_view text, const std::vector<std::string>& secrets) {
  // A node link carries the user's credentials for that node; it ends where a link cannot go on.
  constexpr std::string_view link_scheme = "vless://";
  constexpr std::string_view link_mark = "[node link]";
  constexpr std::string_view secret_mark = "[hidden]";
  auto link_end = [text](std::size_t at) {
    while (at < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') break;
      ++at;
    }
    return at;
  };

  std::string kept;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Tested only while input remains, so a text of exactly 300 plain characters gets no "…".
    if (characters >= OUTSIDE_TEXT_LIMIT) {
      kept += "…";
      break;
    }
    const std::string_view rest = text.substr(at);
    // An empty secret would match everywhere and move the position by nothing, so the loop would
    // not end.
    auto secret = std::find_if(secrets.begin(), secrets.end(),
                               [rest](const std::string& s) { return !s.empty() && rest.starts_with(s); });
    if (secret != secrets.end()) {
      kept += secret_mark;
      characters += secret_mark.size();
      at += secret->size();
      continue;
    }
    if (util::starts_with_ignoring_case(rest, link_scheme)) {
      kept += link_mark;
      characters += link_mark.size();
      at = link_end(at + link_scheme.size());
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // The control characters U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8. Both
    // bytes are consumed for one blank.
    const bool c1_control = c == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[at + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1_control) {
      kept += ' ';  // a line break of the service's would start a forged log line
      at += c1_control ? 2 : 1;
    } else {
      // One character: its first byte and the continuation bytes after it.
      std::size_t end = at + 1;
      while (end < text.size() && end - at < 4 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
      kept.append(text, at, end - at);
      at = end;
    }
    ++characters;
  }
  // Stray bytes were copied and counted as they came and are replaced here. The cut falls between
  // characters, so it does not split a valid one.
  return util::sanitize_utf8(kept);
}

// Rethrowing is the standard way to reach the object behind an exception_ptr. A null pointer gives
// an empty text.
std::string failure_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const async::Cancelled&) {
    return "Cancelled";
  } catch (...) {
    return "Unknown failure";
  }
}

// The type can be asked for only while the exception is being handled, hence the rethrow. A
// std::runtime_error saying "disk full" gives "std::runtime_error: disk full".
std::string failure_report(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = type ? demangle(type->name()) : "unknown";
    return name + ": " + failure_text(error);
  }
}

}  // namespace quorvane
