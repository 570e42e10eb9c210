/*
 * Shows a long node list through a sliding window of card widgets. A new list replaces the entries
 * and their order; scrolling, resizing or a taller parent then leads to follow_view, which
 * compares the wanted range of positions with [first_, end_) and drops or makes cards to match.
 * Cards are keyed by fingerprint while everything else works by position, so order_, entries_,
 * cards_ and the range must change together. The grid itself paints the shadows and the focus ring
 * beneath the cards, and passes the cards' signals on.
 */
#include "quorvane/ui/widgets/node_grid.h"

#include "quorvane/ui/widgets/focus_mark.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QStyle>

#include <algorithm>

namespace quorvane {

namespace {

constexpr int MARGIN_LEFT = 18;
constexpr int MARGIN_TOP = 4;
constexpr int MARGIN_RIGHT = 8;
constexpr int MARGIN_BOTTOM = 4;
constexpr int SPACING = 8;
constexpr int COLUMNS = 2;
constexpr int CARD_WIDTH = 246;
constexpr int CARD_HEIGHT = NodeCard::MIN_HEIGHT;
// From the top of one row to the top of the next: 108 + 8 = 116 px.
constexpr int ROW_PITCH = CARD_HEIGHT + SPACING;
// The focus mark runs around the card, this far out: within the spacing and the margins.
constexpr int CARD_RADIUS = 26;
// Equal to the top and bottom margins, so the mark of a card in the first row starts at y = 0 and
// is not cut off.
constexpr int MARK_OUTSET = 4;
// Before the area has its size, at least a window's height of cards is made, so that the
// first frame shows them.
constexpr int VIEW_HEIGHT_FLOOR = 640;

// The sizes are compared first because std::equal reads as many elements of the order as there are
// entries.
bool same_fingerprints(const std::vector<NodeGrid::Entry>& entries, const std::vector<QString>& order) {
  return entries.size() == order.size() &&
         std::equal(entries.begin(), entries.end(), order.begin(),
                    [](const NodeGrid::Entry& entry, const QString& fingerprint) { return entry.fingerprint == fingerprint; });
}

// A fingerprint names one node: of several entries with it, the first has the card.
std::vector<NodeGrid::Entry> first_of_each_fingerprint(const std::vector<NodeGrid::Entry>& entries) {
  std::vector<NodeGrid::Entry> unique;
  unique.reserve(entries.size());
  QSet<QString> seen;
  seen.reserve(static_cast<qsizetype>(entries.size()));
  // Keeps list order: A, B, A becomes A, B. Uniqueness matters because cards_ holds one pointer
  // per fingerprint; a repeat would overwrite it, and drop_card would later find nothing for the
  // second position.
  for (const NodeGrid::Entry& entry : entries) {
    if (seen.contains(entry.fingerprint)) continue;
    seen.insert(entry.fingerprint);
    unique.push_back(entry);
  }
  return unique;
}

}  // namespace

NodeGrid::NodeGrid(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);  // until there are cards
  // An override is not reached while the base class is being constructed, so event() cannot
  // install the filter for a parent given here.
  if (parent) parent->installEventFilter(this);
}

