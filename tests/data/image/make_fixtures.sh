#!/bin/sh
# Regenerates the image fixtures of this folder with Debian's srecord (srec_cat) and
# openssl (RC4 from the legacy provider). Run it from this folder: sh make_fixtures.sh
set -eu

# The key the fixtures are enciphered with (the tests set it with setImageKey).
KEY=Fixture-Key-0042
KEYHEX=$(printf '%s' "$KEY" | od -An -tx1 | tr -d ' \n')

# Data records of 32 bytes across the 64 KiB boundary at 0x330000, inside the flash
# (two extended linear address records), a start linear address record and the
# end-of-file record.
srec_cat -generate 0x32FF00 0x330050 -repeat-string "TMS320F28335 image fixture. " \
  -execution-start-address 0x32FFB6 \
  -o srec_image.hex -intel -Output_Block_Size 32 -CRLF

# Records behind a first extended linear address record (0x0032), then 16-byte records
# behind a second one up to the CSM password words at 0x33FFF8 (":10FFF800...").
srec_cat -generate 0x320010 0x320030 -constant 0x3C \
  -generate 0x33FF88 0x33FFF8 -repeat-string "F28335 application code " \
  -generate 0x33FFF8 0x340008 -repeat-data 0x01 0x23 0x45 0x67 0x89 0xAB 0xCD 0xEF \
    0xFE 0xDC 0xBA 0x98 0x76 0x54 0x32 0x10 \
  -o srec_password.hex -intel -Output_Block_Size 16 -CRLF

for name in srec_image srec_password; do
  openssl enc -rc4 -K "$KEYHEX" -nosalt -provider legacy -provider default \
    -in "$name.hex" -out "$name.img"
done
