/*
 * Reads language catalogues, looks up their texts and fills in named values, and chooses a
 * language from the system's settings. LanguageManager::load reads a file on first demand and
 * returns an I18N that shares ownership of the cached catalogue, so it stays usable after the
 * manager is gone. The cache has no lock, so calls to load on one manager must not overlap.
 * Lookups only read the catalogue.
 */
#include "quorvane/i18n.h"

#include "quorvane/constants.h"
#include "quorvane/platform/system.h"
#include "quorvane/util/file_read.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorvane {

TextArg::TextArg(std::string name, const fs::path& value) : name(std::move(name)), value(util::path_text(value)) {}

std::string I18N::gettext(std::string_view key) const {
  auto it = catalog->find(std::string(key));
  return it == catalog->end() ? std::string(key) : it->second;
}

// Without values the text is returned as gettext gives it: doubled braces stay doubled and a lone
// brace does not throw.
std::string I18N::gettext(std::string_view key, std::initializer_list<TextArg> values) const {
  std::string text = gettext(key);
  return values.size() == 0 ? text : format_named(text, values);
}

// One pass from left to right; inserted values are not scanned again, so a brace in a value is
// harmless. With n = 5, "{{{n}}}" gives "{5}": the first pair becomes "{", the placeholder becomes
// "5" and the last pair becomes "}".
std::string format_named(std::string_view text, std::initializer_list<TextArg> values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The brace that closes a placeholder is skipped further down, so one met here stands outside
    // any placeholder.
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) throw std::invalid_argument("Single '{' encountered in format string");
    std::string_view name = text.substr(i + 1, close - i - 1);
    // In Python "{}" and "{0}" refer to values by position, and there are only named ones here.
    if (name.empty() || std::all_of(name.begin(), name.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      throw std::invalid_argument("Placeholder without a name in format string");
    }
    // These characters start a conversion, a format, an attribute or an index in Python.
    // "{size:>5}" therefore throws instead of being filled without its format.
    if (name.find_first_of("{!:.[") != std::string_view::npos) {
      throw std::invalid_argument("Unsupported placeholder '{" + std::string(name) + "}'");
    }
    auto value = std::find_if(values.begin(), values.end(), [&](const TextArg& v) { return v.name == name; });
    if (value == values.end()) throw std::invalid_argument("No value for placeholder '" + std::string(name) + "'");
    out += value->value;
    // The loop's own increment then steps past the closing brace.
    i = close;
  }
  return out;
}

namespace {

std::shared_ptr<const Catalog> read_catalog(const fs::path& file) {
  // Strict: a catalogue that is not a UTF-8 JSON object (byte-order mark included) fails.
  nlohmann::ordered_json document = util::parse_json_document(util::read_whole_file(file));
  if (!document.is_object()) throw std::runtime_error("Language catalogue is not a JSON object: " + util::path_text(file));
  auto catalog = std::make_shared<Catalog>();
  // A value that is not a string is stored in its text form rather than refused.
  for (auto& [key, value] : document.items()) (*catalog)[key] = util::py_str(value);
  return catalog;
}

}  // namespace

// The returned language is the one chosen, which may differ from the one asked for. read_catalog
// runs before anything is inserted, so a file that fails leaves no entry and the next call reads
// it again.
I18N LanguageManager::load(std::string_view language) {
  std::string selected(is_supported_language(language) ? language : DEFAULT_LANGUAGE);
  auto cached = _catalogs.find(selected);
  if (cached == _catalogs.end()) {
    cached = _catalogs.emplace(selected, read_catalog(_dir / (selected + ".json"))).first;
  }
  return I18N{selected, cached->second};
}

std::vector<std::string> _iter_language_candidates() {
  std::vector<std::string> candidates;
  for (const std::string& raw : platform::system_language_names()) {
    std::string name = util::strip(raw);
    if (name.empty() || std::find(candidates.begin(), candidates.end(), name) != candidates.end()) continue;
    candidates.push_back(std::move(name));
  }
  return candidates;
}

// The order of the system's list decides: "de-DE", "fa-IR", "en-US" gives "fa", since the first
// name matches no prefix. Each Chinese variant, "zh-TW" included, maps to "zh-CN".
std::string detect_system_language() {
  std::vector<std::string> candidates;
  try {
    candidates = _iter_language_candidates();
  } catch (const std::exception&) {
    // A source that fails adds nothing.
  }
  for (const std::string& name : candidates) {
    if (name.starts_with("zh")) return "zh-CN";
    if (name.starts_with("fa")) return "fa";
    if (name.starts_with("en")) return "en";
  }
  return std::string(DEFAULT_LANGUAGE);
}

}  // namespace quorvane
