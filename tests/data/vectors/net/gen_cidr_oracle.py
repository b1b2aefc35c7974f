#!/usr/bin/env python3
"""Writes cidr_oracle.tsv from Python's ipaddress module. Rows:
  block  TEXT  NETWORK  PREFIX  VERSION  NETMASK  BROADCAST   ('-' for IPv6)
  member ADDRESS  BLOCK  true|false"""
import ipaddress
import random

FIXED = ["192.168.1.77/24", "10.1.2.3/0", "10.1.2.3/32", "172.20.5.9/12", "1.2.3.4/31",
         "255.255.255.255/1", "2001:db8::1/32", "2001:db8::1/128", "2001:db8::1/0",
         "fe80::1:2:3/65", "::ffff:10.1.2.3/120", "ff02::1/7"]


def blocks(rng):
    out = list(FIXED)
    for _ in range(30):
        out.append("%s/%d" % (ipaddress.IPv4Address(rng.getrandbits(32)), rng.randint(0, 32)))
        out.append("%s/%d" % (ipaddress.IPv6Address(rng.getrandbits(128)), rng.randint(0, 128)))
    return out


def main():
    rng = random.Random(48)
    with open("cidr_oracle.tsv", "w") as f:
        f.write("# block text network prefix version netmask broadcast | member address block in\n")
        for text in blocks(rng):
            net = ipaddress.ip_network(text, strict=False)
            v4 = net.version == 4
            f.write("\t".join(["block", text, str(net.network_address), str(net.prefixlen), str(net.version),
                               str(net.netmask) if v4 else "-", str(net.broadcast_address) if v4 else "-"]) + "\n")
            base = int(net.network_address)
            size = net.num_addresses
            width = 32 if v4 else 128
            cls = ipaddress.IPv4Address if v4 else ipaddress.IPv6Address
            for candidate in (base, base + size - 1, base - 1, base + size, rng.getrandbits(width)):
                candidate %= 1 << width
                address = cls(candidate)
                f.write("\t".join(["member", str(address), text, "true" if address in net else "false"]) + "\n")


if __name__ == "__main__":
    main()
