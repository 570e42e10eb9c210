#pragma once

#include <QIcon>

#include <filesystem>

namespace quorvane {

// The icon in `file`, or a null icon when the file cannot be read as one. (A QIcon made from a
// file name is never null by itself, even for a missing file.)
QIcon load_icon(const std::filesystem::path& file);

}  // namespace quorvane
