/*
 * Builds the main window and keeps it in step with the controller. Clicks start controller calls,
 * and the controller's signals lead back into the refresh methods, which redraw the widgets from
 * its data. The constructor builds the panels before it connects signals and refreshes, because
 * the refreshes use the panels' widgets without a null check. The status message, its kind and the
 * connection state it is tied to are shared by the connection and sync refreshes. Background
 * checks keep their task in a slot, so that a second run does not start beside a busy one. Closing
 * either hides the window in the tray or really closes it.
 */
#include "quorvane/ui/main_window.h"

#include "quorvane/async/task_slot.h"

#include "quorvane/ui/icon_file.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/controller.h"
#include "quorvane/services/node_parser.h"
#include "quorvane/ui/readable_text.h"
#include "quorvane/ui/settings_dialog.h"
#include "quorvane/ui/update_dialog.h"
#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/ui/widgets/fitted_label.h"
#include "quorvane/ui/widgets/focus_mark.h"
#include "quorvane/ui/widgets/latency_display.h"
#include "quorvane/ui/widgets/menu_style.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>

namespace quorvane {

namespace {

using util::qstr;

// The power button's look for each connection state.
struct ConnectionLook {
  // Compared letter for letter with the text that connection_changed delivers.
  const char* value;
  // A Qt style sheet brush, inserted unchanged after "background:" in the power button's style
  // sheet.
  const char* background;
};

// The first entry is also the fallback of background_for, so "disconnected" has to stay at index
// 0. A state without an entry here looks disconnected.
constexpr std::array<ConnectionLook, 4> CONNECTION_LOOKS{{
    {"disconnected", "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #eef2f6, stop:1 #d7dfe8)"},
    {"connecting", "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fff8e8, stop:1 #ffe8b2)"},
    {"connected", "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #7be3a1, stop:1 #2fbf71)"},
    {"error", "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fff1f2, stop:1 #ffd7db)"},
}};

// An unknown value gets the first entry's gradient rather than an empty string, which would leave
// the style sheet with an invalid background.
QString background_for(const QString& value) {
  for (const ConnectionLook& look : CONNECTION_LOOKS) {
    if (value == QLatin1String(look.value)) return QString::fromLatin1(look.background);
  }
  return QString::fromLatin1(CONNECTION_LOOKS[0].background);
}

// refresh_connection sets this same color whatever the state; the background behind the symbol
// carries the difference.
const QString POWER_SYMBOL_COLOR = QStringLiteral("#111111");
// For the "--" shown while no node is selected; with a node, latency_display supplies the color.
const QString NO_NODE_LATENCY_COLOR = QStringLiteral("#7f8c8d");

// The address editor's width, whatever the length of its label.
constexpr int ADDRESS_DIALOG_WIDTH = 380;
// The width of each of the summary card's two columns.
constexpr int SUMMARY_COLUMN_WIDTH = 112;
// More cards than this need the vertical scroll bar.
constexpr std::size_t CARDS_WITHOUT_SCROLLING = 8;
// A tick that finds the previous check still running starts nothing.
constexpr int USAGE_CHECK_INTERVAL_MS = 60000;
// Without this early check the first one would wait for the 60 s timer or a finished sync.
constexpr int FIRST_USAGE_CHECK_DELAY_MS = 3000;
// Free space kept between the status message and the power button above it, and the route
// toggle below it.
constexpr int STATUS_MESSAGE_GAP = 4;
// The power button's host keeps this much room around the button.
constexpr int POWER_BUTTON_INSET = 16;

// The selectors with # match object names, so they must agree with the setObjectName calls in the
// constructor and the build methods. A style sheet on the window also reaches its child widgets,
// which is how the plain QLabel and QPushButton rules take effect.
const QString WINDOW_STYLE = QStringLiteral(
    "QMainWindow { background: #ffffff; }"
    "QWidget#centralRoot, QWidget#rightPanel { background: #ffffff; color: #0f172a; }"
    "QFrame#leftPanel { background: rgba(255, 255, 255, 0.98); border: 1px solid #d3dae4; border-radius: 30px; }"
    "QLabel { font-size: 16px; color: #0f172a; background: transparent; }"
    "QLabel#countryTitle { font-size: 19px; font-weight: 700; padding-top: 0px; }"
    "QLabel#summaryLatency { font-size: 18px; font-weight: 700; }"
    "QPushButton { border: none; border-radius: 16px; padding: 10px 16px; background: rgba(255, 255, 255, 0.96); "
    "font-size: 16px; color: #0f172a; }"
    "QPushButton#menuButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f8fbff); "
    "border: 2.5px solid #5a96ff; border-radius: 16px; color: #1f2937; font-size: 32px; font-weight: 700; }"
    "QPushButton#menuButton:hover { border-color: #5a96ff; background: #f8fbff; }"
    "QPushButton#latencyButton { border: 1px solid #d7dee8; border-radius: 12px; background: #eef2f6; "
    "font-size: 19px; font-weight: 600; padding: 1px 10px; }"
    "QFrame#detailCard { background: transparent; border: none; border-radius: 0px; }"
    "QLabel#statusMessage { font-size: 13px; color: #b42318; }");

// The buttons that wear a focus mark of their own shape draw no square focus frame of the style's.
const QString FOCUS_MARKED_STYLE =
    QStringLiteral("QPushButton#menuButton, QPushButton#powerButton, QPushButton#latencyButton { outline: none; }");

// A label's own style sheet wins over the window's, so the 17 px here replace the 18 px of the
// #summaryLatency rule.
QString latency_label_style(const QString& color) {
  return QStringLiteral("font-size: 17px; font-weight: 700; color: %1;").arg(color);
}



}  // namespace

// The controller must outlive the window: timers and slots go on reading it long after
// construction.
MainWindow::MainWindow(AppController* controller) : QMainWindow(nullptr), controller(controller) {
  // A missing file gives a null icon, which is skipped here. It later also keeps closeEvent from
  // hiding the window in the tray.
  _app_icon = load_icon(controller->paths.workspace / "docs" / "icon.ico");
  if (!_app_icon.isNull()) setWindowIcon(_app_icon);
  // Of the 968 px, the outer margins (24 and 12), the left panel (304) and the spacing (22) leave
  // 606 for the right panel, enough for its 550 px carousel.
  setFixedSize(968, 636);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);

  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("centralRoot"));
  setCentralWidget(central);
  auto* root = new QHBoxLayout(central);
  // Kept so that _apply_directional_margins can set the margins again when the layout direction
  // changes.
  _root_layout = root;
  root->setSpacing(22);

  auto* left_panel = new QFrame(central);
  left_panel->setObjectName(QStringLiteral("leftPanel"));
  left_panel->setFixedWidth(304);
  root->addWidget(left_panel, 0, Qt::AlignTop);
  auto* right_panel = new QWidget(central);
  right_panel->setObjectName(QStringLiteral("rightPanel"));
  root->addWidget(right_panel, 1);

  // Both builders must run before _apply_directional_margins, which needs _right_layout, and
  // before _connect_controller, whose slots use the widgets.
  _build_left_panel(left_panel);
  _build_right_panel(right_panel);
  _apply_directional_margins();
  _connect_controller();

  usage_check_timer = new QTimer(this);
  usage_check_timer->setInterval(USAGE_CHECK_INTERVAL_MS);
  connect(usage_check_timer, &QTimer::timeout, this, async::guarded([this](auto&&...) { _schedule_usage_check(); }));
  usage_check_timer->start();

  _setup_tray_icon();
  // The signals report only later changes, so the first contents are fetched here by calling the
  // refresh methods directly.
  refresh_text();
  refresh_state();
  refresh_nodes();
  refresh_ads();
  refresh_connection(qstr(std::string(controller->connection_state.value())));
  _apply_styles();
  // Shown, the window would focus its first control, where a Space acts before any mark was
  // asked for: the focus starts on the window's background, and Tab leads to the controls.
  centralWidget()->setFocus(Qt::OtherFocusReason);
  // With the window as context object, the shot is dropped if the window is destroyed before it
  // fires.
  QTimer::singleShot(FIRST_USAGE_CHECK_DELAY_MS, this, async::guarded([this] { _schedule_usage_check(); }));
}

