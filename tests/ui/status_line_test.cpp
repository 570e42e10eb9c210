#include "quorvane/ui/widgets/status_line.h"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

std::string shown(const StatusLine& line) { return line.text().toStdString(); }

TEST(StatusLineTest, WrapsIntoItsHeightAndKeepsTheEndOfWhatIsCut) {
  StatusLine line;
  line.show();
  const int spacing = line.fontMetrics().lineSpacing();
  const int width = line.fontMetrics().horizontalAdvance("and then the second line") + 4;
  line.resize(width, 2 * spacing + spacing / 2);

  line.set_message("Short");
  EXPECT_EQ(shown(line), "Short");
  EXPECT_EQ(line.toolTip(), "");

  line.set_message("one\ntwo");  // its own line breaks count as blanks
  EXPECT_EQ(shown(line), "one two");

  const QString long_message = "proxy core: listen tcp 127.0.0.1:2080: bind: address already in use";
  line.set_message(long_message);
  QStringList lines = line.text().split('\n');
  ASSERT_EQ(lines.size(), 2) << shown(line);
  EXPECT_TRUE(long_message.startsWith(lines[0])) << shown(line);
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("…"))) << shown(line);
  EXPECT_TRUE(long_message.endsWith(lines[1].mid(1))) << shown(line);
  for (const QString& text : lines) EXPECT_LE(line.fontMetrics().horizontalAdvance(text), width) << text.toStdString();
  EXPECT_EQ(line.toolTip(), long_message);

  line.resize(width, spacing / 2);  // less than a line: one line all the same
  EXPECT_EQ(line.text().count('\n'), 0) << shown(line);
  EXPECT_TRUE(line.text().startsWith(QStringLiteral("…"))) << shown(line);
  line.resize(4 * width, 4 * spacing);  // room enough: the message unshortened
  EXPECT_EQ(line.text().split('\n').join(' '), long_message) << shown(line);
  EXPECT_EQ(line.toolTip(), "");

  line.set_message(QString());
  EXPECT_EQ(shown(line), "");
  EXPECT_EQ(line.toolTip(), "");
}

}  // namespace
