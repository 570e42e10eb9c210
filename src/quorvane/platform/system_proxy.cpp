/*
 * Reads proxy addresses out of setting texts, writes them back as text and compares them with a
 * list of the program's own. Parsing peels the text from the outside in: scheme, then path, then
 * user data, and last the split into host and port. Hosts are held without brackets after parsing,
 * and the comparison strips brackets again because its callers may pass addresses built elsewhere.
 */
#include "quorvane/platform/system_proxy.h"

#include "quorvane/util/text.h"

#include <algorithm>
#include <charconv>

namespace quorvane::platform {

namespace {

int usual_port(std::string_view scheme) {
  const std::string name = util::to_lower_ascii(scheme);
  if (name == "https") return 443;
  if (name == "socks" || name == "socks4" || name == "socks5") return 1080;
  return 80;
}

std::optional<int> port_number(std::string_view digits) {
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be a number from 1 to 65535: "", "80x", "0" and "70000" all give nothing.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return util::to_lower_ascii(host);
}

}  // namespace

std::optional<ProxyAddress> parse_proxy_address(std::string_view text) {
  std::string trimmed = util::strip(text);
  std::string_view rest = trimmed;
  int port = 80;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    port = usual_port(rest.substr(0, scheme_end));
    rest.remove_prefix(scheme_end + 3);
  }
  // Cut before the search for '@', so that an '@' in a path or query is not taken for the end of
  // user data. Without a delimiter find_first_of gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }  // more colons: an IPv6 address without brackets, and no port
  if (host.empty()) return std::nullopt;
  // A port that is written but unreadable rejects the address rather than falling back to the
  // scheme's port, so "host:" gives nothing while "host" gives port 80.
  if (port_text) {
    const std::optional<int> written = port_number(*port_text);
    if (!written) return std::nullopt;
    port = *written;
  }
  return ProxyAddress{std::string(host), port};
}

std::string proxy_address_text(const ProxyAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool is_own_proxy(const ProxyAddress& address, const std::vector<ProxyAddress>& ours) {
  const std::string host = bare_host(address.host);
  return std::any_of(ours.begin(), ours.end(), [&](const ProxyAddress& own) {
    return own.port == address.port && bare_host(own.host) == host;
  });
}

}  // namespace quorvane::platform
