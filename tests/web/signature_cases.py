#!/usr/bin/python3
"""The table of signature cases (tests/data/signatures/cases.json) made into files with
the openssl command, and checked against the tool:

  signature_cases.py F28UPGRADE [RUNNER]
                  every case through 'f28upgrade --json image verify'; RUNNER (wine)
                  starts a Windows build of the tool, whose keys and signatures the
                  system's CNG checks. The cases run side by side, WORKERS at once (one
                  process each; a Windows tool under Wine takes seconds to start).

browser_test.py runs the same cases through the page. Exits 77 (skipped) without openssl.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "data", "signatures", "cases.json")
SKIP = 77
WORKERS = 8


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def _tlv(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def _ecdsa_parts(der):
    """r and s (their DER contents, sign byte included) of a short-form ECDSA-Sig-Value."""
    assert der[0] == 0x30 and der[1] < 0x80 and der[2] == 0x02
    r = der[4:4 + der[3]]
    at = 4 + der[3]
    assert der[at] == 0x02
    s = der[at + 2:at + 2 + der[at + 1]]
    return r, s


def reshape(how, der, is_ec):
    """A signature file made from a good one, the way the table's 'signature' says."""
    if how in (None, "r-high-bit"):
        return der
    if how == "cut":
        return der[:-1]
    if how == "empty":
        return b""
    if how == "trailing-byte":
        return der + b"\x00"
    assert is_ec, how
    r, s = _ecdsa_parts(der)
    body = der[2:]
    if how == "long-sequence-length":
        return bytes([0x30, 0x81, len(body)]) + body
    if how == "indefinite-length":
        return b"\x30\x80" + body + b"\x00\x00"
    if how == "long-integer-length":
        return _tlv(0x30, bytes([0x02, 0x81, len(r)]) + r + _tlv(0x02, s))
    if how == "padded-r":
        return _tlv(0x30, _tlv(0x02, b"\x00" + r) + _tlv(0x02, s))
    if how == "padded-s":
        return _tlv(0x30, _tlv(0x02, r) + _tlv(0x02, b"\x00" + s))
    if how == "r-without-sign-byte":
        assert r[0] == 0 and r[1] & 0x80
        return _tlv(0x30, _tlv(0x02, r[1:]) + _tlv(0x02, s))
    if how == "raw":
        return r[-32:].rjust(32, b"\x00") + s[-32:].rjust(32, b"\x00")
    raise ValueError("no such signature form: " + how)


def key_file(how, private_pem, public_pem):
    if how in (None, "pem"):
        return public_pem
    if how == "der":
        return openssl("pkey", "-pubin", "-outform", "DER", data=public_pem)
    if how == "der-trailing":
        return openssl("pkey", "-pubin", "-outform", "DER", data=public_pem) + b"\x00"
    if how == "pem-in-text":
        return b"Release key of the plant, made 2026.\n" + public_pem + b"Keep it beside the images.\n"
    if how == "private":
        return private_pem
    if how == "pkcs1":
        return openssl("rsa", "-pubin", "-RSAPublicKey_out", data=public_pem)
    if how == "pkcs1-der":
        return openssl("rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER", data=public_pem)
    if how == "compressed":
        return openssl("ec", "-pubin", "-pubout", "-conv_form", "compressed", data=public_pem)
    if how == "explicit":
        return openssl("ec", "-pubin", "-pubout", "-param_enc", "explicit", data=public_pem)
    if how == "der-long-lengths":
        der = openssl("pkey", "-pubin", "-outform", "DER", data=public_pem)
        assert der[0] == 0x30 and der[1] < 0x80
        return b"\x30\x81" + der[1:]
    if how == "garbage":
        return b"this is no key\n"
    raise ValueError("no such key form: " + how)


def make_cases(folder):
    """Each case of the table with its files: (case, image path, key path, signature path)."""
    with open(TABLE) as f:
        table = json.load(f)
    image = os.path.join(folder, "image.img")
    with open(image, "wb") as f:
        f.write(bytes(range(256)) * 17)
    changed = os.path.join(folder, "changed.img")
    with open(image, "rb") as f:
        content = bytearray(f.read())
    content[1000] ^= 0x01
    with open(changed, "wb") as f:
        f.write(content)

    keys = {}
    for name, args in table["keys"].items():
        private = openssl(*args)
        keys[name] = (private, openssl("pkey", "-pubout", data=private))

    def sign(key, want_high_r):
        private_path = os.path.join(folder, key + ".key")
        with open(private_path, "wb") as f:
            f.write(keys[key][0])
        # ECDSA signatures are random: make them until r has its sign byte when asked.
        for _ in range(64):
            der = openssl("dgst", "-sha256", "-sign", private_path, image)
            if not want_high_r or (der[3] == 0x21):
                return der
        raise RuntimeError("no signature with a high r in 64 tries")

    out = []
    for n, case in enumerate(table["cases"]):
        signer = case.get("signer", case["key"])
        how = case.get("signature")
        der = sign(signer, how in ("r-high-bit", "r-without-sign-byte"))
        sig = os.path.join(folder, "case%02d.sig" % n)
        with open(sig, "wb") as f:
            f.write(reshape(how, der, signer.startswith("ec")))
        key = os.path.join(folder, "case%02d.pub" % n)
        with open(key, "wb") as f:
            f.write(key_file(case.get("key_form"), *keys[case["key"]]))
        out.append((case, changed if case.get("data") == "changed" else image, key, sig))
    return out


def tool_verdict(cli, image, key, sig, runner=None):
    """The tool's verdict on a case: good, key or signature (as the table says them)."""
    run = subprocess.run(([runner] if runner else []) + [cli, "--json", "image", "verify", image, "--public-key", key, "--signature", sig],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        report = json.loads(run.stdout)
    except ValueError:
        return "no report", "exit %d: %s" % (run.returncode, run.stderr.strip()[-300:])
    word = report.get("signature")
    if run.returncode == 0 and word == "verified":
        return "good", word
    return ("key" if word in ("key-refused", "no-key") else "signature"), word


class ToolSignatureCases(unittest.TestCase):
    CLI = None
    RUNNER = None

    def test_every_case_gets_its_verdict(self):
        folder = tempfile.mkdtemp(prefix="f28sigs.")
        try:
            cases = make_cases(folder)
            with ThreadPoolExecutor(max_workers=WORKERS) as pool:
                verdicts = list(pool.map(lambda c: tool_verdict(self.CLI, *c[1:], self.RUNNER), cases))
            for (case, _, _, _), (verdict, word) in zip(cases, verdicts):
                with self.subTest(case["name"]):
                    self.assertEqual(verdict, case["verdict"], word)
                    # A BER form (or a negative r) is refused for its form, before any
                    # check of the data.
                    if case.get("signature", "").startswith(("long-", "padded-", "indefinite-", "r-without-")):
                        self.assertEqual(word, "malformed")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if not shutil.which("openssl") or len(sys.argv) < 2:
        print("skipped: needs openssl and the tool")
        sys.exit(SKIP)
    ToolSignatureCases.CLI = sys.argv[1]
    ToolSignatureCases.RUNNER = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], "-v"])
