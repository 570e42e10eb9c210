#pragma once

// The settings dialog: a menu on the left picks one of four pages (General, Advanced, About,
// Tips). The switches mirror the controller's state and hand every change to the controller;
// the Advanced page also runs and follows the preferred-address search.

#include "quorvane/async/task.h"
#include "quorvane/async/task_scope.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QTimer>

namespace quorvane {

class AppController;
class LanguageSelector;

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingsDialog(AppController* controller, QWidget* parent = nullptr);
  ~SettingsDialog() override;

  // Every text in the current language; afterwards the General page is shown.
  void refresh_text();
  // A compact message box of this dialog, neither shown nor given buttons.
  QMessageBox* _create_message_box(QMessageBox::Icon icon, const QString& title, const QString& text);
  QString _build_about_html() const;
  QString _build_tips_html() const;
  // The switches from the controller's state, without handing anything back to it.
  void refresh_state();

  // ---- the preferred-address search panel ---------------------------------------------------

  // Both buttons only while preferred addresses are on; run while idle, cancel while running.
  void _refresh_local_preferred_buttons();
  // One line relayed from the search: a stage start, the completion, or a line to show.
  void _handle_local_preferred_progress(const QString& message);
  void _start_local_preferred_stage(const QString& text, int total_seconds);
  void _tick_local_preferred_progress();
  void _finish_local_preferred_progress();
  static bool _is_local_preferred_speed_complete(const QString& message);
  void _clear_local_preferred_status();
  // The run button: confirmation and disconnect when a connection is up, the search, its outcome.
  async::Task<void> _run_local_preferred();
  async::Task<void> _cancel_local_preferred();

  AppController* controller;
  bool _local_preferred_running = false;
  int _local_preferred_stage_total = 0;
  int _local_preferred_stage_elapsed = 0;
  QTimer* local_preferred_timer;
  QListWidget* menu_list;
  QStackedWidget* stack;
  QWidget* general_page;
  QWidget* advanced_page;
  QWidget* about_page;
  QWidget* tips_page;
  LanguageSelector* language_selector;
  QCheckBox* auto_latency_checkbox;
  QCheckBox* close_to_tray_checkbox;
  QCheckBox* sync_with_server_checkbox;
  QCheckBox* manual_edit_checkbox;
  QCheckBox* local_preferred_checkbox;
  QPushButton* local_preferred_button;
  QPushButton* cancel_local_preferred_button;
  QLabel* local_preferred_progress;
  QProgressBar* local_preferred_progress_bar;
  QHBoxLayout* local_preferred_buttons_row;
  QLabel* about_label;
  QLabel* tips_label;

 private:
  // Runs a box made by _create_message_box in a nested event loop and disposes of it; false
  // when this dialog was destroyed meanwhile (the caller must then touch nothing of it).
  bool _exec_message_box(QMessageBox* box, QAbstractButton** clicked = nullptr);

  // A confirmation or the disconnect before a search is under way: a second press waits its turn.
  bool _local_preferred_starting = false;
  async::TaskScope _tasks;  // last: its tasks die before the widgets they use
};

}  // namespace quorvane
