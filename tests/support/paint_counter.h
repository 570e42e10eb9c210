/*
 * Sits as an event filter on the watched widgets and tallies their paint events in a map keyed by
 * object address, so a test can read one widget's count or the sum and clear both between steps.
 */
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <map>

namespace quorvane::testing {

// Counts the paint events that reach the watched widgets, by widget.
class PaintCounter : public QObject {
 public:
  void watch(QWidget* widget) { widget->installEventFilter(this); }
  int paints(const QWidget* widget) const {
    auto found = counts_.find(widget);
    return found == counts_.end() ? 0 : found->second;
  }
  int total() const {
    int sum = 0;
    for (const auto& [widget, count] : counts_) sum += count;
    return sum;
  }
  void reset() { counts_.clear(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++counts_[watched];
    // False lets the event go on to the widget, which still paints.
    return false;
  }

 private:
  std::map<const QObject*, int> counts_;
};

}  // namespace quorvane::testing
