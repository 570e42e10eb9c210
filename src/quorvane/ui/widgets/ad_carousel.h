#pragma once

#include <QStackedWidget>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <vector>

namespace quorvane {

// The strip that shows the service's ads one page at a time, each for its own number of
// seconds, and reports a click on a page with that page's ad. Its height follows its width at
// 320 : 50 (50 at most widths up to 320). It is one stop of the Tab key, with a focus mark;
// Space or Enter then opens the ad in view.
class AdCarousel : public QWidget {
  Q_OBJECT

 public:
  explicit AdCarousel(QWidget* parent = nullptr);

  // Rebuilds every page from the ad mappings (id, title, display_seconds, cache_file are read)
  // and starts the rotation at the first. An empty list hides the strip; the placeholder text
  // is then shown nowhere.
  void set_ads(std::vector<nlohmann::ordered_json> ads, const QString& placeholder_text);

  const int aspect_width = 320;
  const int aspect_height = 50;
  QTimer* timer;
  std::vector<nlohmann::ordered_json> ads;
  QStackedWidget* stack;

 signals:
  void ad_clicked(const nlohmann::ordered_json& ad);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _sync_height_for_width();
  void _next();
  void _restart_timer();
  QWidget* _build_page(const nlohmann::ordered_json& ad);
};

}  // namespace quorvane
