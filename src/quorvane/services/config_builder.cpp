/*
 * Turns one node and a pair of modes into the JSON text of a sing-box configuration. The node's
 * values are put into the template as text before it is parsed, and the other settings are patched
 * on the parsed document, so a template has to be valid JSON only once it is filled in. The
 * temporary proxy and the list of local listen addresses both start from the text that the main
 * build returns and parse it again, so they see the same patches. Template text is cached unfilled
 * for each builder, and a file changed on disk after its first use is not read again.
 */
#include "quorvane/services/config_builder.h"

#include "quorvane/util/ip_address.h"
#include "quorvane/util/json_writer.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvane {

// Keys are matched exactly, and build throws for a pair that is not listed.
// local_inbound_addresses walks this map too, so a new entry with the proxy mode "proxy" is also
// searched for listen addresses.
const std::map<std::pair<std::string, std::string>, std::string> ConfigBuilder::TEMPLATE_MAP{
    {{"rules", "proxy"}, "proxy-rules.json"},
    {{"rules", "tun"}, "tun-rules.json"},
    {{"global", "proxy"}, "proxy-global.json"},
    {{"global", "tun"}, "tun-global.json"},
};

namespace {

// ---- the document -----------------------------------------------------------------------------

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The result is built apart from the input and the search resumes behind each match in the old
  // text, so a value that contains the placeholder itself is not filled again. With "a<port>b" and
  // 443 it appends "a", then "443", then the tail "b".
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + placeholder.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Yields the value with its surrounding quotes and with escapes. That is why the text placeholders
// are replaced together with their quotes: a quote or backslash in a path cannot end the JSON
// string early.
std::string json_string(const std::string& value) { return dump_json(ordered_json(value), JsonStyle::Compact); }

[[noreturn]] void wrong_kind(const std::string& member, const char* kind) {
  throw ConfigTemplateError("Configuration member \"" + member + "\" must be " + kind);
}

// The member `key` of `parent`, added as `fresh` when missing; a present one of another kind fails.
ordered_json& member_of_kind(ordered_json& parent, const std::string& key, ordered_json fresh) {
  auto found = parent.find(key);
  if (found == parent.end()) return parent[key] = std::move(fresh);
  // The JSON types must be equal, so a member that is present but null is refused rather than
  // replaced by `fresh`.
  if (found->type() != fresh.type()) wrong_kind(key, fresh.is_object() ? "an object" : "a list");
  return *found;
}

// The objects of the list `key` of `parent`; none when the member is missing.
std::vector<ordered_json*> objects_in(ordered_json& parent, const std::string& key) {
  // The pointers lead into the document itself, so callers patch it in place. They hold only as
  // long as neither this list nor an object that contains it grows.
  std::vector<ordered_json*> objects;
  auto found = parent.find(key);
  if (found == parent.end()) return objects;
  if (!found->is_array()) wrong_kind(key, "a list");
  for (auto& element : *found) {
    if (!element.is_object()) wrong_kind(key + "[]", "an object");
    objects.push_back(&element);
  }
  return objects;
}

// A missing member and one that is not a string both give false, so the callers' checks of tags
// and types do not throw on them.
bool has_value(const ordered_json& object, const char* key, std::string_view value) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

ordered_json parse_document(const std::string& text) {
  // The JSON parser skips a leading byte-order mark by itself, so a template with one is refused
  // only because of this check.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw ConfigTemplateError("Configuration template begins with a byte-order mark");
  ordered_json document;
  try {
    document = ordered_json::parse(text);
  } catch (const ordered_json::parse_error& failure) {
    throw ConfigTemplateError(std::string("Configuration template is not valid JSON: ") + failure.what());
  }
  // A list or a bare number is valid JSON as well, but the patches look members up by key and need
  // an object.
  if (!document.is_object()) throw ConfigTemplateError("Configuration template is not a JSON object");
  return document;
}

std::string runtime_file_text(const fs::path& file) {
  // weakly_canonical accepts a path whose last parts do not exist, so a rule-set file that is not
  // there yet does not fail the build.
  fs::path resolved = fs::weakly_canonical(fs::absolute(file));
  return util::path_text(resolved.make_preferred());
}

}  // namespace

