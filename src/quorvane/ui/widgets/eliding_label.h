#pragma once

#include <QLabel>

namespace quorvane {

// A one-line label that shortens its text in the middle when it does not fit, instead of
// cutting it off at one edge: an address stays recognisable by its start and its end.
class ElidingLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvane
