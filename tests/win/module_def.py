"""The module definition file (f28upgrade.def) as the Windows checks read it."""


def export_names(path):
    """The names the EXPORTS section gives, in file order: of "external = internal"
    the external name, the one the DLL exports. Comments (';') and LIBRARY are skipped."""
    names = []
    in_exports = False
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            word = line.split()[0]
            if word.upper() == "EXPORTS":
                in_exports = True
            elif word.upper() != "LIBRARY" and in_exports:
                names.append(word)
    return names