ConfigBuilder::ConfigBuilder(AppPaths paths) : paths(std::move(paths)) {}

// The reference stays good while other templates are added, because a std::map does not move its
// values. Nothing is cached when the reading or the UTF-8 check throws, so the next call tries the
// file again.
const std::string& ConfigBuilder::_template(const std::string& name) {
  auto cached = _cache.find(name);
  if (cached != _cache.end()) return cached->second;
  fs::path file = paths.template_dir / name;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw fs::filesystem_error("Cannot read configuration template", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream content;
  content << stream.rdbuf();
  // An empty file marks only `content` as failed, not `stream`, so it passes here and is refused
  // later as invalid JSON.
  if (stream.bad()) throw fs::filesystem_error("Cannot read configuration template", file, std::make_error_code(std::errc::io_error));
  std::string text = content.str();
  if (!util::is_valid_utf8(text)) throw ConfigTemplateError("Configuration template " + name + " is not valid UTF-8");
  return _cache.emplace(name, std::move(text)).first->second;
}

std::string ConfigBuilder::build(const NodeRecord& node, const std::string& route_mode, const std::string& proxy_mode,
                                 const std::optional<std::string>& effective_address) {
  const std::string& target = effective_address && !effective_address->empty() ? *effective_address : node.address;
  auto entry = TEMPLATE_MAP.find({route_mode, proxy_mode});
  if (entry == TEMPLATE_MAP.end()) {
    throw std::out_of_range("No configuration template for route mode \"" + route_mode + "\" and proxy mode \"" + proxy_mode + "\"");
  }
  // A copy, so that the cached text keeps its placeholders for the next node.
  std::string text = _template(entry->second);
  replace_all(text, "\"<address>\"", json_string(target));
  // Matched without quotes, unlike the others, so a port that stands bare in the template becomes
  // a JSON number.
  replace_all(text, "<port>", std::to_string(node.port));
  replace_all(text, "\"<uuid>\"", json_string(node.uuid));
  replace_all(text, "\"<host>\"", json_string(node.host));
  replace_all(text, "\"<path>\"", json_string(node.path));
  ordered_json config = parse_document(text);

  // DNS: the resolver for ordinary lookups goes out through the proxy.
  ordered_json& dns = member_of_kind(config, "dns", ordered_json::object());
  member_of_kind(dns, "servers", ordered_json::array());
  std::vector<ordered_json*> servers = objects_in(dns, "servers");
  // Settled before the patches, because the pointers in `servers` must not be used once a local
  // server has been appended further down.
  bool has_local = std::any_of(servers.begin(), servers.end(), [](ordered_json* s) { return has_value(*s, "tag", "local"); });
  for (ordered_json* server : servers) {
    if (!has_value(*server, "tag", "remote")) continue;
    // Here and for the TUN inbounds a default is added only where the template has no such member,
    // so the template's own choice wins.
    if (!server->contains("detour")) (*server)["detour"] = "proxy";
    if (has_value(*server, "type", "tls") && has_value(*server, "server", "8.8.8.8")) {
      ordered_json& tls = member_of_kind(*server, "tls", ordered_json::object());
      // The server is given by address, so the name for the TLS handshake has to be stated
      // separately.
      if (!tls.contains("server_name")) tls["server_name"] = REMOTE_DNS_TLS_SERVER_NAME;
    }
  }

  for (ordered_json* inbound : objects_in(config, "inbounds")) {
    if (!has_value(*inbound, "type", "tun")) continue;
    if (!inbound->contains("stack")) (*inbound)["stack"] = "system";
    if (!inbound->contains("interface_name")) (*inbound)["interface_name"] = "Quorvane";
  }

  ordered_json& route = member_of_kind(config, "route", ordered_json::object());
  // Unlike the defaults above, this replaces whatever the template says.
  route["default_domain_resolver"] = "remote";

  // The node's own name is resolved directly, so that reaching the node never needs the node.
  bool target_is_ip = _is_ip_literal(target);
  for (ordered_json* outbound : objects_in(config, "outbounds")) {
    // An address needs no lookup, so with such a target the outbound keeps the template's resolver
    // settings.
    if (!has_value(*outbound, "tag", "proxy") || target_is_ip) continue;
    // The local server is appended only when an outbound needs it, and at most once however many
    // outbounds match.
    if (!has_local) {
      ordered_json local = ordered_json::object();
      local["tag"] = "local";
      local["type"] = "udp";
      local["server"] = "223.5.5.5";
      // An object keeps its members in one vector: adding "route" may have moved "dns".
      config["dns"]["servers"].push_back(std::move(local));
      has_local = true;
    }
    (*outbound)["domain_resolver"] = "local";
  }

  // `route` is still valid here, because no member has been added to `config` itself since it was
  // taken. Sets with other tags keep their path and format; the one tagged geoip-cn gets a path
  // ending in geoip-cn.srs.
  for (ordered_json* rule_set : objects_in(route, "rule_set")) {
    for (const char* tag : {"geoip-cn", "geosite-cn"}) {
      if (!has_value(*rule_set, "tag", tag)) continue;
      (*rule_set)["path"] = runtime_file_text(paths.runtime_core_dir / (std::string(tag) + ".srs"));
      (*rule_set)["format"] = "binary";
    }
  }
  return dump_json(config, JsonStyle::Indented);
}

std::string ConfigBuilder::build_temporary_sync_proxy(const NodeRecord& node, const std::optional<std::string>& effective_address,
                                                      int listen_port) {
  ordered_json config = parse_document(build(node, "global", "proxy", effective_address));
  for (ordered_json* inbound : objects_in(config, "inbounds")) {
    // Only mixed inbounds are rewritten; their listen address, port, system-proxy switch and tag
    // are replaced even where the template sets them.
    if (!has_value(*inbound, "type", "mixed")) continue;
    (*inbound)["listen"] = "127.0.0.1";
    (*inbound)["listen_port"] = listen_port;
    (*inbound)["set_system_proxy"] = false;
    (*inbound)["tag"] = "sync-proxy-in";
  }
  return dump_json(config, JsonStyle::Indented);
}

std::vector<platform::ProxyAddress> ConfigBuilder::local_inbound_addresses() {
  std::vector<platform::ProxyAddress> addresses;
  auto add = [&addresses](platform::ProxyAddress address) {
    // Keeps the first occurrence and its place, so templates that share a port do not list it
    // twice.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(std::move(address));
  };
  for (const auto& [modes, name] : TEMPLATE_MAP) {
    if (modes.second != "proxy") continue;
    try {
      // A default node is enough to fill the placeholders, since only the inbounds of the result
      // are read.
      ordered_json config = parse_document(build(NodeRecord{}, modes.first, modes.second));
      for (ordered_json* inbound : objects_in(config, "inbounds")) {
        if (!has_value(*inbound, "type", "mixed")) continue;
        const auto port = inbound->find("listen_port");
        if (port == inbound->end() || !port->is_number_integer()) continue;
        const std::int64_t value = port->get<std::int64_t>();
        // Checked while the value is still 64 bits wide, so a huge number cannot be narrowed into
        // one that looks like a port.
        if (value < 1 || value > 65535) continue;
        const int number = static_cast<int>(value);
        if (auto listen = inbound->find("listen"); listen != inbound->end() && listen->is_string()) {
          add({listen->get<std::string>(), number});
        }
        add({"127.0.0.1", number});
      }
    } catch (const std::exception&) {
      continue;  // a connection in this mode cannot start either
    }
  }
  return addresses;
}

bool ConfigBuilder::_is_ip_literal(std::string_view value) { return util::is_ip_address(value); }

}  // namespace quorvane
