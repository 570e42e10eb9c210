#pragma once

#include "quorvane/ui/widgets/node_card.h"

#include <QRect>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {

// The node cards of the main window: two columns in list order, from the top of the area down,
// under the cards' shared drop shadow. Made as the content of a scroll area. Only the cards of
// the rows in view, and of a row either side, exist: the others are made as they scroll into
// view and dropped as they leave it, so that thousands of nodes cost what one screen does.
//
// The grid is the cards' one stop of the Tab key: while it holds the focus, one card - at first
// the selected one - wears the focus mark; the arrows, Home, End and the page keys move the
// mark (scrolling it into view), Space or Enter picks its node as a click does, and the menu key
// opens its menu.
class NodeGrid : public QWidget {
  Q_OBJECT

 public:
  // One node as its card shows it.
  struct Entry {
    QString fingerprint;
    QString country_code;
    QString address;
    std::optional<std::int64_t> latency;
    bool selected = false;
    bool manual_edit_enabled = false;
  };

  explicit NodeGrid(QWidget* parent = nullptr);

  // One card per fingerprint, the first entry of a fingerprint winning. While the fingerprints
  // stay the same and in the same order the cards are kept, and only those whose content
  // changed repaint; otherwise the cards are made anew.
  void show_nodes(const std::vector<Entry>& entries);

  // The cards' "Edit address" entry, in the interface language.
  void set_edit_address_text(const QString& text);
  // Tells assistive tools what a card stands for (see NodeCard::describe).
  void set_describer(std::function<QString(const QString& fingerprint)> describe);

  // The fingerprints shown, in order.
  const std::vector<QString>& node_order() const { return order_; }
  // The cards that exist now, by fingerprint.
  const std::map<QString, NodeCard*>& node_cards() const { return cards_; }
  // The position of the card that wears the focus mark while the grid holds the focus.
  std::optional<std::size_t> current_position() const { return current_; }

 signals:
  // A card's press and its "Edit address" entry.
  void clicked(const QString& fingerprint);
  void edit_requested(const QString& fingerprint, const QString& address);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect card_geometry(std::size_t position) const;
  // The list positions whose cards should exist: [first, end).
  std::pair<std::size_t, std::size_t> positions_near_view() const;
  // Makes the cards that came near the view and drops those that left it.
  void follow_view();
  // Puts the cards that exist where they belong, after a change of width or direction.
  void place_cards();
  void make_card(std::size_t position);
  void drop_card(std::size_t position);
  static void fill(NodeCard* card, const Entry& entry);
  // Where the focus mark goes when the grid takes the focus: the selected card, else the first.
  std::optional<std::size_t> starting_position() const;
  // Puts the focus mark on the card at `position`, scrolled into view when `scroll`.
  void move_current(std::size_t position, bool scroll);
  // The area the focus mark of the card at `position` takes, around the card.
  QRect mark_area(std::size_t position) const;

  QString edit_address_text_ = QStringLiteral("Edit address");
  std::function<QString(const QString& fingerprint)> describe_;
  std::vector<Entry> entries_;
  std::vector<QString> order_;
  std::map<QString, NodeCard*> cards_;
  std::size_t first_ = 0;  // the positions that have cards: [first_, end_)
  std::size_t end_ = 0;
  std::optional<std::size_t> current_;
};

}  // namespace quorvane