void MainWindow::_build_left_panel(QFrame* left_panel) {
  auto* left = new QVBoxLayout(left_panel);
  left->setContentsMargins(18, 0, 18, 18);
  left->setSpacing(8);

  auto* top_bar = new QHBoxLayout();
  top_bar->setContentsMargins(0, 14, 0, 0);
  top_bar->setSpacing(10);
  // The button has no text of its own; the glyph in its zero-margin layout fills the face.
  menu_button = new AnimatedButton(QString(), left_panel);
  menu_button->setObjectName(QStringLiteral("menuButton"));
  menu_button->setFixedSize(48, 38);
  auto* menu_layout = new QVBoxLayout(menu_button);
  menu_layout->setContentsMargins(0, 0, 0, 0);
  menu_layout->setSpacing(0);
  menu_glyph = new MenuGlyph(menu_button);
  menu_layout->addWidget(menu_glyph);
  FocusMark::attach(menu_button, 16, 4);  // inside its 2.5 px border
  connect(menu_button, &QPushButton::clicked, this, async::guarded([this](bool) { _open_settings(); }));
  sync_status_capsule = new SyncStatusCapsule(left_panel);
  connect(sync_status_capsule, &SyncStatusCapsule::retry_requested, this,
          async::guarded([this] { _retry_sync_from_capsule(); }));
  top_bar->addWidget(menu_button);
  top_bar->addWidget(sync_status_capsule);
  // The stretch takes the spare width and so keeps the menu button and the capsule together at the
  // leading edge.
  top_bar->addStretch(1);
  left->addLayout(top_bar);

  power_button_host = new QWidget(left_panel);
  // 208 px are the 176 px button with POWER_BUTTON_INSET on both sides: 16 + 176 + 16. These
  // numbers must change together, as _place_status_line subtracts the inset.
  power_button_host->setFixedSize(208, 208);
  power_button = new AnimatedButton(QString(), power_button_host);
  power_button->setObjectName(QStringLiteral("powerButton"));
  // Placed by hand, not by a layout, which would put the button back whenever it lays out its
  // items again.
  power_button->setGeometry(16, 16, 176, 176);
  auto* power_layout = new QVBoxLayout(power_button);
  power_layout->setContentsMargins(0, 0, 0, 0);
  power_layout->setSpacing(0);
  power_glyph = new PowerGlyph(power_button);
  power_layout->addWidget(power_glyph);
  // On its white rim. While connecting the button is disabled and its host holds the focus.
  FocusMark::attach(power_button, FocusMark::ROUND, 1)->set_stand_in(power_button_host);
  // The handler does not wait for the task; the button's look changes when connection_changed
  // arrives.
  connect(power_button, &QPushButton::clicked, this, async::guarded([this](bool) {
            power_button->bounce(0.9);
            async::spawn(controller->toggle_connection(), "toggle_connection");
          }));
  // The corner radius depends on the button's size, so the style is built again when the geometry
  // changes. Called without an argument, the method keeps the current background.
  power_button->set_geometry_change_callback([this] { _update_power_button_style(); });
  left->addWidget(power_button_host, 0, Qt::AlignHCenter);

  // Keeps room for the status line, which is not part of this layout.
  left->addSpacing(104);
  // These are the mode's values as the state holds them, the same that refresh_state passes to
  // set_value. The labels the user reads come later, from refresh_text.
  route_toggle = new SegmentedToggle(qstr(std::string(RouteMode::RULES.value())),
                                     qstr(std::string(RouteMode::GLOBAL.value())), left_panel);
  connect(route_toggle, &SegmentedToggle::changed, this, async::guarded([this](const QString& value) {
            async::spawn(controller->set_route_mode(util::str(value)), "set_route_mode");
          }));
  left->addWidget(route_toggle, 0, Qt::AlignHCenter);
  left->addSpacing(14);
  proxy_toggle = new SegmentedToggle(qstr(std::string(ProxyMode::PROXY.value())),
                                     qstr(std::string(ProxyMode::TUN.value())), left_panel);
  // refresh_state sets both toggles from the controller's state, so whenever state_changed arrives
  // the state, not the click, has the last word.
  connect(proxy_toggle, &SegmentedToggle::changed, this, async::guarded([this](const QString& value) {
            async::spawn(controller->set_proxy_mode(util::str(value)), "set_proxy_mode");
          }));
  left->addWidget(proxy_toggle, 0, Qt::AlignHCenter);
  left->addSpacing(4);

  summary_frame = new QFrame(left_panel);
  summary_frame->setObjectName(QStringLiteral("detailCard"));
  // The width is exactly the two columns of 112 px without spacing. In height, two rows of 48 px
  // and the 6 px gap need at least 102 of the 118 px.
  summary_frame->setFixedWidth(224);
  summary_frame->setFixedHeight(118);
  auto* summary_layout = new QGridLayout(summary_frame);
  summary_layout->setContentsMargins(0, 0, 0, 0);
  summary_layout->setHorizontalSpacing(0);
  summary_layout->setVerticalSpacing(6);
  summary_layout->setColumnMinimumWidth(0, SUMMARY_COLUMN_WIDTH);
  summary_layout->setColumnMinimumWidth(1, SUMMARY_COLUMN_WIDTH);
  summary_layout->setRowMinimumHeight(0, 48);
  summary_layout->setRowMinimumHeight(1, 48);

  // Two lines of the summary's column: "United States" shows whole, only a longer name is cut.
  selected_country_label = new FittedLabel(QStringLiteral("-"), SUMMARY_COLUMN_WIDTH, 2, summary_frame);
  selected_country_label->setObjectName(QStringLiteral("countryTitle"));
  selected_country_label->setAlignment(Qt::AlignCenter);
  selected_country_label->setContentsMargins(0, 0, 0, 0);
  // The same placeholder that refresh_selected_summary sets when no node is selected.
  selected_flag_label = new QLabel(QStringLiteral("🏳"), summary_frame);
  selected_flag_label->setObjectName(QStringLiteral("countryFlag"));
  selected_flag_label->setStyleSheet(
      QStringLiteral("font-size: 24px; font-family: 'Segoe UI Emoji'; background: transparent;"));
  selected_flag_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  selected_latency_label = new QLabel(QStringLiteral("--"), summary_frame);
  selected_latency_label->setObjectName(QStringLiteral("summaryLatency"));
  selected_latency_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  latency_button_host = new QWidget(summary_frame);
  // Leaves 6 px beside and 4 px above and below the 74 by 38 px button (6 + 74 + 6 and 4 + 38 +
  // 4), room for its bounce, since a child widget is cut off at its parent's edge.
  latency_button_host->setFixedSize(86, 46);
  latency_button = new AnimatedButton(QString(), latency_button_host);
  latency_button->setObjectName(QStringLiteral("latencyButton"));
  latency_button->setGeometry(6, 4, 74, 38);
  FocusMark::attach(latency_button, 12, 3);
  connect(latency_button, &QPushButton::clicked, this, async::guarded([this](bool) {
            latency_button->bounce(0.9);
            async::spawn(controller->test_latency(), "test_latency");
          }));
  _apply_soft_shadow(latency_button, 14, 3, 18);
  summary_layout->addWidget(selected_country_label, 0, 0, Qt::AlignCenter);
  summary_layout->addWidget(selected_flag_label, 0, 1, Qt::AlignHCenter | Qt::AlignVCenter);
  summary_layout->addWidget(latency_button_host, 1, 0, Qt::AlignCenter);
  summary_layout->addWidget(selected_latency_label, 1, 1, Qt::AlignCenter);
  left->addWidget(summary_frame, 0, Qt::AlignHCenter);

  _apply_soft_shadow(menu_button, 18, 4, 22);
  // On the host, not the button: a widget's shadow is cut at its parent's edge, and the host
  // is only as big as the button and its bounce; the left panel around it has room.
  _apply_soft_shadow(power_button_host, 36, 12, 36);
  left->addStretch(1);

  // The status message sits in the room between the power button and the route toggle,
  // wherever the column's layout puts them; made last, it is drawn above them.
  status_line = new StatusLine(left_panel);
  status_line->setObjectName(QStringLiteral("statusMessage"));
  // No layout moves the status line, so the window watches its two neighbours and places it again
  // when either moves. Installed only now, because eventFilter uses status_line without a null
  // check.
  power_button_host->installEventFilter(this);
  route_toggle->installEventFilter(this);
}

