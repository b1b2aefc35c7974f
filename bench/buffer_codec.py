#!/usr/bin/env python3
"""Twin of buffer_codec.ks: a million 32-bit writes and reads at byte
offsets, a million varint round trips, and byte and two-byte searches over
16 MiB, on a bytearray."""
import struct


def write_varint(buf, offset, value):
    value &= (1 << 64) - 1
    n = 0
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            byte |= 0x80
        buf[offset + n] = byte
        n += 1
        if not value:
            return n


def read_varint(buf, offset):
    value = 0
    for i in range(10):
        byte = buf[offset + i]
        value |= (byte & 0x7F) << (7 * i)
        if byte < 0x80:
            return value, i + 1
    return 0, 0


def main():
    n = 1000000
    b = bytearray(n * 4)
    for i in range(n):
        struct.pack_into("<I", b, i * 4, (i * 2654435761) % 4294967296)
    total = 0
    for i in range(n):
        total += struct.unpack_from("<I", b, i * 4)[0]
    v = bytearray(16)
    vsum = 0
    for i in range(n):
        count = write_varint(v, 0, i * 7919)
        vsum += read_varint(v, 0)[0] + count
    size = 16777216
    big = bytearray(b"a" * size)
    big[size - 1] = 0x62
    hits = 0
    for k in range(10):
        hits += big.find(b"b", k) + big.find(b"ab", k)
    print(total, vsum, hits)


if __name__ == "__main__":
    main()
