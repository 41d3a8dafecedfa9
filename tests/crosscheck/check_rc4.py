#!/usr/bin/env python3
"""Compares the library's RC4 and image loader with RC4 implementations nobody on
this project wrote: pycryptodome's ARC4 and openssl's rc4 (legacy provider).

It runs image_rc4_tool (see image_rc4_tool.cpp) on image-sized buffers and checks
its output byte for byte. Exits 77 (skipped) when neither reference is available.

    check_rc4.py --tool PATH [--runner CMD ...] [--srec-cat PATH]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

IMAGE_SIZE = 409600
SKIP = 77


def load_pycryptodome():
    for module in ("Crypto.Cipher.ARC4", "Cryptodome.Cipher.ARC4"):
        try:
            return __import__(module, fromlist=["ARC4"])
        except ImportError:
            pass
    return None


class PyCryptodome:
    name = "pycryptodome"

    def __init__(self, arc4):
        self.arc4 = arc4

    def accepts(self, key):
        return 5 <= len(key) <= 256

    def crypt(self, key, data):
        return self.arc4.new(key).encrypt(data)


class OpenSsl:
    name = "openssl"

    def __init__(self, exe, work):
        self.exe = exe
        self.work = work

    def accepts(self, key):
        return len(key) == 16  # enc pads or cuts -K to the cipher's 16 bytes

    def crypt(self, key, data):
        src = os.path.join(self.work, "openssl-in")
        dst = os.path.join(self.work, "openssl-out")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([self.exe, "enc", "-rc4", "-K", key.hex(), "-nosalt",
                        "-provider", "legacy", "-provider", "default",
                        "-in", src, "-out", dst],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(dst, "rb") as f:
            return f.read()


def find_openssl(work):
    exe = shutil.which("openssl")
    if exe is None:
        return None
    ref = OpenSsl(exe, work)
    # RFC 6229, 128-bit key 0x0102...10: the key stream starts 9a c7 cc 9a.
    try:
        out = ref.crypt(bytes(range(1, 17)), bytes(4))
    except (subprocess.CalledProcessError, OSError):
        return None
    return ref if out == bytes.fromhex("9ac7cc9a") else None


class Tool:
    def __init__(self, runner, exe, work):
        self.cmd = runner + [exe]
        self.work = work

    def run(self, *args):
        # Files are named relative to the work folder, so that a Windows build under
        # Wine sees them too.
        done = subprocess.run(self.cmd + list(args), cwd=self.work,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.returncode

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(data)


class Checks:
    def __init__(self):
        self.failures = 0
        self.count = 0

    def expect(self, ok, what):
        self.count += 1
        if not ok:
            self.failures += 1
            print("FAIL: " + what)


def first_difference(a, b):
    for k in range(min(len(a), len(b))):
        if a[k] != b[k]:
            return k
    return min(len(a), len(b)) if len(a) != len(b) else -1


def image_key(rng):
    # Printable and free of quotes and backslashes, so that it passes any command line.
    chars = [c for c in range(0x21, 0x7F) if c not in (0x22, 0x27, 0x5C)]
    return bytes(rng.choice(chars) for _ in range(16))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runner", nargs="*", default=[])
    parser.add_argument("--srec-cat", default=None)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="f28up-rc4-") as work:
        refs = []
        arc4 = load_pycryptodome()
        if arc4 is not None:
            refs.append(PyCryptodome(arc4))
        openssl = find_openssl(work)
        if openssl is not None:
            refs.append(openssl)
        if not refs:
            print("SKIP: neither pycryptodome nor openssl with RC4 is available")
            return SKIP
        print("references: " + ", ".join(r.name for r in refs))

        tool = Tool(args.runner, args.tool, work)
        checks = Checks()
        rng = random.Random(6229)

        # Raw RC4 over more than a whole image buffer, keys of several lengths.
        data = bytes(rng.getrandbits(8) for _ in range(IMAGE_SIZE + 13))
        tool.write("raw-in", data)
        for length in (5, 7, 16, 40, 256):
            key = bytes(rng.getrandbits(8) for _ in range(length))
            for ref in refs:
                if not ref.accepts(key):
                    continue
                code = tool.run("raw", key.hex(), "raw-in", "raw-out")
                got = tool.read("raw-out") if code == 0 else b""
                want = ref.crypt(key, data)
                checks.expect(got == want, "raw RC4, %d-byte key, %s: first difference at %d"
                              % (length, ref.name, first_difference(got, want)))

        # file_decode2buf: a file longer than the buffer, a short one, a missing one.
        key = image_key(rng)
        ref = refs[0]
        plain = bytes(rng.getrandbits(8) for _ in range(IMAGE_SIZE + 100))
        tool.write("long.img", ref.crypt(key, plain))
        code = tool.run("decode", key.decode(), "long.img", "long-out", "a5")
        got = tool.read("long-out")
        checks.expect(code == 0 and got == plain[:IMAGE_SIZE],
                      "decode of a longer file: exit %d, first difference at %d"
                      % (code, first_difference(got, plain[:IMAGE_SIZE])))

        tool.write("short.img", ref.crypt(key, plain[:1000]))
        code = tool.run("decode", key.decode(), "short.img", "short-out", "a5")
        got = tool.read("short-out")
        want = plain[:1000] + b"\xa5" * (IMAGE_SIZE - 1000)
        checks.expect(code == 0 and got == want,
                      "decode of a 1000-byte file over a filled buffer: exit %d, first difference at %d"
                      % (code, first_difference(got, want)))

        code = tool.run("decode", key.decode(), "missing.img", "missing-out", "a5")
        got = tool.read("missing-out")
        want = ref.crypt(key, b"\xa5" * IMAGE_SIZE)
        checks.expect(code == 1 and got == want,
                      "decode of a missing file: exit %d, first difference at %d"
                      % (code, first_difference(got, want)))

        # An Intel HEX text from srecord, longer than the buffer, through the image buffer.
        srec = args.srec_cat or shutil.which("srec_cat")
        if srec:
            subprocess.run([srec, "-generate", "0x300000", "0x330000", "-repeat-string",
                            "TMS320F28335 flash ", "-o", os.path.join(work, "big.hex"),
                            "-intel", "-Output_Block_Size", "32", "-CRLF"], check=True)
            text = tool.read("big.hex")
            checks.expect(len(text) > IMAGE_SIZE, "srec_cat made a text longer than the buffer")
            tool.write("big.img", ref.crypt(key, text))
            code = tool.run("load", key.decode(), "big.img", "big-out")
            got = tool.read("big-out") if code == 0 else b""
            checks.expect(got == text[:IMAGE_SIZE],
                          "image text of a %d-byte srec_cat image: first difference at %d"
                          % (len(text), first_difference(got, text[:IMAGE_SIZE])))
        else:
            print("note: srec_cat not found, the srecord image is not checked")

        print("%d checks, %d failed" % (checks.count, checks.failures))
        return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
