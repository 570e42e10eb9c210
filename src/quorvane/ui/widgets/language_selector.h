#pragma once

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane {

class AppController;

// One row of the language popup: the native name and a check mark on the current language.
class LanguageMenuItem : public QFrame {
  Q_OBJECT

 public:
  LanguageMenuItem(const QString& language, const QString& label, QWidget* parent = nullptr);

  void set_selected(bool selected);
  bool selected() const { return _selected; }
  // The row under the mouse, or the one the keyboard is on.
  bool hovered() const { return _hovered; }
  void set_hovered(bool hovered);

  const QString language;
  QLabel* name_label;
  QLabel* check_label;

 signals:
  // A left press on the row.
  void clicked(const QString& language);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void _apply_style();

  bool _selected = false;
  bool _hovered = false;
};

// The drop-down of the interface language: a button with a globe, the current language's native
// name and an arrow; a click opens a popup with one row per language. Choosing a row hands its
// code to the controller. Its frame and hover looks come from the holder's style sheet, keyed on
// the object name "languageSelector".
class LanguageSelector : public QPushButton {
  Q_OBJECT

 public:
  static constexpr std::array<std::pair<const char*, const char*>, 3> languages{{
      {"en", "English"},
      {"zh-CN", "简体中文"},
      {"fa", "فارسی"},
  }};

  LanguageSelector(AppController* controller, QWidget* parent = nullptr);
  ~LanguageSelector() override;

  // Shows the controller's current language and marks its row.
  void refresh();
  void hide_popup();
  // The native name of a code; "English" for a code not in the table (compared exactly).
  static QString _label_for_language(const QString& language);

  // The popup and its rows; none until first opened.
  QFrame* popup() const { return _popup.get(); }
  // In table order.
  const std::vector<LanguageMenuItem*>& items() const { return _items; }

  AppController* controller;
  QLabel* icon_label;
  QLabel* current_label;
  QLabel* arrow_label;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The popup's keys: Up and Down move between the rows, Enter, Return and Space choose one.
  bool _navigate(QKeyEvent* event);
  void _hover_only(LanguageMenuItem* row);
  void _toggle_popup();
  void _show_popup();
  std::unique_ptr<QFrame> _build_popup();
  void _select_language(const QString& language);

  std::unique_ptr<QFrame> _popup;
  QFrame* _popup_panel = nullptr;
  std::vector<LanguageMenuItem*> _items;
};

}  // namespace quorvane
