#pragma once

#include "quorvane/ui/widgets/glyphs.h"

#include <QFrame>
#include <QLabel>
#include <QString>

namespace quorvane {

// The pill in the window's top bar that shows the state of the node synchronisation: hidden
// unless a synchronisation runs ("syncing": text and turning spinner) or the last one failed
// ("failed": text and the retry mark, a left press asks for a retry).
class SyncStatusCapsule : public QFrame {
  Q_OBJECT

 public:
  explicit SyncStatusCapsule(QWidget* parent = nullptr);

  // Any state but "syncing" and "failed" (exact texts) stops the spinner and hides the capsule;
  // the text of the state not shown is ignored.
  void set_state(const QString& state, const QString& syncing_text, const QString& failed_text);
  const QString& state() const { return _state; }

  QLabel* text_label;
  SpinnerGlyph* spinner;
  QLabel* refresh_label;

 signals:
  void retry_requested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void _apply_style(const QString& background, const QString& border, const QString& color);
  void _show_fitted();

  QString _state = QStringLiteral("success");
};

}  // namespace quorvane
