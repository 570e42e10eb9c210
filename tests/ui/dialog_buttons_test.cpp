// The window's style sheet colours every push button below it, the dialogs' included: a
// disabled button of either dialog must still look disabled.

#include "quorvane/ui/main_window.h"
#include "quorvane/ui/settings_dialog.h"
#include "quorvane/ui/update_dialog.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// Pixels as dark as an enabled button's text.
int dark_pixels(QWidget* widget) {
  const QImage image = rendered(widget);
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += qGray(image.pixel(x, y)) < 110 ? 1 : 0;
  }
  return count;
}

TEST(DialogButtonsTest, ADisabledButtonLooksDisabled) {
  ControllerHarness h;
  h->state.use_local_preferred_ip = true;
  MainWindow window(h.controller.get());
  window.show();
  SettingsDialog* settings = window._ensure_settings_dialog();
  settings->show();
  settings->menu_list->setCurrentRow(1);
  UpdateInfo offer;
  offer.version = "1.3";
  UpdateDialog* update = window._ensure_update_dialog();
  update->present(offer);

  for (QPushButton* button : {settings->local_preferred_button, update->action_button, update->secondary_button}) {
    SCOPED_TRACE(button->text().toStdString());
    button->setEnabled(true);
    spin_for(20ms);
    EXPECT_GT(dark_pixels(button), 0) << "an enabled button's text is dark";
    button->setEnabled(false);
    spin_for(20ms);
    EXPECT_EQ(dark_pixels(button), 0) << "a disabled one's is faded";
  }
}

}  // namespace