// Only looks at the events: the base class decides the result, so the watched widgets still handle
// their own moves and resizes.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends both events after the geometry has changed, so _place_status_line reads the new
  // values.
  const bool moved = event->type() == QEvent::Move || event->type() == QEvent::Resize;
  if (moved && (watched == power_button_host || watched == route_toggle)) _place_status_line();
  return QMainWindow::eventFilter(watched, event);
}

// The button's host, the toggle and the status line share the left panel as parent, so their
// geometries can be compared directly. QRect::bottom() is one less than y plus height, hence the +
// 1: a host at y 70, 208 px high, has bottom() 277 and gives top = 277 + 1 - 16 + 4 = 266.
void MainWindow::_place_status_line() {
  QWidget* panel = status_line->parentWidget();
  const QMargins margins = panel->layout()->contentsMargins();
  // Right below the button: its host's empty rim gives a line's room more.
  const int top = power_button_host->geometry().bottom() + 1 - POWER_BUTTON_INSET + STATUS_MESSAGE_GAP;
  const int bottom = route_toggle->geometry().top() - STATUS_MESSAGE_GAP;
  // Keeps at least one line of text visible, even while the layout has not spread the widgets yet
  // and bottom lies above top.
  const int height = std::max(bottom - top, status_line->fontMetrics().lineSpacing());
  // With the panel's 18 px side margins the line is 304 - 18 - 18 = 268 px wide.
  status_line->setGeometry(margins.left(), top, panel->width() - margins.left() - margins.right(), height);
}

