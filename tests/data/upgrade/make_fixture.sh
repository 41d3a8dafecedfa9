#!/bin/sh
# Regenerates the whole-upgrade image of this folder with Debian's srecord (srec_cat)
# and openssl (RC4 from the legacy provider). Run it from this folder:
#   sh make_fixture.sh
set -eu

# The key the image is enciphered with (the tests set it with setImageKey).
KEY=Fixture-Key-0042
KEYHEX=$(printf '%s' "$KEY" | od -An -tx1 | tr -d ' \n')

# 2 KiB of application code in 32-byte records from 0x300000 (sector H), then the
# CSM password record: 16 bytes at 0x33FFF8 (":10FFF800A1B2C3D4E5F60718293A4B5C6D7E8F90..").
srec_cat -generate 0x300000 0x300800 -repeat-string "F28335 whole upgrade fixture, application code. " \
  -generate 0x33FFF8 0x340008 -repeat-data 0xA1 0xB2 0xC3 0xD4 0xE5 0xF6 0x07 0x18 \
    0x29 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F 0x90 \
  -o upgrade_image.hex -intel -Output_Block_Size 32 -CRLF

openssl enc -rc4 -K "$KEYHEX" -nosalt -provider legacy -provider default \
  -in upgrade_image.hex -out upgrade_image.img
