/*
 * Checks the text form of IP addresses without converting them. A colon sends the text to the IPv6
 * check, which strips the zone, splits at "::" if there is one and adds up the 16-bit groups on
 * both sides; an IPv4 tail goes back through is_ipv4_address and counts as two groups.
 */
#include "quorvane/util/ip_address.h"

#include "quorvane/util/text.h"

#include <string>
#include <vector>

namespace quorvane::util {

namespace {

bool is_decimal_part(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  if (part.size() > 1 && part[0] == '0') return false;
  // The checks above leave one to three digits, so std::stoi can neither throw nor overflow.
  return std::stoi(std::string(part)) <= 255;
}

bool is_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The number of 16-bit groups that `groups` stand for, or -1 when one is malformed. Only the
// last group may be an IPv4 address, and only when `ipv4_allowed_last`.
int count_groups(const std::vector<std::string>& groups, bool ipv4_allowed_last) {
  int count = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bool last = i + 1 == groups.size();
    if (last && ipv4_allowed_last && groups[i].find('.') != std::string::npos) {
      if (!is_ipv4_address(groups[i])) return -1;
      count += 2;
    } else if (is_hex_group(groups[i])) {
      count += 1;
    } else {
      return -1;
    }
  }
  return count;
}

// An empty side of "::" stands for no groups, whereas an empty string in the list would be
// rejected by is_hex_group. Thus "::1" counts 0 + 1.
std::vector<std::string> colon_groups(std::string_view text) {
  if (text.empty()) return {};
  return split(text, ':');
}

bool is_ipv6_address(std::string_view text) {
  std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    text = text.substr(0, percent);
  }
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    return count_groups(split(text, ':'), true) == 8;
  }
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  // An IPv4 address may only end the whole text, so it is not allowed before the gap.
  int head_count = count_groups(colon_groups(head), false);
  int tail_count = count_groups(colon_groups(tail), true);
  if (head_count < 0 || tail_count < 0) return false;
  return head_count + tail_count <= 7;  // "::" stands for at least one group
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  std::vector<std::string> parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    if (!is_decimal_part(part)) return false;
  }
  return true;
}

bool is_ip_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return is_ipv6_address(text);
  return is_ipv4_address(text);
}

}  // namespace quorvane::util
