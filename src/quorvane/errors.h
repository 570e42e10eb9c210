#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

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
// the body's "detail", or "error" and "message", else "Unexpected server response".
ApiError normalize_api_error(std::optional<int> status_code, std::optional<nlohmann::ordered_json> payload);

// The text of a failure as users and log lines see it (what() for standard exceptions).
std::string failure_text(const std::exception_ptr& error);

// A failure's report for the log: its type and its text.
std::string failure_report(const std::exception_ptr& error);

}  // namespace quorvane
