"""The C++ sources under src/ as the checks of this directory read them."""
import pathlib


def sources(src: pathlib.Path):
    """Yields (path relative to src, text) of every .cc and .h file, in order."""
    for path in sorted(src.rglob("*")):
        if path.suffix in (".cc", ".h") and path.is_file():
            yield path.relative_to(src).as_posix(), path.read_text(encoding="utf-8", errors="replace")


def line_of(text: str, offset: int) -> int:
    """The 1-based line of a character offset."""
    return text.count("\n", 0, offset) + 1


def report(found, files: int, what: str, counted: str) -> int:
    """Prints each finding after `what`, then the count; the exit status: 1 when
    anything was found or no file was read."""
    for f in found:
        print(f"{what}:", f)
    print(f"{files} files checked, {len(found)} {counted}")
    return 1 if found or files == 0 else 0
