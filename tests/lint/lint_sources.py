"""The C++ sources a lint check reads."""
import pathlib


def sources(src, skip=()):
    """(path relative to `src`, text) of each .cc and .h file below `src`, in
    order, but those named in `skip`."""
    for path in sorted(pathlib.Path(src).rglob("*")):
        if path.suffix not in (".cc", ".h") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        if rel in skip:
            continue
        yield rel, path.read_text(encoding="utf-8", errors="replace")
