#!/usr/bin/env python3
"""Checks the shipped DLL's tables: what it imports, what it exports, its version.

  check_dll.py --objdump OBJDUMP --windres WINDRES --def f28upgrade.def \
               --version 1.0.0 [--machine i386|x86-64] [--header f28upgrade.h] f28upgrade.dll

- imports: only KERNEL32.dll and msvcrt.dll (the runtime is linked statically, and
  winmm is loaded at run time), so the DLL runs on a bare Windows installation;
- the architecture: a 32-bit (pei-i386, the default) or a 64-bit (pei-x86-64) DLL;
- exports: every name of the module definition file, under its plain name (cdecl,
  no @n or leading underscore), file_decode2buf among them under the name MSVC gives
  it on that architecture (?file_decode2buf@@YA_NPAD0PAH@Z on x86,
  ?file_decode2buf@@YA_NPEAD0PEAH@Z on x64), and nothing else;
- a VERSIONINFO resource for a DLL carrying the project's version;
- with --header: the module definition file names exactly the functions the public
  header declares (F28UP_API ... F28UP_CALL name), and each addition (f28up_*) says in
  its comment which version added it ("Added in 1.N").
"""
import argparse
import re
import subprocess
import sys

from module_def import export_names

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
DECORATED_DECODE = {"i386": "?file_decode2buf@@YA_NPAD0PAH@Z",
                    "x86-64": "?file_decode2buf@@YA_NPEAD0PEAH@Z"}


DECLARATION = re.compile(r"F28UP_API\s+[^;(]*?F28UP_CALL\s+(\w+)\s*\(")


def header_failures(path, wanted):
    """What the header and the module definition file disagree on."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    failures = []
    declared = []
    for m in DECLARATION.finditer(text):
        name = m.group(1)
        declared.append(name)
        comment_end = text.rfind("*/", 0, m.start())
        comment = text[text.rfind("/*", 0, comment_end):comment_end] if comment_end >= 0 else ""
        if name.startswith("f28up_") and not re.search(r"Added in \d+\.\d+", comment):
            failures.append("the header does not say which version added " + name)
    plain = {("file_decode2buf" if n in DECORATED_DECODE.values() else n) for n in wanted}
    missing = sorted(set(declared) - plain)
    if missing:
        failures.append("declared in the header, not in the module definition file: " + ", ".join(missing))
    undeclared = sorted(plain - set(declared))
    if undeclared:
        failures.append("in the module definition file, not declared in the header: " + ", ".join(undeclared))
    return failures


def pe_tables(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    fmt = re.search(r"file format (\S+)", text)
    imports = re.findall(r"^\s*DLL Name: (\S+)", text, re.M)
    exports = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s*\[\s*\d+\] \S+\n)*)", text)
    if table:
        exports = re.findall(r"\] (\S+)", table.group(1))
    return (fmt.group(1) if fmt else None), imports, exports


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--windres", required=True)
    ap.add_argument("--def", dest="def_file", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--machine", choices=sorted(DECORATED_DECODE), default="i386")
    ap.add_argument("--header")
    ap.add_argument("dll")
    a = ap.parse_args()

    failures = []
    fmt, imports, exports = pe_tables(a.objdump, a.dll)
    print("format:", fmt)
    print("imports:", " ".join(imports))
    if fmt != "pei-" + a.machine:
        failures.append("not a %s DLL: file format %s" % (a.machine, fmt))
    print("exports:", " ".join(exports))

    extra = sorted({i for i in imports if i.lower() not in ALLOWED_IMPORTS})
    if extra:
        failures.append("imports other DLLs: " + ", ".join(extra))
    if not imports:
        failures.append("no import table found")

    wanted = export_names(a.def_file)
    decode = DECORATED_DECODE[a.machine]
    if decode not in wanted:
        failures.append("the module definition file lacks " + decode)
    others = [n for n in DECORATED_DECODE.values() if n != decode and n in exports]
    if others:
        failures.append("exports another architecture's decorated name: " + ", ".join(others))
    missing = [n for n in wanted if n not in exports]
    if missing:
        failures.append("not exported under the plain name: " + ", ".join(missing))
    unexpected = [n for n in exports if n not in wanted]
    if unexpected:
        failures.append("exported beyond the module definition file: " + ", ".join(unexpected))
    if a.header:
        failures += header_failures(a.header, wanted)
    decorated = [n for n in exports if re.search(r"@\d+$", n) or n.startswith("_")]
    if decorated:
        failures.append("decorated export names: " + ", ".join(decorated))

    rc = subprocess.run([a.windres, "-i", a.dll, "-O", "rc"], capture_output=True, text=True)
    major, minor, patch = (a.version.split(".") + ["0", "0"])[:3]
    file_version = "FILEVERSION %s, %s, %s, 0" % (major, minor, patch)
    if rc.returncode != 0 or "VERSIONINFO" not in rc.stdout:
        failures.append("no VERSIONINFO resource")
    else:
        if file_version not in rc.stdout:
            failures.append("VERSIONINFO lacks " + file_version)
        if '"FileVersion", "%s"' % a.version not in rc.stdout:
            failures.append("VERSIONINFO FileVersion is not " + a.version)
        if '"OriginalFilename", "f28upgrade.dll"' not in rc.stdout:
            failures.append("VERSIONINFO OriginalFilename is not f28upgrade.dll")
        if not re.search(r"FILETYPE 0x2\b", rc.stdout):
            failures.append("VERSIONINFO FILETYPE is not a DLL")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: %d exports, imports %s, version %s" % (len(wanted), ", ".join(imports), a.version))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