// The carousel stays at the top without a stretch factor; the scroll area has one and takes the
// remaining height.
void MainWindow::_build_right_panel(QWidget* right_panel) {
  auto* right = new QVBoxLayout(right_panel);
  _right_layout = right;
  right->setSpacing(14);

  ad_carousel = new AdCarousel(right_panel);
  ad_carousel->setFixedWidth(550);
  connect(ad_carousel, &AdCarousel::ad_clicked, this, async::guarded([this](const nlohmann::ordered_json& ad) {
            async::spawn(controller->handle_ad_click(ad), "handle_ad_click");
          }));
  right->addWidget(ad_carousel, 0, Qt::AlignHCenter);

  scroll_area = new QScrollArea(right_panel);
  // The area resizes the grid to fit its viewport, which is why the horizontal scroll bar can stay
  // off.
  scroll_area->setWidgetResizable(true);
  // The grid holds the keyboard focus for the cards; the area would take a stop of its own.
  scroll_area->setFocusPolicy(Qt::NoFocus);
  scroll_area->setFrameShape(QFrame::NoFrame);
  scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_area->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: transparent; }"
                                            "QWidget#nodeScrollContainer { background: transparent; }"));
  right->addWidget(scroll_area, 1);
  node_grid = new NodeGrid(scroll_area);
  node_grid->setObjectName(QStringLiteral("nodeScrollContainer"));
  // The grid names a node by its fingerprint, not its position, so the signal still means the same
  // node after the list was reordered or replaced.
  connect(node_grid, &NodeGrid::clicked, this, async::guarded([this](const QString& fp) { _node_clicked(fp); }));
  connect(node_grid, &NodeGrid::edit_requested, this,
          async::guarded([this](const QString& fp, const QString& address) { _edit_address(fp, address); }));
  // The grid gets a function instead of finished texts, so each call reads the node list, the
  // selection and the language as they are at that moment.
  node_grid->set_describer([this](const QString& fingerprint) { return _describe_node(fingerprint); });
  scroll_area->setWidget(node_grid);
}

// With the window as context object, Qt removes these connections when it is destroyed. Most slots
// read the controller's current data; the connection, sync status and message signals carry their
// values along.
void MainWindow::_connect_controller() {
  connect(controller, &AppController::language_changed, this, async::guarded([this] { refresh_text(); }));
  connect(controller, &AppController::nodes_changed, this, async::guarded([this] { refresh_nodes(); }));
  connect(controller, &AppController::ads_changed, this, async::guarded([this] { refresh_ads(); }));
  connect(controller, &AppController::state_changed, this, async::guarded([this] { refresh_state(); }));
  connect(controller, &AppController::connection_changed, this,
          async::guarded([this](const QString& value) { refresh_connection(value); }));
  // A finished sync asks for two checks, for an update and for the usage limit. They have separate
  // slots, so one being busy does not hold back the other.
  connect(controller, &AppController::sync_finished, this, async::guarded([this] { schedule_update_check(); }));
  connect(controller, &AppController::sync_finished, this, async::guarded([this] { _schedule_usage_check(); }));
  connect(controller, &AppController::sync_status_changed, this,
          async::guarded([this](const QString& value) { refresh_sync_status(value); }));
  connect(controller, &AppController::status_message, this,
          async::guarded([this](const QString& message, StatusKind kind) { show_status_message(message, kind); }));
}

