#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The one error type of failures in talking to the service. Its text is the message, preceded
// by the HTTP status in brackets when there is one: "[404] Not found".
class ApiError : public std::runtime_error {
 public:
  ApiError(std::optional<int> status_code, std::string message, std::optional<nlohmann::ordered_json> payload = std::nullopt);

  std::optional<int> status_code;
  std::string message;
  // The body of the error answer as received: its JSON value, or its raw text as a string.
  std::optional<nlohmann::ordered_json> payload;
};

// The error of a service answer with status 400 or above, with a readable message taken from
// the body's "detail", or "error" and "message", else "Unexpected server response". The message
// is outside text (see outside_text), with `secrets` hidden in it.
ApiError normalize_api_error(std::optional<int> status_code, std::optional<nlohmann::ordered_json> payload,
                             const std::vector<std::string>& secrets = {});

// The most characters of outside text that a message keeps.
constexpr std::size_t OUTSIDE_TEXT_LIMIT = 300;

// Text from outside the program (a service's message, an address it named, a library's report
// that quotes them) as it may be logged and shown: at most OUTSIDE_TEXT_LIMIT characters, then
// "…"; node links and each of `secrets` replaced by a mark; control characters as blanks;
// bytes that are not UTF-8 as U+FFFD. It reads no further into `text` than it needs.
std::string outside_text(std::string_view text, const std::vector<std::string>& secrets = {});

// The text of a failure as users and log lines see it (what() for standard exceptions).
std::string failure_text(const std::exception_ptr& error);

// A failure's report for the log: its type and its text.
std::string failure_report(const std::exception_ptr& error);

}  // namespace quorvane
