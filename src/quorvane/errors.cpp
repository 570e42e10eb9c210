#include "quorvane/errors.h"

#include "quorvane/async/errors.h"
#include "quorvane/util/text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorvane {

namespace {

std::string text_form(std::optional<int> status_code, const std::string& message) {
  if (!status_code) return message;
  return "[" + std::to_string(*status_code) + "] " + message;
}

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
  std::string text = util::strip(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

ApiError::ApiError(std::optional<int> status_code, std::string message, std::optional<nlohmann::ordered_json> payload)
    : std::runtime_error(text_form(status_code, message)),
      status_code(status_code),
      message(std::move(message)),
      payload(std::move(payload)) {}

ApiError normalize_api_error(std::optional<int> status_code, std::optional<nlohmann::ordered_json> payload) {
  std::string message = "Unexpected server response";
  if (payload && payload->is_object()) {
    if (auto detail = nonblank_member(*payload, "detail")) {
      message = *detail;
    } else if (auto error = nonblank_member(*payload, "error")) {
      message = *error;
      if (auto extra = nonblank_member(*payload, "message")) message += ": " + *extra;
    }
  }
  return ApiError(status_code, std::move(message), std::move(payload));
}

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