// Starts from the left-to-right values on each call, so repeated calls never swap margins that
// were already swapped.
void MainWindow::_apply_directional_margins() {
  // A box layout keeps each margin on its side in either direction: right to left, the window's
  // uneven ones change sides, so that the left panel keeps its 24 px from the window's edge.
  const auto place = [this](QLayout* layout, QMargins left_to_right) {
    // For example, the root layout's (24, 16, 12, 22) becomes (12, 16, 24, 22): left and right
    // change places, top and bottom stay.
    if (layoutDirection() == Qt::RightToLeft) {
      left_to_right = QMargins(left_to_right.right(), left_to_right.top(), left_to_right.left(), left_to_right.bottom());
    }
    layout->setContentsMargins(left_to_right);
  };
  place(_root_layout, QMargins(24, 16, 12, 22));
  place(_right_layout, QMargins(4, 0, 0, 0));
}

QString MainWindow::_text(std::string_view key) const { return qstr(controller->text(key)); }

// The alpha runs from 0 to 255, so the shadows are faint: 18 is about 7 percent opacity, 36 about
// 14.
void MainWindow::_apply_soft_shadow(QWidget* widget, int blur, int y_offset, int alpha) {
  add_drop_shadow(widget, blur, y_offset, QColor(15, 23, 42, alpha));
}

// Joined into one string because setStyleSheet replaces the earlier sheet instead of adding to it.
void MainWindow::_apply_styles() { setStyleSheet(WINDOW_STYLE + FOCUS_MARKED_STYLE); }

// ---- node grid and summary ----------------------------------------------------------------

void MainWindow::refresh_nodes() {
  // The whole list is built anew and handed to the grid, so added, removed and changed nodes need
  // no separate handling here.
  const std::vector<NodeRecord>& nodes = controller->nodes;
  const AppState& state = controller->state;
  std::vector<NodeGrid::Entry> entries;
  entries.reserve(nodes.size());
  for (const NodeRecord& node : nodes) {
    // The braces fill NodeGrid::Entry by position: fingerprint, country code, address, latency,
    // whether selected, whether the address may be edited. A field moved in that struct has to
    // move here too.
    entries.push_back({qstr(node.fingerprint), qstr(controller->effective_country_code(node)),
                       qstr(controller->effective_address(node)), node.latency_ms,
                       node.fingerprint == state.selected_node_fingerprint, state.allow_manual_address_edit});
  }
  node_grid->show_nodes(entries);
  // With 8 nodes the bar stays off; from 9 on it appears when the grid is taller than the area.
  scroll_area->setVerticalScrollBarPolicy(nodes.size() > CARDS_WITHOUT_SCROLLING ? Qt::ScrollBarAsNeeded
                                                                                  : Qt::ScrollBarAlwaysOff);
  // The selected node may have gone or have a new latency, and the tray's connect action depends
  // on a node being selected.
  refresh_selected_summary();
  _refresh_tray_menu();
}

// Sets the country, flag and latency in both cases, so nothing of an earlier node stays behind
// when none is selected.
void MainWindow::refresh_selected_summary() {
  const NodeRecord* node = controller->get_selected_node();
  LatencyDisplay latency{QStringLiteral("--"), NO_NODE_LATENCY_COLOR};
  if (node) {
    selected_country_label->set_full_text(qstr(controller->country_display_name(*node)));
    selected_flag_label->setText(qstr(flag_emoji(controller->effective_country_code(*node))));
    latency = latency_display(node->latency_ms);
  } else {
    selected_country_label->set_full_text(QStringLiteral("-"));
    selected_flag_label->setText(QStringLiteral("🏳"));
  }
  selected_latency_label->setText(latency.text);
  // A style sheet set again, even the same, restyles the label.
  const QString style = latency_label_style(latency.color);
  if (selected_latency_label->styleSheet() != style) selected_latency_label->setStyleSheet(style);
}

// Puts the country and latency into a translated template. A fingerprint no longer in the list
// gives an empty string.
QString MainWindow::_describe_node(const QString& fingerprint) const {
  const std::string wanted = util::str(fingerprint);
  const auto node = std::find_if(controller->nodes.begin(), controller->nodes.end(),
                                 [&](const NodeRecord& candidate) { return candidate.fingerprint == wanted; });
  if (node == controller->nodes.end()) return QString();
  std::string latency;
  // No value means not tested yet, a negative one a failed test; 0 and above go through
  // latency_display. The empty case must come first, since the others dereference the value.
  if (!node->latency_ms) {
    latency = controller->text("node_card.accessible.untested");
  } else if (*node->latency_ms < 0) {
    latency = controller->text("node_card.accessible.failed");
  } else {
    latency = util::str(latency_display(node->latency_ms).text);
  }
  const std::string country = controller->country_display_name(*node);
  if (node->fingerprint == controller->state.selected_node_fingerprint) {
    return qstr(controller->text("node_card.accessible.selected", {{"country", country}, {"latency", latency}}));
  }
  return qstr(controller->text("node_card.accessible.description", {{"country", country}, {"latency", latency}}));
}

void MainWindow::_node_clicked(const QString& fingerprint) { controller->select_node(util::str(fingerprint)); }

