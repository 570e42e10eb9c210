#pragma once

// The update dialog: offers a newer version, downloads its installer with a progress display
// and, on a second press of the same button, starts it and asks the program to end. A required
// offer cannot be put off: leaving it ends the program.

#include "quorvane/async/task.h"
#include "quorvane/async/task_slot.h"
#include "quorvane/async/task_scope.h"
#include "quorvane/services/update_service.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane {

class AppController;

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(AppController* controller, QWidget* parent = nullptr);
  ~UpdateDialog() override;

  // Shows the offer afresh (a download under way goes on) and brings the dialog to the front.
  void present(const UpdateInfo& info);
  QString _summary_html(const UpdateInfo& info) const;
  // "-" for no size, else bytes, KB, MB or GB in steps of 1024.
  static QString _format_size(std::int64_t value);
  // The download's progress: a percentage when the total is known, else a busy bar.
  void _update_progress(std::int64_t downloaded, std::int64_t total);
  // The action button: downloads the installer, or starts the downloaded one and asks to exit.
  async::Task<void> _on_action();
  void _on_secondary();

  AppController* controller;
  std::optional<UpdateInfo> info;
  std::optional<std::filesystem::path> downloaded_path;
  async::TaskRef _download_task;
  bool _required = false;
  QLabel* summary_label;
  QLabel* changelog_title;
  QLabel* changelog_label;
  QScrollArea* content_area;  // scrolls the summary, the changelog's title and the changelog
  QProgressBar* progress_bar;
  QLabel* progress_label;
  QPushButton* secondary_button;
  QPushButton* action_button;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape closes the dialog the way its close button does (QDialog would only hide it).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool _download_running() const { return async::busy(_download_task); }
  // The status under the bar; hidden while empty.
  void _set_progress_text(const QString& text);
  void _show_progress_bar();
  // The dialog's height for what it shows now.
  void _fit_height();
  async::Task<void> _start_installer(std::filesystem::path installer);

  async::TaskScope _tasks;  // last: its tasks die before the widgets they use
};

}  // namespace quorvane
