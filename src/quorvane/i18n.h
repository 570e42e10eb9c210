#pragma once

// Language catalogues (flat JSON objects of key and text, one file per language) and text lookup
// with named {placeholders}.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quorvane {

using Catalog = std::unordered_map<std::string, std::string>;

// One named value for a text's placeholder: text, a whole number or a path.
struct TextArg {
  TextArg(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  TextArg(std::string name, const char* value) : name(std::move(name)), value(value) {}
  TextArg(std::string name, const std::filesystem::path& value);
  template <typename T>
    requires std::is_integral_v<T>
  TextArg(std::string name, T value) : name(std::move(name)), value(std::to_string(value)) {}

  std::string name;
  std::string value;
};

// A loaded catalogue and its language.
struct I18N {
  std::string language;
  std::shared_ptr<const Catalog> catalog;

  // The text of `key`, or the key itself when the catalogue lacks it. Returned unformatted.
  std::string gettext(std::string_view key) const;
  // The text with its {name} placeholders filled and "{{"/"}}" undoubled. Throws
  // std::invalid_argument for a placeholder without a given value, one without a name, or a
  // lone brace.
  std::string gettext(std::string_view key, std::initializer_list<TextArg> values) const;
};

// Fills named placeholders the way Python's str.format(**values) does for plain names.
std::string format_named(std::string_view text, std::initializer_list<TextArg> values);

class LanguageManager {
 public:
  explicit LanguageManager(std::filesystem::path i18n_dir) : _dir(std::move(i18n_dir)) {}

  // The catalogue of `language` when supported, else of the default language. Each catalogue
  // file is read once; a missing, unreadable, non-UTF-8, non-JSON or non-object file throws.
  I18N load(std::string_view language);

 private:
  std::filesystem::path _dir;
  std::map<std::string, std::shared_ptr<const Catalog>, std::less<>> _catalogs;
};

// The language of a first start, from the operating system's language settings.
std::string detect_system_language();
// The distinct, trimmed language names the system reports, in order.
std::vector<std::string> _iter_language_candidates();

}  // namespace quorvane
