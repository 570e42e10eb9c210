#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvane {

// The tile of one node: flag, address and latency, a highlighted look when selected, and the
// "Edit address" context menu while manual addresses are allowed. It never calls the controller.
class NodeCard : public QFrame {
  Q_OBJECT

 public:
  explicit NodeCard(const QString& fingerprint, QWidget* parent = nullptr);

  // latency_ms: none when never measured, negative when the measurement failed.
  void set_data(const QString& country_code, const QString& address, std::optional<std::int64_t> latency,
                bool selected, bool manual_edit_enabled);

  const QString fingerprint;
  // The address of the last set_data, sent with edit_requested.
  QString current_address;
  bool manual_edit_enabled = false;
  // The context menu's entry, in the interface language; the window keeps it current.
  QString edit_address_text = QStringLiteral("Edit address");
  QLabel* flag_label;
  QLabel* address_label;
  QLabel* latency_label;

 signals:
  // A left press: the user picks this node. Emitted on the next turn of the event loop.
  void clicked(const QString& fingerprint);
  void edit_requested(const QString& fingerprint, const QString& address);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void _show_context_menu(const QPoint& pos);
};

}  // namespace quorvane
