#pragma once

#include <QString>

namespace quorvane {

// Outside text (a failure's own words: the proxy core's output, a service's answer, a system
// error) made fit to show: terminal escape sequences and the other control characters go, line
// breaks stay (a carriage return becomes one), a tab becomes a blank.
QString readable_text(const QString& text);

}  // namespace quorvane
