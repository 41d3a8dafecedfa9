#!/usr/bin/env python3
"""Checks the shared library's dynamic symbols against the module definition file.

  check_so_exports.py --nm nm --def api/f28upgrade.def libf28upgrade.so

The .so exports exactly the functions the DLLs export: every name of the module
definition file (the decorated C++ name of file_decode2buf as g++ mangles it on Linux,
the name behind its "=") and nothing else.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "win"))
from module_def import export_names  # noqa: E402

LINUX_DECODE = "_Z15file_decode2bufPcS_Pi"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", default="nm")
    p.add_argument("--def", dest="def_file", required=True)
    p.add_argument("library")
    a = p.parse_args()
    wanted = {LINUX_DECODE if n.startswith("?file_decode2buf") else n for n in export_names(a.def_file)}
    out = subprocess.run([a.nm, "-D", "--defined-only", a.library], check=True, capture_output=True,
                         text=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip() and line.split()[1] in "TW"}
    failures = ["not exported: " + n for n in sorted(wanted - exported)]
    failures += ["exported but not in the .def: " + n for n in sorted(exported - wanted)]
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("%d exports, as the .def lists them" % len(wanted))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
