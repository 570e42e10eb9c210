/*
 * Reads the desktop's proxy setting by running the gsettings program and parsing what it prints,
 * and switches the setting off the same way. addresses() takes one recursive listing, turns it
 * into a map from schema and key to value, and lets the mode decide which entries count.
 * disable_if_ours() builds on addresses() and writes only after a match. The object keeps the
 * program's path but no results, so each call reads the setting afresh.
 */
#include "quorvane/platform/linux/gsettings_proxy.h"

#include "quorvane/platform/run_command.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <QStandardPaths>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

namespace quorvane::platform {

namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";

// A printed GVariant string without its quotes and escapes; anything else unchanged.
std::string unquoted(std::string_view value) {
  if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') || value.back() != value.front()) {
    return std::string(value);
  }
  std::string text;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // The backslash is dropped and the character after it kept, so 'a\\b' gives a\b. The bound
    // keeps the closing quote out: a backslash right before it is copied as it is.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

std::string value_of(const std::map<std::string, std::string>& settings, const std::string& key) {
  const auto found = settings.find(key);
  return found == settings.end() ? std::string() : found->second;
}

// The keys of `gsettings list-recursively` under their schema ("org.gnome.system.proxy.http
// host"), each with its value as text: strings unquoted, everything else as printed.
std::map<std::string, std::string> parse_listing(std::string_view listing) {
  std::map<std::string, std::string> settings;
  for (const std::string& line : util::split(listing, '\n')) {
    // In "org.gnome.system.proxy.http port 8080" the second space ends the map key
    // "org.gnome.system.proxy.http port"; the rest is the value, which may hold spaces itself. A
    // line with fewer than two spaces is skipped.
    const auto schema_end = line.find(' ');
    const auto key_end = schema_end == std::string::npos ? std::string::npos : line.find(' ', schema_end + 1);
    if (key_end == std::string::npos) continue;
    settings[line.substr(0, key_end)] = unquoted(util::strip(std::string_view(line).substr(key_end + 1)));
  }
  return settings;
}

}  // namespace

GsettingsProxy::GsettingsProxy(std::filesystem::path gsettings) : gsettings_(std::move(gsettings)) {}

std::string GsettingsProxy::gsettings(const std::vector<std::string>& arguments) const {
  CommandResult result = run_command(gsettings_.string(), arguments, std::chrono::seconds(5));
  if (result.exit_code != 0) {
    std::string reason = util::strip(util::sanitize_utf8(result.standard_error));
    throw std::runtime_error(reason.empty() ? "gsettings exited with code " + std::to_string(result.exit_code) : reason);
  }
  return result.standard_output;
}

std::vector<ProxyAddress> GsettingsProxy::addresses() {
  if (gsettings_.empty()) return {};
  const auto settings = parse_listing(gsettings({"list-recursively", std::string(kSchema)}));
  const std::string prefix(kSchema);
  const std::string mode = value_of(settings, prefix + " mode");

  std::vector<ProxyAddress> named;
  if (mode == "manual") {
    for (const char* scheme : {"http", "https", "ftp", "socks"}) {
      const std::string schema = prefix + "." + scheme;
      const std::string host = value_of(settings, schema + " host");
      const std::string port_text = value_of(settings, schema + " port");
      // from_chars leaves this 0 in place when the text is empty or no number; the host is still
      // listed.
      int port = 0;
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (!host.empty()) named.push_back(ProxyAddress{host, port});
    }
  } else if (mode == "auto") {
    if (auto script = parse_proxy_address(value_of(settings, prefix + " autoconfig-url"))) named.push_back(*script);
  }
  return named;
}

bool GsettingsProxy::disable_if_ours(const std::vector<ProxyAddress>& ours) {
  const std::vector<ProxyAddress> named = addresses();
  // none_of is true for an empty list, so without a gsettings program the set command below is not
  // reached.
  if (std::none_of(named.begin(), named.end(), [&](const ProxyAddress& address) { return is_own_proxy(address, ours); })) {
    return false;
  }
  // gsettings parses the value as GVariant text, hence the quotes inside the argument. The stored
  // hosts and ports stay.
  gsettings({"set", std::string(kSchema), "mode", "'none'"});
  return true;
}

void GsettingsProxy::announce_change() {}

std::shared_ptr<SystemProxy> host_system_proxy() {
  return std::make_shared<GsettingsProxy>(util::to_path(QStandardPaths::findExecutable("gsettings")));
}

}  // namespace quorvane::platform
