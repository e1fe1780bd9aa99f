#!/usr/bin/env python3
"""Writes the sample fingerprint file: two 512-byte templates of our own.

Real templates follow a format that no part of this project reads, so these
are plainly stand-ins: each starts with the tag "CRFP" and the template's
number (1 or 2), then bytes of a xorshift32 sequence seeded by that number. Run: python3 devices/cards/fingerprints.py OUT
"""
import sys

TEMPLATE = 512


def template(number: int) -> bytes:
    out = bytearray(b"CRFP" + bytes([number]))
    state = 0x9E3779B9 ^ number
    while len(out) < TEMPLATE:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out.append(state & 0xFF)
    return bytes(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: fingerprints.py OUT")
    data = template(1) + template(2)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
