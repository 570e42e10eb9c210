#include "quorvane/ui/readable_text.h"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

TEST(ReadableTextTest, DropsTerminalCodesAndControlsAndKeepsTheLines) {
  const struct {
    const char16_t* given;
    const char16_t* shown;
  } cases[] = {
      {u"\x1b[31mFATAL\x1b[0m[0000] start", u"FATAL[0000] start"},  // colours
      {u"\x1b[1;38;5;196mred\x1b[K", u"red"},                       // parameters, erase in line
      {u"\x1b]0;title\x07text", u"text"},                            // a window title ended by BEL
      {u"\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", u"link"},      // a hyperlink ended by ST
      {u"\x1b(Bplain\x1b=", u"plain"},                               // character set, keypad mode
      {u"\x9b" u"31mC1\x9b" u"0m", u"C1"},                           // the one-character CSI
      {u"cut short\x1b[", u"cut short"},
      {u"ends\x1b", u"ends"},
      {u"a\r\nb\rc\nd", u"a\nb\nc\nd"},
      {u"tab\there", u"tab here"},
      {u"bell\x07, null\x01, delete\x7f, c1\x85.", u"bell, null, delete, c1."},
      {u"连接失败：地址已被占用", u"连接失败：地址已被占用"},
      {u"نشانی \u2068127.0.0.1\u2069", u"نشانی \u2068127.0.0.1\u2069"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readable_text(QString::fromUtf16(c.given)), QString::fromUtf16(c.shown)) << QString::fromUtf16(c.given).toStdString();
  }
}

}  // namespace
