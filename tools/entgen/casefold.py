"""Writes the simple (one character to one character) Unicode case folding
that both databases apply for case-insensitive comparisons, as a C++ table
of code point pairs in ascending order.

A character folds to what str.casefold gives when that is one character,
else to its lower case when that is one character (so capital sharp s folds
to sharp s); characters whose folding takes several characters (sharp s to
"ss") stay as they are, since the PostgreSQL side maps one character to one.

Usage: casefold.py OUT_FILE
"""

import sys
import unicodedata


def pairs():
    table = {}
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        f = c.casefold()
        if len(f) != 1:
            f = c.lower()
        if len(f) == 1 and f != c:
            table[cp] = ord(f)
    # Folding twice gives the same as folding once.
    for cp, to in list(table.items()):
        while to in table:
            to = table[to]
        table[cp] = to
    return sorted(table.items())


def main():
    out = sys.argv[1]
    lines = [f"// Simple case folding, Unicode {unicodedata.unidata_version}. Generated; do not edit."]
    for a, b in pairs():
        lines.append(f"{{0x{a:X}, 0x{b:X}}},")
    text = "\n".join(lines) + "\n"
    try:
        with open(out) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
