/*
 * Tells a readable icon from an unreadable one by its available sizes.
 */
#include "quorvane/ui/icon_file.h"

#include "quorvane/util/qt_text.h"

namespace quorvane {

QIcon load_icon(const std::filesystem::path& file) {
  QIcon icon(util::qpath(file));
  return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

}  // namespace quorvane
