#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the
Intel HEX fixtures of tests/data, so that every target starts from real images and
the frames and replies a real upgrade of them exchanges.

    python3 fuzz/make_corpus.py        (from the repository's top folder)

Each target reads its input in its own layout (see its source): the seeds put a
target's header bytes in front of the real data."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus"
IMAGES = sorted((ROOT / "tests" / "data").glob("*/*.hex"))


def checksum(frame):
    return sum(frame) & 0xFF


def control(cmd, payload):
    f = bytes([0xA5, 0x5A, cmd]) + bytes(payload)
    return f + bytes([checksum(f)])


def swapped(data):
    b = bytearray(data)
    if len(b) % 2 == 0:
        for k in range(0, len(b) - 1, 2):
            b[k], b[k + 1] = b[k + 1], b[k]
    return bytes(b)


def line_frame(address, data):
    le = address.to_bytes(4, "little")
    if len(data) == 32:
        f = bytes([0xA5, 0x5A, 0x05]) + le + swapped(data)
    else:
        f = bytes([0xA5, 0x5A, 0x07, len(data)]) + le + swapped(data)
    return f + bytes([checksum(f)])


def data_records(text):
    """(address, data) of every data record, upper addresses applied."""
    upper = 0
    for line in text.split("\r\n"):
        if len(line) < 11 or line[0] != ":":
            continue
        count, low, kind = int(line[1:3], 16), int(line[3:7], 16), line[7:9]
        if kind == "04":
            upper = int(line[9:13], 16) << 16
        elif kind != "01":
            yield upper + low, bytes.fromhex(line[9:9 + 2 * count])


def app(code, params):
    return bytes([0xAA, 0xAA, 0x00, 0x02, code]) + bytes(params) + bytes([0x55, 0x55])


TEST = control(0x0F, [0] * 8)
ERASE_BACK = control(0x02, [0x0F] + [0] * 7)
START = control(0x09, range(1, 9))
UNLOCK_DEFAULT = control(0x01, [0xFF] * 16)  # the erased (default) password
STOP = app(0xFE, [1, 0, 0, 0, 0, 0, 0])
VERSION = app(0x02, [0] * 7)
ENTER = app(0xFE, [8, 1, 2, 3, 4, 5, 6])


def sim_chunks(stream, gap_ms=1):
    """fuzz_sim_frames: chunks of 43 bytes (header 0x70 | gap), the last one shorter."""
    out = bytearray()
    for at in range(0, len(stream), 43):
        out.append(0x70 | gap_ms)
        out += stream[at:at + 43]
    return bytes(out)


def reply_chunks(parts, front=False):
    """fuzz_replies: each part (delay in 2.5 ms steps after the one before, bytes) as
    one chunk; a chunk holds 1, 4, 7, ... 46 bytes, so parts are padded with zeros to
    the next size, behind them (or in front, for application replies, which are
    matched on the last 14 bytes of a read)."""
    out = bytearray()
    for steps, data in parts:
        n = max(0, (len(data) - 1 + 2) // 3)
        out.append((n << 4) | steps)
        pad = bytes(n * 3 + 1 - len(data))
        out += pad + data if front else data + pad
    return bytes(out)


def ack(cmd, status=0x0F):
    return bytes([0xA5, 0x5A, 0xA2, cmd, status, 0x00])


def write(target, name, data):
    folder = OUT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for image in IMAGES:
        text = image.read_bytes()
        stem = image.parent.name + "-" + image.stem
        write("fuzz_image_walk", stem, b"\x00" + text)
        write("fuzz_image_walk", stem + "-filled", b"\x01" + text)
        write("fuzz_password", stem, b"\x10" + text)
        write("fuzz_password", stem + "-8", b"\x08" + text)
        lines = text.split(b"\r\n")
        for k, line in enumerate(lines[:3] + [l for l in lines if l.startswith(b":10FFF8")]):
            write("fuzz_hex", "%s-%d" % (stem, k), b"\x24" + line[9:])
        records = list(data_records(text.decode("ascii")))
        stream = TEST + TEST + UNLOCK_DEFAULT + ERASE_BACK
        stream += b"".join(line_frame(a, d) for a, d in records) + START
        # flags: 0x01 starts in the loader; the second byte picks pacing and splits.
        write("fuzz_sim_frames", stem + "-loader", b"\x01\x00" + sim_chunks(stream))
        write("fuzz_sim_frames", stem + "-application",
              b"\x00\x00" + sim_chunks(TEST + STOP + STOP + STOP + VERSION + ENTER + stream))
        write("fuzz_sim_frames", stem + "-paced-split-noise", b"\x0F\x0A" + sim_chunks(stream, 3))
        # Options byte: addressing (0 auto, 1 byte, 2 word), 0x80 the low byte first.
        write("fuzz_firmware_text", stem, b"\x00" + text)
        write("fuzz_firmware_text", stem + "-byte-low-first", b"\x81" + text)

    # Toolchain texts the loader form must survive: S-records, and records at the top
    # of the 32-bit address range.
    srec = b"S00600004844521B\r\nS1130000000102030405060708090A0B0C0D0E0F74\r\nS9030000FC\r\n"
    write("fuzz_firmware_text", "srecord", b"\x01" + srec)
    top = ":02000004FFFFFC\r\n:20FFF000" + "00" * 32 + "F1\r\n:00000001FF\r\n"
    write("fuzz_firmware_text", "top-of-range", b"\x02" + top.encode())

    # The replies of a real exchange, whole, split and behind noise (first byte: which).
    write("fuzz_replies", "ack-test", bytes([0]) + reply_chunks([(1, ack(0x0F))]))
    write("fuzz_replies", "ack-test-split", bytes([1]) + reply_chunks([(1, ack(0x0F)[:3]), (4, ack(0x0F)[3:])]))
    write("fuzz_replies", "unlock", bytes([2]) + reply_chunks([(8, bytes([0, 0]) + ack(0x01))]))
    write("fuzz_replies", "unlock-nak-then-ok",
          bytes([2]) + reply_chunks([(8, ack(0x01, 0xE2)), (15, ack(0x01)), (15, ack(0x01))]))
    write("fuzz_replies", "line", bytes([3]) + reply_chunks([(1, ack(0x05))]))
    write("fuzz_replies", "line-split", bytes([3]) + reply_chunks([(1, ack(0x05)[:4]), (1, ack(0x05)[4:])]))
    # Stop sampling drains its input at 200 ms: the reply comes after, behind noise.
    late = [(15, b"\x00")] * 18
    write("fuzz_replies", "stop", bytes([4]) + reply_chunks(late + [(15, STOP)], front=True))
    version = app(0x82, [1, 2, 3, 0, 0, 0, 0])
    write("fuzz_replies", "version", bytes([5]) + reply_chunks([(8, version)], front=True))
    write("fuzz_replies", "enter", bytes([6]) + reply_chunks([(8, ENTER[:11])], front=True))
    write("fuzz_replies", "update", bytes([7]) + reply_chunks([(4, ack(0x09)), (15, ack(0x0A))]))


if __name__ == "__main__":
    main()
