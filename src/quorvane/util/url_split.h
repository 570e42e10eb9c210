#pragma once

// URL splitting with the rules of Python's urllib.parse (urlsplit, its netloc properties,
// unquote and parse_qsl), by which the service's links have always been read.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::util {

class UrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SplitUrl {
  std::string scheme;  // lower-cased
  std::string netloc;  // the authority, as written
  std::string path;
  std::string query;
  std::string fragment;

  // The user information's name (up to its first ":"), as written; none without an "@".
  std::optional<std::string> username() const;
  // The host, lower-cased except for an IPv6 zone after "%"; brackets removed; none when empty.
  std::optional<std::string> hostname() const;
  // The port; none when not written. Throws UrlError unless it is ASCII digits up to 65535.
  std::optional<int> port() const;
};

// Splits a URL: leading C0 controls and blanks, and every tab, CR and LF are dropped first.
// Throws UrlError for unbalanced brackets in the authority, a bracketed host that is not an
// IPv6 (or future-form) address, and an authority whose characters turn into delimiters under
// NFKC normalisation.
SplitUrl split_url(std::string_view url);

// Percent-decoding: each "%" with two hexadecimal digits becomes that byte, the bytes are read as
// UTF-8 with U+FFFD for invalid sequences, and "+" stays as it is.
std::string percent_decode(std::string_view text);

// A form query's name/value pairs in order: split at "&", each piece at its first "=", "+" read
// as a blank, both sides percent-decoded; pieces without "=" or with an empty value are dropped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace quorvane::util
