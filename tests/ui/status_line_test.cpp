#include "quorvane/ui/widgets/status_line.h"
#include "support/widget_input.h"

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::without_direction_marks;

namespace {

std::string shown(const StatusLine& line) { return line.text().toStdString(); }

class StatusLineTest : public ::testing::Test {
 protected:
  StatusLineTest() {
    line.show();
    line.resize(width, 2 * spacing + spacing / 2);
  }
  void expect_within_width() const {
    for (const QString& text : line.text().split('\n')) {
      EXPECT_LE(line.fontMetrics().horizontalAdvance(text), width) << text.toStdString();
    }
  }

  StatusLine line;
  const int spacing = line.fontMetrics().lineSpacing();
  const int width = line.fontMetrics().horizontalAdvance("and then the second line") + 4;
};

TEST_F(StatusLineTest, WrapsIntoItsHeight) {
  line.set_message("Short");
  EXPECT_EQ(shown(line), "Short");
  EXPECT_EQ(line.toolTip(), "");

  line.set_message("one\ntwo");  // its own line breaks count as blanks
  EXPECT_EQ(shown(line), "one two");

  line.set_message("Failed:", "two words");
  EXPECT_EQ(without_direction_marks(line.text()), "Failed: two words");
  EXPECT_EQ(line.message(), "Failed: two words");
  EXPECT_EQ(line.toolTip(), "");

  line.set_message(QString());
  EXPECT_EQ(shown(line), "");
  EXPECT_EQ(line.toolTip(), "");
}

// Of a failure that does not fit, the lead stays and so does the end, where the cause is named;
// the start of the failure's text gives way.
TEST_F(StatusLineTest, ACutDetailKeepsTheLeadAndItsEnd) {
  const QString detail = "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: "
                         "address already in use";
  line.set_message("Connection failed:", detail);
  const QStringList lines = without_direction_marks(line.text()).split('\n');
  ASSERT_EQ(lines.size(), 2) << shown(line);
  EXPECT_TRUE(lines[0].startsWith("Connection failed: …")) << shown(line);
  const QString kept = lines.join(' ').mid(QString("Connection failed: …").size());
  EXPECT_GT(kept.size(), 10) << shown(line);
  EXPECT_TRUE(detail.endsWith(kept)) << shown(line);
  expect_within_width();
  EXPECT_EQ(line.toolTip(), "Connection failed:\n" + detail);

  line.resize(4 * width, 4 * spacing);  // room enough: the whole, without a tooltip
  EXPECT_EQ(without_direction_marks(line.text()).split('\n').join(' '), "Connection failed: " + detail) << shown(line);
  EXPECT_EQ(line.toolTip(), "");

  // A very long failure: the tooltip keeps its end, cut to a sane length.
  const QString output = QString("INFO[0000] a line of the core's output\n").repeated(40) + detail;
  line.resize(width, 2 * spacing + spacing / 2);
  line.set_message("Connection failed:", output);
  EXPECT_TRUE(without_direction_marks(line.text()).endsWith("already in use")) << shown(line);
  EXPECT_TRUE(line.toolTip().startsWith("Connection failed:\n…")) << line.toolTip().toStdString();
  EXPECT_TRUE(line.toolTip().endsWith(detail));
  EXPECT_LT(line.toolTip().size(), 700);
}

// A message that cannot keep its lead whole keeps its start and its end instead.
TEST_F(StatusLineTest, ALongNoticeKeepsItsStartAndItsEnd) {
  const QString notice = "proxy core: listen tcp 127.0.0.1:2080: bind: address already in use";
  line.set_message(notice);
  QStringList lines = line.text().split('\n');
  ASSERT_EQ(lines.size(), 2) << shown(line);
  EXPECT_TRUE(notice.startsWith(lines[0])) << shown(line);
  EXPECT_TRUE(without_direction_marks(lines[1]).startsWith(QStringLiteral("…"))) << shown(line);
  EXPECT_TRUE(notice.endsWith(without_direction_marks(lines[1]).mid(1))) << shown(line);
  expect_within_width();
  EXPECT_EQ(line.toolTip(), notice);

  line.resize(width, spacing / 2);  // less than a line: one line all the same
  EXPECT_EQ(line.text().count('\n'), 0) << shown(line);
  EXPECT_TRUE(without_direction_marks(line.text()).startsWith(QStringLiteral("…"))) << shown(line);
}

}  // namespace
