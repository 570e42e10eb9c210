/*
 * Puts a title and a message into a fixed XML template, escaping both so that their characters
 * cannot be read as markup.
 */
#include "quorvane/platform/toast_document.h"

namespace quorvane::platform {

namespace {
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an inserted entity is not escaped again: "<&" becomes
  // "&lt;&amp;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string toast_document(std::string_view title, std::string_view message) {
  return "<toast><visual><binding template='ToastGeneric'><text>" + escaped(title) + "</text><text>" +
         escaped(message) + "</text></binding></visual></toast>";
}

}  // namespace quorvane::platform
