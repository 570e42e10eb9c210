/*
 * Converts between UTF-8 and UTF-16 in two calls each, one to measure and one to fill a string of
 * that size.
 */
#pragma once

// UTF-8 text to and from the UTF-16 text of the Windows API.

#include <windows.h>

#include <string>
#include <string_view>

namespace quorvane::platform {

inline std::wstring widen(std::string_view text) {
  // The API rejects a length of zero.
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the terminator: "abc" measures 4 and gets a string of 3, while 1 is empty text
  // and 0 a failure.
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace quorvane::platform
