#pragma once

#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/platform/system_proxy.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// A template that cannot serve: not UTF-8, not JSON once filled in, or a member of the wrong kind.
class ConfigTemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renders the sing-box configuration of one node from the template of a route mode and a proxy
// mode: fills the node's values into the template's placeholders, patches the DNS servers, the
// TUN inbounds, the resolvers and the rule-set paths, and writes the document indented by 2.
class ConfigBuilder {
 public:
  // (route mode, proxy mode) -> template file in the template folder.
  static const std::map<std::pair<std::string, std::string>, std::string> TEMPLATE_MAP;
  // The TLS name of the DNS-over-TLS resolver at 8.8.8.8.
  static constexpr std::string_view REMOTE_DNS_TLS_SERVER_NAME = "dns.google";

  explicit ConfigBuilder(AppPaths paths);

  AppPaths paths;

  // The configuration for `node`, reaching it at `effective_address` when that is given and not
  // empty, else at the node's own address. Raises on an unknown mode pair, an unreadable
  // template and a template that cannot serve (ConfigTemplateError).
  std::string build(const NodeRecord& node, const std::string& route_mode, const std::string& proxy_mode,
                    const std::optional<std::string>& effective_address = std::nullopt);
  // The global proxy-mode configuration turned into a local HTTP proxy on 127.0.0.1 at
  // `listen_port` that leaves the system proxy alone.
  std::string build_temporary_sync_proxy(const NodeRecord& node, const std::optional<std::string>& effective_address,
                                         int listen_port);

  // Where the proxy-mode configurations have the core listen (and so point the system proxy):
  // each mixed inbound's listen address and port, and 127.0.0.1 with that port. A template that
  // cannot serve adds nothing.
  std::vector<platform::ProxyAddress> local_inbound_addresses();

  // The text of the template file `name`, read at its first use and kept.
  const std::string& _template(const std::string& name);
  // Whether the whole text is an IPv4 address in dotted-decimal form or an IPv6 address in one
  // of its text forms (optionally with a zone after "%").
  static bool _is_ip_literal(std::string_view value);

 private:
  std::map<std::string, std::string> _cache;
};

}  // namespace quorvane
