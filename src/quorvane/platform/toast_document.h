#pragma once

// The toast notification document of Windows: a title line and a message line.

#include <string>
#include <string_view>

namespace quorvane::platform {

// "<toast><visual><binding template='ToastGeneric'><text>" title "</text><text>" message
// "</text></binding></visual></toast>", with the texts escaped for XML (& < > " '), so that
// any text gives a well-formed document that shows it as written.
std::string toast_document(std::string_view title, std::string_view message);

}  // namespace quorvane::platform
