#!/usr/bin/env python3
"""Writes the small firmware image of the Windows whole-upgrade case.

  upgrade.hex  word-addressed Intel HEX as the device takes it: upper address 0x0033,
               two full lines and a short one in flash sector A from 0x338000, the
               CSM password line at 0x33FFF8, the end-of-file record; CR LF
  upgrade.img  the same text under RC4 with the key Fixture-Key-0042 (pycryptodome)

Run in this folder: python3 make_image.py
"""
try:
    from Cryptodome.Cipher import ARC4  # Debian: python3-pycryptodome
except ImportError:
    from Crypto.Cipher import ARC4

KEY = b"Fixture-Key-0042"
PASSWORD = bytes.fromhex("0123456789ABCDEFFEDCBA9876543210")


def record(rtype, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\r\n"


lines = [record(4, 0, b"\x00\x33")]
lines.append(record(0, 0x8000, bytes(range(0x00, 0x20))))
lines.append(record(0, 0x8010, bytes(range(0x20, 0x40))))
lines.append(record(0, 0x8020, bytes(range(0xA0, 0xAA))))
lines.append(record(0, 0xFFF8, PASSWORD))
lines.append(record(1, 0, b""))
text = "".join(lines).encode("ascii")

with open("upgrade.hex", "wb") as f:
    f.write(text)
with open("upgrade.img", "wb") as f:
    f.write(ARC4.new(KEY).encrypt(text))
