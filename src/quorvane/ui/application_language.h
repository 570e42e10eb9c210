#pragma once

// The application-wide side of the interface language, kept in step with the controller's:
// the layout direction (right to left for Persian) and Qt's own translations of the texts it
// draws itself (the OK and Cancel of the input and message boxes, the text fields' menus).

#include <QObject>
#include <QTranslator>

#include <memory>
#include <string_view>

namespace quorvane {

class AppController;

class ApplicationLanguage : public QObject {
  Q_OBJECT

 public:
  explicit ApplicationLanguage(QObject* parent = nullptr);
  // Leaves the application left to right, without Qt translations.
  ~ApplicationLanguage() override;

  // Applies the controller's current language now and again on each of its language changes.
  void follow(AppController* controller);
  void apply(std::string_view language);

 private:
  std::unique_ptr<QTranslator> _qt_translator;  // installed while it holds a catalogue
};

}  // namespace quorvane
