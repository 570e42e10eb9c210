#!/usr/bin/env python3
"""Writes the small placeholder rule sets shipped in assets/core (geoip-cn.srs, geosite-cn.srs).

Release builds ship the full sets of the public rule-set projects, and the program replaces
them daily; these placeholders only keep a fresh install valid for the proxy core. They use
sing-box's binary rule-set format: "SRS", a version byte, then a zlib stream holding the rule
count and each rule's items.

Usage: scripts/make_rule_sets.py <output folder>
"""
import ipaddress
import struct
import sys
import zlib
from pathlib import Path

VERSION = 1
ITEM_DOMAIN_REGEX = 4
ITEM_IP_CIDR = 6
ITEM_FINAL = 0xFF

# Public resolvers operated in mainland China.
GEOIP_CN = ["114.114.114.0/24", "119.29.29.0/24", "180.76.76.0/24", "223.5.5.0/24", "223.6.6.0/24"]
# Every name under the country's top-level domain.
GEOSITE_CN = [r"(^|\.)cn$"]


def uvarint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def string_list(values):
    data = uvarint(len(values))
    for value in values:
        raw = value.encode()
        data += uvarint(len(raw)) + raw
    return data


def ip_set(cidrs):
    """Sorted, merged address ranges: version 1, a big-endian 64-bit count, then from/to pairs."""
    networks = list(ipaddress.collapse_addresses(ipaddress.ip_network(c) for c in cidrs))
    data = bytes([1]) + struct.pack(">Q", len(networks))
    for network in networks:
        for address in (network.network_address, network.broadcast_address):
            data += uvarint(len(address.packed)) + address.packed
    return data


def rule_set(items):
    """One default (non-logical) rule holding `items`, not inverted."""
    rule = bytes([0]) + items + bytes([ITEM_FINAL, 0])
    return b"SRS" + bytes([VERSION]) + zlib.compress(uvarint(1) + rule, 9)


def main():
    folder = Path(sys.argv[1])
    (folder / "geoip-cn.srs").write_bytes(rule_set(bytes([ITEM_IP_CIDR]) + ip_set(GEOIP_CN)))
    (folder / "geosite-cn.srs").write_bytes(rule_set(bytes([ITEM_DOMAIN_REGEX]) + string_list(GEOSITE_CN)))


if __name__ == "__main__":
    main()
