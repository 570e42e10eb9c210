/*
 * Converts text to UTF-8 through iconv in pieces of up to 1024 output bytes, putting U+FFFD where
 * the input cannot be decoded, so that one bad byte does not lose the rest.
 */
#include "quorvane/platform/text_codecs.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <string>

namespace quorvane::platform {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string preferred_encoding() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset ? codeset : "";
}

std::optional<std::string> decode_text(std::string_view raw, std::string_view encoding) {
  iconv_t cd = ::iconv_open("UTF-8", std::string(encoding).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(raw.data());
  std::size_t in_left = raw.size();
  auto flush = [&](char* end) { out.append(buffer, static_cast<std::size_t>(end - buffer)); };
  while (in_left > 0) {
    char* cursor = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t done = ::iconv(cd, &in, &in_left, &cursor, &out_left);
    // Saved at once, because the append in flush may change errno.
    int error = errno;
    flush(cursor);
    // E2BIG only means that the buffer is full: iconv has moved `in` past what it converted, and
    // the next round goes on with an empty buffer.
    if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement, then go on after its first byte.
    out.append(kReplacement);
    // For "a\xFFb" read as UTF-8, iconv stops at FF; skipping that byte and resetting the shift
    // state gives "a", U+FFFD, "b".
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* cursor = buffer;
  std::size_t out_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &cursor, &out_left);  // the end of a stateful encoding
  flush(cursor);
  ::iconv_close(cd);
  return out;
}

}  // namespace quorvane::platform