void NodeGrid::show_nodes(const std::vector<Entry>& entries) {
  const std::vector<Entry>* shown = &entries;
  std::vector<Entry> unique;
  // order_ never holds duplicates, so a list that matches it needs no filtering and is not copied
  // into `unique`.
  if (!same_fingerprints(entries, order_)) {
    unique = first_of_each_fingerprint(entries);
    shown = &unique;
  }
  // Compared again because a list with repeats may reduce to the order already shown. Past this
  // return `unique` has been filled, which the move into entries_ below relies on.
  if (same_fingerprints(*shown, order_)) {
    entries_ = *shown;
    for (std::size_t position = first_; position < end_; ++position) fill(cards_.at(order_[position]), entries_[position]);
    return;
  }

  // Must come before order_ is cleared, since drop_card finds each card through its old position.
  // The empty range then makes follow_view build every wanted card.
  for (std::size_t position = first_; position < end_; ++position) drop_card(position);
  first_ = end_ = 0;
  // Remembered by fingerprint because the position means nothing in the new order.
  const QString current_fingerprint = current_ ? order_[*current_] : QString();
  current_.reset();
  entries_ = std::move(unique);
  order_.clear();
  order_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    // The focus mark stays with its node wherever the node went.
    if (entry.fingerprint == current_fingerprint) current_ = order_.size();
    order_.push_back(entry.fingerprint);
  }
  // If the marked node is gone, a focused grid picks a new place at once; an unfocused one waits
  // for focusInEvent.
  if (!current_ && hasFocus()) current_ = starting_position();
  setFocusPolicy(order_.empty() ? Qt::NoFocus : Qt::TabFocus);
  const int rows = static_cast<int>((order_.size() + COLUMNS - 1) / COLUMNS);
  // Five entries take three rows: 4 + (3 * 116 - 8) + 4 = 348 px. Raising the minimum can resize
  // the grid immediately and so run follow_view, which is why the entries, order and range are
  // already consistent here.
  setMinimumHeight(MARGIN_TOP + std::max(0, rows * ROW_PITCH - SPACING) + MARGIN_BOTTOM);
  follow_view();
  update();
}

std::optional<std::size_t> NodeGrid::starting_position() const {
  if (entries_.empty()) return std::nullopt;
  auto selected = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.selected; });
  return selected == entries_.end() ? 0 : static_cast<std::size_t>(selected - entries_.begin());
}

void NodeGrid::set_edit_address_text(const QString& text) {
  // Stored as well as handed out, because cards made later by scrolling take it from here.
  edit_address_text_ = text;
  for (const auto& [fingerprint, card] : cards_) card->edit_address_text = text;
}

void NodeGrid::set_describer(std::function<QString(const QString& fingerprint)> describe) {
  describe_ = std::move(describe);
  for (const auto& [fingerprint, card] : cards_) card->describe = describe_;
}

QRect NodeGrid::card_geometry(std::size_t position) const {
  const int row = static_cast<int>(position / COLUMNS);
  const int column = static_cast<int>(position % COLUMNS);
  // At a width of 540 a cell is (540 - 18 - 8 - 8) / 2 = 253 px, so each card is centred with 3 px
  // to its left: x is 21 in the first column and 282 in the second.
  const int cell_width = (width() - MARGIN_LEFT - MARGIN_RIGHT - (COLUMNS - 1) * SPACING) / COLUMNS;
  const int x = MARGIN_LEFT + column * (cell_width + SPACING) + std::max(0, (cell_width - CARD_WIDTH) / 2);
  // Right to left, the first column is the right one.
  return QStyle::visualRect(layoutDirection(), rect(), QRect(x, MARGIN_TOP + row * ROW_PITCH, CARD_WIDTH, CARD_HEIGHT));
}

std::pair<std::size_t, std::size_t> NodeGrid::positions_near_view() const {
  // The scroll area moves the grid up by what it has scrolled.
  const int view_top = std::max(0, -y());
  const int view_height = std::max(parentWidget() ? parentWidget()->height() : 0, VIEW_HEIGHT_FLOOR);
  // Scrolled by 1000 px in a 640 px view, the first row is 996 / 116 - 1 = 7 and the last 1636 /
  // 116 + 1 = 15, giving positions [14, 32). Both ends are capped at the list's length, so a short
  // or empty list yields a valid range.
  const int first_row = std::max(0, (view_top - MARGIN_TOP) / ROW_PITCH - 1);
  const int last_row = std::max(0, view_top + view_height - MARGIN_TOP) / ROW_PITCH + 1;
  const std::size_t count = order_.size();
  return {std::min(count, static_cast<std::size_t>(first_row) * COLUMNS),
          std::min(count, static_cast<std::size_t>(last_row + 1) * COLUMNS)};
}

void NodeGrid::follow_view() {
  const auto [first, end] = positions_near_view();
  if (first == first_ && end == end_) return;
  // Going from [0, 16) to [4, 20) drops 0 to 3 and makes 16 to 19. Both loops test against the old
  // range, so first_ and end_ are updated only after them.
  for (std::size_t position = first_; position < end_; ++position) {
    if (position < first || position >= end) drop_card(position);
  }
  for (std::size_t position = first; position < end; ++position) {
    if (position < first_ || position >= end_) make_card(position);
  }
  first_ = first;
  end_ = end;
}

