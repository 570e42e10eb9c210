#pragma once

// Conversions at the boundary between our UTF-8 strings and paths and Qt's QString.

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::util {

inline QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string str(const QString& text) { return text.toStdString(); }
inline std::string str(const QByteArray& bytes) { return bytes.toStdString(); }

// Upper case by the full Unicode mapping, as Python's str.upper() does it.
inline std::string unicode_upper(std::string_view text) { return str(qstr(text).toUpper()); }

inline std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }
inline QString qpath(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// The UTF-8 text of a path, for logs, messages and JSON.
inline std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quorvane::util
