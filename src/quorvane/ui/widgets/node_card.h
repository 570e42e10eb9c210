#pragma once

#include "quorvane/ui/widgets/latency_display.h"

#include <QFrame>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvane {

// The tile of one node: flag, address and latency, a highlighted look when selected, and the
// "Edit address" context menu while manual addresses are allowed. It never calls the controller.
//
// It paints itself, without child widgets, style sheet or graphics effect: a window holds
// thousands of them. The looks of its style sheets are rendered once and shared, and so are its
// flags; its drop shadow lies outside it, so its container paints that (node_card_shadow).
class NodeCard : public QFrame {
  Q_OBJECT

 public:
  explicit NodeCard(const QString& fingerprint, QWidget* parent = nullptr);

  // The height the card's content needs; the grid gives every card this height.
  static constexpr int MIN_HEIGHT = 108;

  // latency: none when never measured, negative when the measurement failed. Repaints only
  // when something shown changes.
  void set_data(const QString& country_code, const QString& address, std::optional<std::int64_t> latency,
                bool selected, bool manual_edit_enabled);

  // What the card shows now.
  const QString& flag_text() const { return flag_; }
  const QString& address_text() const { return address_; }
  // The address as drawn: whole, unless it is a host name too long for the card.
  QString address_shown() const;
  const LatencyDisplay& latency_shown() const { return latency_; }
  // None until the first set_data: the frame's plain look, with no background.
  std::optional<bool> selected() const { return selected_; }

  const QString fingerprint;
  // The address of the last set_data, sent with edit_requested.
  QString current_address;
  bool manual_edit_enabled = false;
  // The context menu's entry, in the interface language; the grid keeps it current.
  QString edit_address_text = QStringLiteral("Edit address");
  // The card's description for assistive tools (its country, latency and selection, in the
  // interface language), asked for by fingerprint only when a tool wants it.
  std::function<QString(const QString& fingerprint)> describe;

 signals:
  // A left press: the user picks this node. Emitted on the next turn of the event loop.
  void clicked(const QString& fingerprint);
  void edit_requested(const QString& fingerprint, const QString& address);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Where the flag, the address and the latency go, for a flag of `flag_size`.
  struct Layout {
    QRect flag;
    QRect address;
    QRect latency;
  };
  Layout _layout(QSize flag_size) const;
  QPixmap _flag_pixmap() const;
  void _show_context_menu(const QPoint& pos);

  QString country_code_;
  QString flag_;
  QString address_;
  LatencyDisplay latency_;
  std::optional<bool> selected_;
};

// A card's soft drop shadow, to be painted at `origin` relative to the card's top-left under a
// card of `size`.
struct NodeCardShadow {
  QPixmap pixmap;
  QPoint origin;
};
NodeCardShadow node_card_shadow(QSize size, qreal device_pixel_ratio);

}  // namespace quorvane
