/*
 * Cuts a URL into its parts and decodes paths and form queries. split_url() peels the text from
 * the left for scheme and authority, then cuts the fragment and the query off the rest, and checks
 * the authority on the way. The authority is stored as written; username(), hostname() and port()
 * take it apart anew at each call, the latter two through host_info(). A bad port therefore shows
 * only when port() is called, not while splitting. Form queries are split first and decoded
 * afterwards, so an escaped delimiter stays part of its name or value.
 */
#include "quorvane/util/url_split.h"

#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <algorithm>
#include <regex>

namespace quorvane::util {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Dotted-quad IPv4 address: four decimal octets up to 255, no leading zeros.
bool is_ipv4_address(std::string_view text) {
  const auto octets = split(text, '.');
  if (octets.size() != 4) return false;
  for (const auto& octet : octets) {
    // The length and digit tests come before std::stoi below, which would throw on other text.
    if (octet.empty() || octet.size() > 3 || !all_of(octet, is_ascii_digit)) return false;
    if (octet.size() > 1 && octet[0] == '0') return false;
    if (std::stoi(octet) > 255) return false;
  }
  return true;
}

// IPv6 address in any of its textual forms (at most one "::", an IPv4 tail, a non-empty zone).
bool is_ipv6_address(std::string_view text) {
  if (const auto zone = text.find('%'); zone != std::string_view::npos) {
    const std::string_view scope = text.substr(zone + 1);
    if (scope.empty() || scope.find('%') != std::string_view::npos) return false;
    text = text.substr(0, zone);
  }
  if (text.empty()) return false;
  auto parts = split(text, ':');
  if (parts.size() < 3) return false;
  if (parts.back().find('.') != std::string::npos) {
    if (!is_ipv4_address(parts.back())) return false;
    parts.back() = "0";  // two hextets' worth, checked by count below
    parts.emplace_back("0");
  }
  // Nine parts are possible although an address has eight hextets: "1:2:3:4:5:6:7::" ends in two
  // empty parts.
  if (parts.size() > 9) return false;
  std::optional<std::size_t> skip;
  // Only inner parts are searched for the "::"; an empty first or last part is judged below. A
  // second empty inner part, as in ":::", is refused.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!parts[i].empty()) continue;
    if (skip) return false;
    skip = i;
  }
  std::size_t first = 0;
  std::size_t last = parts.size();
  if (skip) {
    // These count the parts before and after the gap. An empty part at either end is allowed only
    // as half of a "::" there: "::1" brings high from 1 to 0, while ":1::2" leaves 1 and is
    // refused.
    std::size_t high = *skip;
    std::size_t low = parts.size() - *skip - 1;
    if (parts.front().empty()) {
      if (--high != 0) return false;
      first = 1;
    }
    if (parts.back().empty()) {
      if (--low != 0) return false;
      last -= 1;
    }
    // The "::" must stand for at least one hextet, so at most seven may be written out beside it.
    if (high + low >= 8) return false;
  } else if (parts.size() != 8 || parts.front().empty() || parts.back().empty()) {
    return false;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (skip && i == *skip) continue;
    if (parts[i].size() > 4 || parts[i].empty() || !all_of(parts[i], is_hex_digit)) return false;
  }
  return true;
}

void check_bracketed_host(const std::string& host) {
  if (host.starts_with('v')) {
    static const std::regex future_form(R"(v[a-fA-F0-9]+\..+)");
    if (!std::regex_match(host, future_form)) throw UrlError("IPvFuture address is invalid");
    return;
  }
  if (is_ipv4_address(host)) throw UrlError("An IPv4 address cannot be in brackets");
  if (!is_ipv6_address(host)) throw UrlError("The bracketed host is not an IPv4 or IPv6 address");
}

// Non-ASCII characters of the authority must not become delimiters under NFKC normalisation.
void check_netloc(const std::string& netloc) {
  if (netloc.empty() || is_ascii(netloc)) return;
  std::string stripped;
  for (char c : netloc) {
    // Delimiters that were written as such are taken out first, so one found after normalisation
    // can only come from another character. U+2100, for example, turns into "a/c".
    if (c != '@' && c != ':' && c != '#' && c != '?') stripped.push_back(c);
  }
  const QString original = qstr(stripped);
  const QString normalized = original.normalized(QString::NormalizationForm_KC);
  if (normalized == original) return;
  for (QChar c : {u'/', u'?', u'#', u'@', u':'}) {
    if (normalized.contains(c)) {
      throw UrlError("The authority contains invalid characters under NFKC normalization");
    }
  }
}

// The host part after the user information, and the host and port texts inside it.
struct HostInfo {
  std::string host;
  std::optional<std::string> port;
};