void NodeGrid::make_card(std::size_t position) {
  auto* card = new NodeCard(order_[position], this);
  // The text and describer are set before fill, because set_data may announce a changed
  // description to assistive tools.
  card->edit_address_text = edit_address_text_;
  card->describe = describe_;
  fill(card, entries_[position]);
  card->setGeometry(card_geometry(position));
  connect(card, &NodeCard::clicked, this, &NodeGrid::clicked);
  connect(card, &NodeCard::edit_requested, this, &NodeGrid::edit_requested);
  // A child added to a parent that is already visible stays hidden until shown.
  card->show();
  cards_[order_[position]] = card;
}

// The position must have a card: the result of the lookup is used unchecked.
void NodeGrid::drop_card(std::size_t position) {
  auto found = cards_.find(order_[position]);
  NodeCard* card = found->second;
  cards_.erase(found);
  // The deferred deletion leaves the widget alive for a while, so it is hidden now to keep it off
  // the screen.
  card->hide();
  card->deleteLater();  // the card may be the sender of the signal being handled
}

void NodeGrid::fill(NodeCard* card, const Entry& entry) {
  card->set_data(entry.country_code, entry.address, entry.latency, entry.selected, entry.manual_edit_enabled);
}

bool NodeGrid::event(QEvent* event) {
  // At this point parentWidget() is still the old parent; by ParentChange it is the new one. A
  // scroll area reparents its content to its viewport, so the filter has to move along.
  if (event->type() == QEvent::ParentAboutToChange && parentWidget()) parentWidget()->removeEventFilter(this);
  if (event->type() == QEvent::ParentChange && parentWidget()) {
    parentWidget()->installEventFilter(this);
    follow_view();
  }
  if (event->type() == QEvent::LayoutDirectionChange) {
    // The cards swap columns, and the full repaint moves the shadows and ring that the grid draws
    // for them.
    place_cards();
    update();
  }
  return QWidget::event(event);
}

bool NodeGrid::eventFilter(QObject* watched, QEvent* event) {
  // A taller view shows more rows without resizing the grid.
  if (watched == parentWidget() && event->type() == QEvent::Resize) follow_view();
  return QWidget::eventFilter(watched, event);
}

void NodeGrid::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // Scrolling arrives here as a move of the grid, and positions_near_view reads the new y().
  follow_view();
}

void NodeGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Moves the cards that exist; those follow_view then makes are placed by the new width from the
  // start.
  place_cards();
  follow_view();
}

void NodeGrid::place_cards() {
  for (std::size_t position = first_; position < end_; ++position) {
    cards_.at(order_[position])->setGeometry(card_geometry(position));
  }
}

void NodeGrid::paintEvent(QPaintEvent* event) {
  if (first_ == end_) return;
  QPainter painter(this);
  // One pixmap serves all cards, as they share a size. Child widgets paint after their parent, so
  // a shadow that reaches a neighbouring card ends up under it.
  const NodeCardShadow shadow = node_card_shadow(QSize(CARD_WIDTH, CARD_HEIGHT), devicePixelRatioF());
  const QSize shadow_size = shadow.pixmap.deviceIndependentSize().toSize();
  for (std::size_t position = first_; position < end_; ++position) {
    const QRect area(card_geometry(position).topLeft() + shadow.origin, shadow_size);
    if (area.intersects(event->rect())) painter.drawPixmap(area.topLeft(), shadow.pixmap);
  }
  // The radius grows with the outset, 26 + 4 = 30, so that the ring runs parallel to the card's
  // rounded corners.
  if (hasFocus() && current_) paint_focus_ring(painter, mark_area(*current_), CARD_RADIUS + MARK_OUTSET);
}

QRect NodeGrid::mark_area(std::size_t position) const {
  return card_geometry(position).adjusted(-MARK_OUTSET, -MARK_OUTSET, MARK_OUTSET, MARK_OUTSET);
}

