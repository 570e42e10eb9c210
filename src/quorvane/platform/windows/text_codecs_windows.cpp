/*
 * Turns bytes in a Windows code page into UTF-8. An encoding name is mapped to a code page number,
 * the system is asked whether it has that page, and the bytes are then converted through UTF-16,
 * in one go if all are valid and piece by piece otherwise. An unknown name or page gives no value
 * rather than an error.
 */
#include "quorvane/platform/text_codecs.h"

#include "quorvane/util/text.h"

#include <QString>

#include <windows.h>

#include <string>

namespace quorvane::platform {

namespace {

std::optional<UINT> code_page_of(std::string_view encoding) {
  std::string name = util::to_lower_ascii(encoding);
  if (name == "mbcs") return CP_ACP;
  if (name == "gbk") return 936;
  // "cp1252" gives 1252 from the text after the prefix. A bare "cp" fails the size test, and "cpx"
  // makes stoul throw; both end as no code page.
  if (name.starts_with("cp") && name.size() > 2) {
    try {
      return static_cast<UINT>(std::stoul(name.substr(2)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One conversion of `length` bytes that must all be valid; empty when they are not.
std::wstring convert_strictly(UINT code_page, const char* bytes, int length) {
  // Without an output buffer the call only measures, and it returns 0 for invalid bytes.
  int size = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, wide.data(), size);
  return wide;
}

}  // namespace

std::string preferred_encoding() { return "cp" + std::to_string(::GetACP()); }

std::optional<std::string> decode_text(std::string_view raw, std::string_view encoding) {
  std::optional<UINT> code_page = code_page_of(encoding);
  if (!code_page) return std::nullopt;
  CPINFO info;
  if (!::GetCPInfo(*code_page, &info)) return std::nullopt;
  // Must come before the conversion, where an empty result means invalid input.
  if (raw.empty()) return std::string();

  std::wstring wide = convert_strictly(*code_page, raw.data(), static_cast<int>(raw.size()));
  if (wide.empty()) {
    // Not valid as a whole: character by character, U+FFFD for each byte that starts none.
    for (std::size_t i = 0; i < raw.size();) {
      bool lead = i + 1 < raw.size() && ::IsDBCSLeadByteEx(*code_page, static_cast<BYTE>(raw[i]));
      std::wstring piece = lead ? convert_strictly(*code_page, raw.data() + i, 2) : std::wstring();
      if (!piece.empty()) {
        wide += piece;
        i += 2;
        continue;
      }
      // Reached also when a lead byte and its follower form no character: only the first byte is
      // used up, so the follower gets its own try.
      piece = convert_strictly(*code_page, raw.data() + i, 1);
      wide += piece.empty() ? std::wstring(1, L'\xFFFD') : piece;
      i += 1;
    }
  }
  return QString::fromWCharArray(wide.data(), static_cast<qsizetype>(wide.size())).toStdString();
}

}  // namespace quorvane::platform