HostInfo host_info(const std::string& netloc) {
  // The last "@" ends the user information, so an earlier one belongs to it: "a@b@host" has the
  // host "host".
  const auto at = netloc.rfind('@');
  const std::string hostinfo = at == std::string::npos ? netloc : netloc.substr(at + 1);
  HostInfo info;
  std::string port;
  if (const auto open = hostinfo.find('['); open != std::string::npos) {
    const std::string bracketed = hostinfo.substr(open + 1);
    const auto close = bracketed.find(']');
    info.host = bracketed.substr(0, close);
    if (close != std::string::npos) {
      const std::string after = bracketed.substr(close + 1);
      if (const auto colon = after.find(':'); colon != std::string::npos) port = after.substr(colon + 1);
    }
  } else {
    const auto colon = hostinfo.find(':');
    info.host = hostinfo.substr(0, colon);
    if (colon != std::string::npos) port = hostinfo.substr(colon + 1);
  }
  // A colon with nothing after it counts as no port, so "host:" and "host" give the same result.
  if (!port.empty()) info.port = std::move(port);
  return info;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  // Setting bit 0x20 makes a letter lower case: "F" becomes "f", 5 + 10 = 15. The caller must have
  // checked that it is a hex digit.
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

std::optional<std::string> SplitUrl::username() const {
  const auto at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string userinfo = netloc.substr(0, at);
  return userinfo.substr(0, userinfo.find(':'));
}

std::optional<std::string> SplitUrl::hostname() const {
  const std::string host = host_info(netloc).host;
  if (host.empty()) return std::nullopt;
  const auto percent = host.find('%');
  // Without a "%", percent is npos and the whole host is lower-cased.
  std::string lowered = str(qstr(host.substr(0, percent)).toLower());
  if (percent != std::string::npos) lowered += host.substr(percent);
  return lowered;
}

std::optional<int> SplitUrl::port() const {
  const auto text = host_info(netloc).port;
  if (!text) return std::nullopt;
  if (!all_of(*text, is_ascii_digit)) throw UrlError("The port is not a number");
  const auto significant = text->find_first_not_of('0');
  // Leading zeros are skipped and at most five digits reach std::stoi, so it cannot overflow:
  // "00080" gives 80, "99999" is refused by value, and text of zeros only gives port 0.
  if (significant != std::string::npos && (text->size() - significant > 5 || std::stoi(text->substr(significant)) > 65535)) {
    throw UrlError("Port out of range 0-65535");
  }
  return significant == std::string::npos ? 0 : std::stoi(text->substr(significant));
}

SplitUrl split_url(std::string_view input) {
  std::string url;
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  for (char c : input.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }

  SplitUrl parts;
  std::string_view rest = url;
  // A colon at position 0 or a first character that is no letter means no scheme, and the text is
  // left whole for the steps below.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    const std::string_view scheme = rest.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
    // With an invalid character before the colon nothing is cut: "a_b:c" becomes a path.
    if (valid) {
      parts.scheme = to_lower_ascii(scheme);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    // The search starts behind the two slashes; min() turns "not found" into the end of the text.
    const auto end = std::min(rest.find_first_of("/?#", 2), rest.size());
    parts.netloc = std::string(rest.substr(2, end - 2));
    rest = rest.substr(end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) throw UrlError("Invalid IPv6 URL");
    if (open) {
      const std::string after_open = parts.netloc.substr(parts.netloc.find('[') + 1);
      check_bracketed_host(after_open.substr(0, after_open.find(']')));
    }
  }
  // The fragment is cut before the query, so a "?" behind the "#" stays in it: "/p#a?b" has the
  // fragment "a?b" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  check_netloc(parts.netloc);
  return parts;
}

std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied literally, so "%4" at the end stays; "%41" gives 4
    // * 16 + 1 = 65, an "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Literal characters are whole UTF-8 sequences, so decoding the bytes at once replaces the
  // same invalid sequences as decoding each run of escapes on its own would.
  return sanitize_utf8(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto form_decode = [](std::string text) {
    // The plus signs must be replaced before decoding, or the "+" that "%2B" stands for would
    // become a blank too.
    std::replace(text.begin(), text.end(), '+', ' ');
    return percent_decode(text);
  };
  for (const auto& piece : split(query, '&')) {
    const auto equals = piece.find('=');
    // "a" and "a=" are dropped, while "=x" is kept with an empty name.
    if (equals == std::string::npos || equals + 1 == piece.size()) continue;
    pairs.emplace_back(form_decode(piece.substr(0, equals)), form_decode(piece.substr(equals + 1)));
  }
  return pairs;
}

}  // namespace quorvane::util
