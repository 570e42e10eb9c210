#pragma once

// The program's one window: the left panel (menu button, sync status, power button, route and
// proxy toggles, the selected node's summary), the ad strip and the grid of node cards, the
// tray icon, and the three background jobs (forced sync, usage check, update check). It keeps
// no copy of the controller's state: every controller signal makes it re-read what changed.

#include "quorvane/async/task.h"
#include "quorvane/async/task_scope.h"
#include "quorvane/models.h"
#include "quorvane/ui/widgets/ad_carousel.h"
#include "quorvane/ui/widgets/animated_button.h"
#include "quorvane/ui/widgets/fitted_label.h"
#include "quorvane/ui/widgets/glyphs.h"
#include "quorvane/ui/widgets/node_grid.h"
#include "quorvane/ui/widgets/segmented_toggle.h"
#include "quorvane/ui/widgets/status_line.h"
#include "quorvane/ui/widgets/sync_status_capsule.h"

#include <QAction>
#include <QBoxLayout>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QScrollArea>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

class AppController;
enum class StatusKind;
class SettingsDialog;
class UpdateDialog;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Builds, wires and fills the window from the controller's current state; does not show it.
  explicit MainWindow(AppController* controller);

  // ---- node grid and summary -------------------------------------------------------------
  // Updates the cards in place while the node list keeps its fingerprints and order, else
  // rebuilds the grid (two columns, in list order). The controller announces every change of
  // what a card shows with nodes_changed, so this is the grid's one refresh.
  void refresh_nodes();
  void refresh_selected_summary();
  void _node_clicked(const QString& fingerprint);
  // A node card's description for assistive tools: country, latency and whether it is selected.
  QString _describe_node(const QString& fingerprint) const;
  // Asks for a node's address (pre-filled with the one shown); a blank answer changes nothing.
  // By value: the card that asked may be rebuilt away while the question is open.
  void _edit_address(QString fingerprint, QString current_value);

  // ---- refreshes from the controller's signals ---------------------------------------------
  void refresh_text();
  void refresh_state();
  void refresh_connection(const QString& value);
  void refresh_sync_status(const QString& value);
  void refresh_ads();
  // Shows the controller's latest status message under the power button, a failure after a
  // lead in the interface language, until what it reports is over or a newer message replaces
  // it: a connection's until the connection changes, a synchronisation's until one succeeds.
  void show_status_message(const QString& message, StatusKind kind);
  // Restyles the round power button for its current size; a background replaces the stored one.
  void _update_power_button_style(std::optional<QString> background = std::nullopt);
  void _open_settings();
  SettingsDialog* _ensure_settings_dialog();

  // ---- tray icon and window events ---------------------------------------------------------
  // Makes the tray icon and its menu, unless the system has no tray.
  void _setup_tray_icon();
  void _create_tray_icon();
  void _refresh_tray_menu();
  void _on_tray_toggle_requested();
  void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
  void show_main_window();
  // Whether the tray shows the program's icon, through which a hidden window comes back.
  bool _tray_icon_shown() const;
  // The road of every exit: the close becomes forced, the settings dialog closes and the tray
  // icon goes first, so that neither close-to-tray nor the tray icon's own window keeps the
  // application from quitting.
  void prepare_exit();
  void _quit_from_tray();

  // ---- background jobs: one running task per kind, a request while it runs is ignored -----
  void schedule_update_check();
  void _schedule_usage_check();
  void _retry_sync_from_capsule();
  UpdateDialog* _ensure_update_dialog();

  AppController* controller;
  SettingsDialog* settings_dialog = nullptr;
  UpdateDialog* update_dialog = nullptr;
  bool _force_close = false;
  async::TaskRef _update_check_task;
  QSystemTrayIcon* tray_icon = nullptr;
  QMenu* tray_menu = nullptr;
  QAction* tray_open_action = nullptr;
  QAction* tray_toggle_action = nullptr;
  QAction* tray_exit_action = nullptr;
  QString _sync_status_state = QStringLiteral("success");
  async::TaskRef _manual_sync_task;
  async::TaskRef _usage_check_task;
  QIcon _app_icon;

  AnimatedButton* menu_button;
  MenuGlyph* menu_glyph;
  SyncStatusCapsule* sync_status_capsule;
  QWidget* power_button_host;
  AnimatedButton* power_button;
  PowerGlyph* power_glyph;
  StatusLine* status_line;
  SegmentedToggle* route_toggle;
  SegmentedToggle* proxy_toggle;
  QFrame* summary_frame;
  FittedLabel* selected_country_label;
  QLabel* selected_flag_label;
  QLabel* selected_latency_label;
  QWidget* latency_button_host;
  AnimatedButton* latency_button;
  AdCarousel* ad_carousel;
  QScrollArea* scroll_area;
  // The scroll area's content (object name nodeScrollContainer): the cards and their order.
  NodeGrid* node_grid;
  QTimer* usage_check_timer;
  // The power button's background for the connection state; none until the first refresh.
  std::optional<QString> _power_button_background;
  // The status message shown, as the controller gave it, and what it tells of: none while no
  // message is shown.
  QString _status_message;
  std::optional<StatusKind> _status_kind;
  // The connection state that a shown connection message explains: none while the state that
  // comes with the message is still to be announced.
  std::optional<QString> _status_message_state;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString _text(std::string_view key) const;
  static void _apply_soft_shadow(QWidget* widget, int blur, int y_offset, int alpha);
  void _apply_styles();
  void _build_left_panel(QFrame* left_panel);
  void _build_right_panel(QWidget* right_panel);
  void _connect_controller();
  void _place_status_line();
  // Words the shown status message in the interface language.
  void _show_status_message();
  void _clear_status_message();
  // The window's margins for its layout direction.
  void _apply_directional_margins();

  async::Task<void> _retry_sync_now();
  async::Task<void> _run_usage_check();
  async::Task<void> _check_for_updates();

  QBoxLayout* _root_layout = nullptr;
  QBoxLayout* _right_layout = nullptr;

  async::TaskScope _jobs;  // last: the jobs' frames die before the fields they use
};

}  // namespace quorvane
