// Decoding a tool's output in the Windows code pages, through the system's own conversion.
#include "quorvane/platform/text_codecs.h"

#include <windows.h>

#include <gtest/gtest.h>

using quorvane::platform::decode_text;
using quorvane::platform::preferred_encoding;

namespace {

TEST(WindowsCodePages, DecodesChineseAndPersianAndMarksWhatIsNotText) {
  struct Case {
    const char* raw;
    const char* encoding;
    const char* text;
  };
  const Case cases[] = {
      {"\xC4\xE3\xBA\xC3", "gbk", "你好"},
      {"\xC4\xE3\xBA\xC3 OK", "cp936", "你好 OK"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "gbk", "浣犲ソ"},  // UTF-8 bytes read as GBK: three letters
      {"\xC4\xE3\xFF", "gbk", "你\xEF\xBF\xBD"},       // 0xFF starts no GBK letter
      {"\xC4", "gbk", "\xEF\xBF\xBD"},                 // a lead byte with nothing after it
      {"\xD3\xE1\xC7\xE3 \x81", "cp1256", "سلام پ"},
      {"", "cp1256", ""},
      {"plain", "CP936", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.raw, c.encoding), std::optional<std::string>(c.text)) << c.encoding << " " << c.raw;
  }
  EXPECT_EQ(decode_text("x", "cp99999"), std::nullopt);
  EXPECT_EQ(decode_text("x", "utf-16-ish"), std::nullopt);
}

TEST(WindowsCodePages, ThePreferredEncodingIsTheAnsiCodePage) {
  EXPECT_EQ(preferred_encoding(), "cp" + std::to_string(GetACP()));
  EXPECT_EQ(decode_text("abc", "mbcs"), std::optional<std::string>("abc"));
  EXPECT_TRUE(decode_text("abc", preferred_encoding()).has_value());
}

}  // namespace