// Both strings are taken by value: while the dialog is open, the card they came from may be
// rebuilt or destroyed.
void MainWindow::_edit_address(QString fingerprint, QString current_value) {
  // On the heap: the window may go, taking the dialog with it, while the question is open.
  QPointer<QInputDialog> dialog = new QInputDialog(this);
  dialog->setInputMode(QInputDialog::TextInput);
  dialog->setWindowTitle(_text("dialog.address_edit.title"));
  dialog->setLabelText(_text("dialog.address_edit.label"));
  dialog->setTextValue(current_value);
  // As wide in every language, with room for a long host name: a short label (Chinese) would
  // otherwise leave the line a third of that.
  dialog->resize(std::max(dialog->sizeHint().width(), ADDRESS_DIALOG_WIDTH), dialog->sizeHint().height());
  // exec() runs an event loop of its own, so controller signals, timers and even the window's
  // destruction are handled before it returns.
  const bool accepted = dialog->exec() == QDialog::Accepted;
  // The dialog is the window's child, so a null pointer can mean that the window is gone as well.
  // No member may be touched before this test.
  if (!dialog) return;
  // Read before the dialog is deleted. Without the delete, each edit would leave one more closed
  // dialog among the window's children.
  const QString answer = dialog->textValue();
  delete dialog;
  if (!accepted) return;
  const std::string address = util::strip(util::str(answer));
  // An answer that is empty after stripping changes nothing, the same as a cancelled dialog.
  if (address.empty()) return;
  controller->set_manual_address(util::str(fingerprint), address);
}

// ---- refreshes ----------------------------------------------------------------------------

void MainWindow::refresh_text() {
  // Sets the window's translated texts again; runs once from the constructor and then on each
  // language change.
  setWindowTitle(_text("app.title"));
  node_grid->set_edit_address_text(_text("node_card.edit_address"));
  route_toggle->set_labels(_text("app.route.rules"), _text("app.route.global"));
  proxy_toggle->set_labels(_text("app.proxy.proxy"), _text("app.proxy.tun"));
  latency_button->setText(_text("app.latency"));
  // The sync state itself has not changed; the call is there to give the capsule its two texts in
  // the new language.
  refresh_sync_status(_sync_status_state);
  // The test is required, because _show_status_message dereferences _status_kind. The stored
  // detail then appears under a heading in the new language.
  if (_status_kind) _show_status_message();
  refresh_selected_summary();
  // The placeholder text travels with the ads, so they are handed over again although they are the
  // same.
  ad_carousel->set_ads(controller->ads, _text("app.ads.placeholder"));
  _refresh_tray_menu();
}

void MainWindow::refresh_state() {
  const AppState& state = controller->state;
  route_toggle->set_value(qstr(state.route_mode), /*animated=*/true);
  proxy_toggle->set_value(qstr(state.proxy_mode), /*animated=*/true);
  // The settings dialog exists only after its first opening; from then on it follows the state
  // together with the window.
  if (settings_dialog) settings_dialog->refresh_state();
  // The selected node's fingerprint is part of the state, so the summary may be out of date too.
  refresh_selected_summary();
}

void MainWindow::refresh_connection(const QString& value) {
  // A message tied to "error" survives a repeated "error" and goes with the next "connecting".
  // While no state is tied, as with a sync failure, a connection change clears nothing.
  if (_status_message_state && value != *_status_message_state) _clear_status_message();
  power_glyph->set_color(QColor(POWER_SYMBOL_COLOR));
  _update_power_button_style(background_for(value));
  // Only "connecting" locks the button; after "error" it can be pressed again for another attempt.
  const bool enabled = value != QLatin1String("connecting");
  // A focused button that is disabled hands the focus on to the next control, where the user's
  // next Space would switch a mode unseen: the focus waits on the button's host, which acts on
  // no key, and comes back with the button.
  if (!enabled && focusWidget() == power_button) power_button_host->setFocus(Qt::OtherFocusReason);
  power_button->setEnabled(enabled);
  // Has to come after setEnabled, because a disabled widget does not accept the focus.
  if (enabled && focusWidget() == power_button_host) power_button->setFocus(Qt::OtherFocusReason);
  _refresh_tray_menu();
}

void MainWindow::refresh_sync_status(const QString& value) {
  // A successful sync settles an earlier sync failure. Connection messages stay, as they have
  // nothing to do with syncing.
  if (value == QLatin1String("success") && _status_kind == StatusKind::SyncFailure) _clear_status_message();
  // Remembered so that refresh_text can repeat this call in another language.
  _sync_status_state = value;
  sync_status_capsule->set_state(value, _text("sync.status.syncing"), _text("sync.status.failed"));
}

// The message and its kind are stored, not just displayed, so that a language change can show them
// again. A new message replaces the former one whatever their kinds.
void MainWindow::show_status_message(const QString& message, StatusKind kind) {
  _status_message = message;
  _status_kind = kind;
  // Drops the state tied to the former message; otherwise the next connection change could clear
  // the new one too early.
  _status_message_state.reset();
  _show_status_message();
  // A sync failure belongs to no connection state; it ends with a successful sync or when another
  // message replaces it.
  if (kind == StatusKind::SyncFailure) return;
  // The controller announces the state a connection message explains right after the message
  // (a failed connect: its reason, then "error"): the message stays through that announcement
  // and ends with the next change. Taken once the emitting code has run on.
  QTimer::singleShot(0, this, async::guarded([this, message] {
    // By now the message may have been cleared or replaced, so only the one this call was made for
    // is tied. After a failed connect the state read here is already "error", not the "connecting"
    // that held when the message arrived.
    if (_status_kind && _status_message == message) _status_message_state = qstr(controller->connection_state.value());
  }));
}

