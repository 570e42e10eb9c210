#include "quorvane/ui/application_language.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/controller.h"
#include "quorvane/util/qt_text.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace quorvane {

namespace {

// Of the interface languages, Persian is written from right to left.
bool is_right_to_left(std::string_view language) { return language == "fa"; }

}  // namespace

ApplicationLanguage::ApplicationLanguage(QObject* parent) : QObject(parent) {}

void ApplicationLanguage::follow(AppController* controller) {
  connect(controller, &AppController::language_changed, this,
          async::guarded([this, controller] { apply(controller->current_language()); }));
  apply(controller->current_language());
}

ApplicationLanguage::~ApplicationLanguage() {
  _qt_translator.reset();  // a translator leaves the application as it is destroyed
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void ApplicationLanguage::apply(std::string_view language) {
  QGuiApplication::setLayoutDirection(is_right_to_left(language) ? Qt::RightToLeft : Qt::LeftToRight);
  _qt_translator.reset();
  // Catalogue codes name the region with a hyphen ("zh-CN"); Qt's files with "_".
  const QLocale locale(util::qstr(language).replace(QLatin1Char('-'), QLatin1Char('_')));
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator.get());
    _qt_translator = std::move(translator);
  }
}

}  // namespace quorvane
