#!/usr/bin/env python3
"""Checks the import library for MSVC (f28upgrade.lib) against the module definition file.

  check_implib.py --readobj llvm-readobj --nm llvm-nm --def f28upgrade.def \
                  --machine i386|x86-64 f28upgrade.lib

- every member is of the DLL f28upgrade.dll, of the library's architecture;
- every export of the module definition file has one import member, imported by name
  (no ordinals), and there is none for anything else;
- the symbols are those MSVC's linker looks for: on x86 a C name carries the cdecl
  underscore (_open_uart and __imp__open_uart), on x64 none (open_uart, __imp_open_uart);
  a decorated C++ name is taken as it is on both (?file_decode2buf@@..., __imp_?...);
- the name the loader will ask the DLL for, worked out from the member's symbol and its
  import name type, is the plain export name: what the DLL's export table holds.
"""
import argparse
import re
import subprocess
import sys

from module_def import export_names

FORMATS = {"i386": "COFF-i386", "x86-64": "COFF-x86-64"}


def members(readobj, lib):
    """The short import members: (dll, name type, [symbols]); and the other members' formats."""
    text = subprocess.run([readobj, lib], check=True, capture_output=True, text=True).stdout
    imports, formats = [], set()
    for block in re.split(r"\n(?=File: )", text):
        dll = re.search(r"^File: (\S+)", block, re.M)
        fmt = re.search(r"^Format: (\S+)", block, re.M)
        if not fmt:
            continue
        if fmt.group(1) == "COFF-import-file":
            name_type = re.search(r"^Name type: (\S+)", block, re.M)
            imports.append((dll.group(1) if dll else None,
                            name_type.group(1) if name_type else None,
                            re.findall(r"^Symbol: (\S+)", block, re.M)))
        else:
            formats.add(fmt.group(1))
    return imports, formats


def looked_up(symbol, name_type):
    """The name the loader asks the DLL for (the PE/COFF import name types)."""
    if name_type == "name":
        return symbol
    if name_type in ("noprefix", "undecorate"):
        name = symbol[1:] if symbol[:1] in ("?", "@", "_") else symbol
        return name.split("@", 1)[0] if name_type == "undecorate" else name
    return None  # an ordinal, or a type this check does not know


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readobj", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--def", dest="def_file", required=True)
    ap.add_argument("--machine", choices=sorted(FORMATS), required=True)
    ap.add_argument("lib")
    a = ap.parse_args()

    failures = []
    wanted = export_names(a.def_file)
    imports, formats = members(a.readobj, a.lib)
    if formats != {FORMATS[a.machine]}:
        failures.append("member formats %s, expected %s" % (sorted(formats), FORMATS[a.machine]))

    prefix = "_" if a.machine == "i386" else ""
    found = {}
    for dll, name_type, symbols in imports:
        thunks = [s for s in symbols if not s.startswith("__imp_")]
        if dll != "f28upgrade.dll":
            failures.append("a member of %s: %s" % (dll, symbols))
        if len(thunks) != 1 or len(symbols) != 2:
            failures.append("a member without one symbol and its __imp_ pointer: %s" % symbols)
            continue
        symbol = thunks[0]
        name = looked_up(symbol, name_type)
        if name is None:
            failures.append("%s is imported by %s, not by name" % (symbol, name_type))
            continue
        expected_symbol = name if name.startswith("?") else prefix + name
        if symbol != expected_symbol:
            failures.append("%s: symbol %s, MSVC's linker looks for %s" % (name, symbol, expected_symbol))
        if "__imp_" + expected_symbol not in symbols:
            failures.append("%s: no __imp_%s" % (name, expected_symbol))
        found[name] = (symbol, name_type)

    missing = [n for n in wanted if n not in found]
    if missing:
        failures.append("exports without an import member: " + ", ".join(missing))
    extra = sorted(set(found) - set(wanted))
    if extra:
        failures.append("import members beyond the module definition file: " + ", ".join(extra))

    # llvm-nm's view: every symbol a caller links against is defined in the library.
    nm = subprocess.run([a.nm, a.lib], check=True, capture_output=True, text=True).stdout
    defined = set(re.findall(r"^[0-9a-fA-F]*\s+[TIDR]\s+(\S+)$", nm, re.M))
    for name, (symbol, _) in sorted(found.items()):
        if symbol not in defined or "__imp_" + symbol not in defined:
            failures.append("llvm-nm does not list %s and __imp_%s" % (symbol, symbol))

    for name in wanted:
        if name in found:
            print("%-36s %-40s %s" % (name, found[name][0], found[name][1]))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: %d imports of f28upgrade.dll (%s)" % (len(found), a.machine))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