void MainWindow::_show_status_message() {
  // A failure's own text comes from outside: the core's colour codes and the like go.
  const QString detail = readable_text(_status_message);
  // Needs a kind: show_status_message sets one just before the call, and refresh_text tests for
  // it.
  switch (*_status_kind) {
    // A notice stands alone, while the two failures put their reason under a translated heading.
    // That heading is why a language change has to run this again.
    case StatusKind::ConnectionNotice: status_line->set_message(detail); break;
    case StatusKind::ConnectFailure: status_line->set_message(_text("status.connect_failed"), detail); break;
    case StatusKind::SyncFailure: status_line->set_message(_text("status.sync_failed"), detail); break;
  }
}

// The three fields are reset together: a kind left behind without its message would make
// refresh_text show a failure heading again.
void MainWindow::_clear_status_message() {
  _status_message.clear();
  _status_kind.reset();
  _status_message_state.reset();
  status_line->set_message(QString());
}

void MainWindow::refresh_ads() { ad_carousel->set_ads(controller->ads, _text("app.ads.placeholder")); }

// A given background is stored; without one, the last is used again and only the radius adapts.
// Before any was given, the button looks disconnected.
void MainWindow::_update_power_button_style(std::optional<QString> background) {
  if (background) _power_button_background = std::move(background);
  const QString shown = _power_button_background.value_or(background_for(QStringLiteral("disconnected")));
  // Half the shorter side makes the button round: 88 px at 176 by 176. The lower limit of 24 px
  // takes effect when that side is under 48 px.
  const int radius = std::max(24, std::min(power_button->width(), power_button->height()) / 2);
  // The background is filled in first, so it must not contain a marker such as %1 itself, or the
  // second arg() would replace that instead. One arg() call fills both places marked %2.
  power_button->setStyleSheet(QStringLiteral("QPushButton#powerButton { background: %1; "
                                             "border: 5px solid rgba(255, 255, 255, 0.98); "
                                             "border-radius: %2px; padding: 0px; }"
                                             "QPushButton#powerButton:hover { "
                                             "border: 5px solid rgba(255, 255, 255, 1.0); border-radius: %2px; }")
                                  .arg(shown)
                                  .arg(radius));
}