// `position` must be below order_.size(). Both the old and the new mark area are repainted, so no
// ring is left behind.
void NodeGrid::move_current(std::size_t position, bool scroll) {
  if (current_) update(mark_area(*current_));
  current_ = position;
  update(mark_area(position));
  // The grid is the content of a scroll area: its viewport, then the area.
  auto* area = qobject_cast<QScrollArea*>(parentWidget() ? parentWidget()->parentWidget() : nullptr);
  if (scroll && area) {
    const QRect mark = mark_area(position);
    // Margins of half the mark around its centre ask for the whole mark to be in view, not just a
    // point. The scrolling moves the grid, and moveEvent makes the card if it was missing.
    area->ensureVisible(mark.center().x(), mark.center().y(), mark.width() / 2, mark.height() / 2);
  }
  // A screen reader reads the marked card (made by now, if it scrolled into view).
  if (auto found = cards_.find(order_[position]); found != cards_.end() && hasFocus()) {
    QAccessibleEvent focus(found->second, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
  }
}

void NodeGrid::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (!current_) current_ = starting_position();
  if (!current_) return;
  // Reached by the keyboard, the mark comes into view; the window's coming back to the front
  // leaves the list where the user scrolled it.
  const Qt::FocusReason reason = event->reason();
  move_current(*current_, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
}

void NodeGrid::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // paintEvent draws the ring only with focus, so this repaint erases it. current_ is kept, and
  // the mark returns to the same card later.
  if (current_) update(mark_area(*current_));
}

void NodeGrid::keyPressEvent(QKeyEvent* event) {
  if (!current_ || order_.empty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Signed arithmetic lets a target run past either end before it is clamped: Up from position 1
  // gives -1 and lands on 0; Down from 3 in a list of five gives 5 and lands on 4.
  const auto last = static_cast<std::ptrdiff_t>(order_.size()) - 1;
  const auto at = static_cast<std::ptrdiff_t>(*current_);
  // Right to left, the first column is the right one.
  const std::ptrdiff_t forward = layoutDirection() == Qt::RightToLeft ? -1 : 1;
  const int view_height = parentWidget() ? parentWidget()->height() : height();
  // A 640 px view holds 640 / 116 = 5 whole rows, so a page is 10 positions and the column is
  // kept. A view lower than one row still moves by a row.
  const std::ptrdiff_t page = COLUMNS * std::max(1, view_height / ROW_PITCH);
  std::ptrdiff_t target = at;
  switch (event->key()) {
    case Qt::Key_Right: target = at + forward; break;
    case Qt::Key_Left: target = at - forward; break;
    case Qt::Key_Down: target = at + COLUMNS; break;
    case Qt::Key_Up: target = at - COLUMNS; break;
    case Qt::Key_PageDown: target = at + page; break;
    case Qt::Key_PageUp: target = at - page; break;
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = last; break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // As a click on the card; a key held down picks once.
      if (!event->isAutoRepeat()) emit clicked(order_[*current_]);
      event->accept();
      return;
    default:
      // Left to the base class, so that keys the grid has no use for can reach its parents.
      QWidget::keyPressEvent(event);
      return;
  }
  move_current(static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(target, 0, last)), /*scroll=*/true);
  event->accept();
}

void NodeGrid::contextMenuEvent(QContextMenuEvent* event) {
  // The menu key opens the marked card's menu, as a right click on the card does.
  if (event->reason() == QContextMenuEvent::Keyboard && current_) {
    // The marked card may have been scrolled away and dropped, in which case the base class
    // handles the request.
    if (auto found = cards_.find(order_[*current_]); found != cards_.end()) {
      NodeCard* card = found->second;
      const QPoint centre = card->rect().center();
      QContextMenuEvent on_card(QContextMenuEvent::Keyboard, centre, card->mapToGlobal(centre));
      // Sent synchronously, so the event can live on the stack. The card's menu runs its own event
      // loop in the meantime, during which the card may be dropped, so it is not touched
      // afterwards.
      QCoreApplication::sendEvent(card, &on_card);
      return;
    }
  }
  QWidget::contextMenuEvent(event);
}

}  // namespace quorvane