void MainWindow::_open_settings() {
  menu_button->flash();
  SettingsDialog* dialog = _ensure_settings_dialog();
  // For a dialog that is already open show() changes nothing; raise() and activateWindow() then
  // bring it to the front.
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

// Made on first use and then kept, so later openings show the same dialog. The window is its
// parent and destroys it.
SettingsDialog* MainWindow::_ensure_settings_dialog() {
  if (!settings_dialog) settings_dialog = new SettingsDialog(controller, this);
  return settings_dialog;
}

// ---- tray icon and window events ----------------------------------------------------------

void MainWindow::_setup_tray_icon() {
  // Without a tray no icon is made, and closeEvent then really closes the window whatever the
  // setting says.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  _create_tray_icon();
}

void MainWindow::_create_tray_icon() {
  tray_icon = new QSystemTrayIcon(this);
  if (!_app_icon.isNull()) tray_icon->setIcon(_app_icon);
  // QSystemTrayIcon does not take ownership of its context menu, so the menu gets the window as
  // parent.
  tray_menu = new QMenu(this);
  style_menu(tray_menu);
  tray_open_action = new QAction(this);
  connect(tray_open_action, &QAction::triggered, this, async::guarded([this](bool) { show_main_window(); }));
  tray_toggle_action = new QAction(this);
  connect(tray_toggle_action, &QAction::triggered, this, async::guarded([this](bool) { _on_tray_toggle_requested(); }));
  tray_exit_action = new QAction(this);
  connect(tray_exit_action, &QAction::triggered, this, async::guarded([this](bool) { _quit_from_tray(); }));
  // Brings the texts and the enabled state up to date right before the user sees them, even if no
  // refresh has run since the last change.
  connect(tray_menu, &QMenu::aboutToShow, this, async::guarded([this] { _refresh_tray_menu(); }));
  tray_menu->addAction(tray_open_action);
  tray_menu->addAction(tray_toggle_action);
  tray_menu->addAction(tray_exit_action);
  tray_icon->setContextMenu(tray_menu);
  connect(tray_icon, &QSystemTrayIcon::activated, this,
          async::guarded([this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(reason); }));
  // The actions were created without text; they get it here, before the icon appears.
  _refresh_tray_menu();
  tray_icon->show();
}

void MainWindow::_refresh_tray_menu() {
  // The refresh methods call this whether or not there is a tray, so missing tray objects are a
  // normal case.
  if (!tray_icon || !tray_open_action || !tray_toggle_action || !tray_exit_action) return;
  tray_icon->setToolTip(_text("app.title"));
  tray_open_action->setText(_text("tray.open"));
  const ConnectionState state = controller->connection_state;
  if (state == ConnectionState::CONNECTING) {
    tray_toggle_action->setText(_text("status.connecting"));
    tray_toggle_action->setEnabled(false);
  } else if (state == ConnectionState::CONNECTED) {
    tray_toggle_action->setText(_text("tray.disconnect"));
    tray_toggle_action->setEnabled(true);
  } else {
    tray_toggle_action->setText(_text("tray.connect"));
    // Connecting needs a selected node, while disconnecting above does not. This branch serves
    // both the disconnected and the error state.
    tray_toggle_action->setEnabled(controller->get_selected_node() != nullptr);
  }
  tray_exit_action->setText(_text("tray.exit"));
}

void MainWindow::_on_tray_toggle_requested() {
  const ConnectionState state = controller->connection_state;
  // The action is disabled while connecting, but the state can change after the menu was last
  // refreshed, so it is tested again here.
  if (state == ConnectionState::CONNECTING) return;
  if (state == ConnectionState::CONNECTED) {
    async::spawn(controller->disconnect(), "disconnect");
  } else {
    async::spawn(controller->connect_selected(), "connect_selected");
  }
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
  // Other reasons, such as the right click that opens the context menu, must not bring up the
  // window.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_main_window();
}

void MainWindow::show_main_window() {
  // showNormal() also restores a minimized window, which show() alone would leave minimized.
  showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::prepare_exit() {
  // Without this flag closeEvent could hide the window in the tray and ignore the close, and the
  // program would not end.
  _force_close = true;
  if (settings_dialog) settings_dialog->close();
  if (tray_icon) tray_icon->hide();
}

void MainWindow::_quit_from_tray() {
  // Has to come before quit(), which may send close events to the windows; one that is ignored can
  // stop the exit.
  prepare_exit();
  if (QCoreApplication::instance()) QCoreApplication::quit();
}

bool MainWindow::_tray_icon_shown() const {
  // The toolkit keeps an icon without a picture "visible", yet the tray shows nothing for it.
  return tray_icon && tray_icon->isVisible() && !tray_icon->icon().isNull();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Hidden with no icon to bring it back, the program would run on out of the user's reach.
  if (controller->state.close_to_tray_on_close && !_force_close && _tray_icon_shown()) {
    // Hidden along with the window, since the dialog is a window of its own on the desktop.
    if (settings_dialog) settings_dialog->hide();
    hide();
    // Ignoring the event keeps Qt from closing the window after all. The object lives on, and its
    // usage check timer keeps running.
    event->ignore();
    return;
  }
  if (settings_dialog) settings_dialog->close();
  if (tray_icon && _force_close) tray_icon->hide();
  QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  // Arrives when the layout direction switches, as on a change to or from Persian; Qt does not
  // mirror the uneven margins by itself.
  if (event->type() == QEvent::LayoutDirectionChange) _apply_directional_margins();
  // The size is fixed and the maximize button removed, yet the system can still ask for these
  // states. windowState() is a set of flags, hence the bit test.
  if (event->type() == QEvent::WindowStateChange && (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
    // After the state change has been handled; undone from inside it, it would not stick.
    QTimer::singleShot(0, this, async::guarded([this] { showNormal(); }));
  }
  QMainWindow::changeEvent(event);
}

// ---- background jobs ----------------------------------------------------------------------

void MainWindow::schedule_update_check() {
  // A request made while a check is running is dropped, not queued.
  if (async::busy(_update_check_task)) return;
  _update_check_task = _jobs.spawn(_check_for_updates(), "update_check");
}

void MainWindow::_schedule_usage_check() {
  // The first shot, the minute timer and each finished sync all lead here and can fall close
  // together; this test lets one check run at a time.
  if (async::busy(_usage_check_task)) return;
  _usage_check_task = _jobs.spawn(_run_usage_check(), "usage_check");
}

void MainWindow::_retry_sync_from_capsule() {
  // Repeated clicks on retry start a single sync.
  if (async::busy(_manual_sync_task)) return;
  _manual_sync_task = _jobs.spawn(_retry_sync_now(), "manual_sync");
}

// The jobs' failures are the controller's to report (a "failed" sync status, a logged
// warning); the window drops them. Cancellation is not a std::exception and passes through.

async::Task<void> MainWindow::_retry_sync_now() {
  // A local object, so its destructor runs on each way out of the coroutine, whether it ends
  // normally, by a caught failure or by cancellation.
  async::SlotRelease release(_manual_sync_task);
  try {
    co_await controller->sync_now(/*force=*/true);
  } catch (const std::exception&) {
  }
}

async::Task<void> MainWindow::_run_usage_check() {
  async::SlotRelease release(_usage_check_task);
  try {
    co_await controller->maybe_check_usage_limit();
  } catch (const std::exception&) {
  }
}

async::Task<void> MainWindow::_check_for_updates() {
  async::SlotRelease release(_update_check_task);
  try {
    std::optional<UpdateInfo> info = co_await controller->check_for_update();
    // No value means there is no update to offer, so the dialog is not even created.
    if (!info) co_return;
    // Inside the try block, so a std::exception thrown while the dialog is built or filled is
    // dropped like one from the check itself.
    _ensure_update_dialog()->present(*info);
  } catch (const std::exception&) {
  }
}

// Made for the first update found and used again for later ones; as its parent, the window
// destroys it.
UpdateDialog* MainWindow::_ensure_update_dialog() {
  if (!update_dialog) update_dialog = new UpdateDialog(controller, this);
  return update_dialog;
}

}  // namespace quorvane
