#!/usr/bin/env python3
"""Fails when a source under src/ reaches a layer above its own, or a service
folder reaches another that its module does not depend on.

From the bottom up (docs/ARCHITECTURE.md, "Layers"):
  services    every directory not named below (core, data, accounts, graph,
              nqql, catalog, platform, ...)
  http        the HTTP layer: http/ (the application layer over Beast) and the
              middleware and listeners built on it: midware/, obs/, acme/
  api         api/, every HTTP handler, one folder per area
  root        routes/ (the route tree) and cmd/ (the commands and start-up)

A source may include headers of its own layer and the layers below it. A
service also names no handler type of the HTTP layer (`http::Ctx`,
`http::Router`, ...), not even by a forward declaration. The AI toolkit, tavik/, includes only core/ and itself.

Between the service folders, the feature modules' declarations decide
(api/<feature>/module.cc, the `.name`, `.folders` and `.depends` lines): a
folder that a module owns may include core/, data/, the module's folders and
the folders of the modules it depends on. A folder no module owns may include only core/ and
data/. The reaches listed in the allowance file (--allow) are let through for
now; an entry that no longer matches an include is a finding too, so the list
shrinks as they go.

  python3 tests/lint/check_layers.py SRC_DIR [--allow FILE]
"""
import pathlib
import re
import sys

from lint_sources import sources

args = sys.argv[1:]
allow_file = None
if "--allow" in args:
    i = args.index("--allow")
    allow_file = pathlib.Path(args[i + 1])
    del args[i:i + 2]
src = pathlib.Path(args[0] if args else "src")
LAYERS = {"services": 0, "http": 1, "api": 2, "root": 3}
TOP = {"http": "http", "midware": "http", "obs": "http", "acme": "http", "api": "api", "routes": "root", "cmd": "root"}
BASE = {"core", "data"}


def layer_of(rel):
    return TOP.get(rel.split("/", 1)[0], "services")


include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
http_name = re.compile(r"\bhttp::(?:Ctx|Router|App|Handler|Bind|Fail|ServerFail|HttpError|BadRequest)\b|\bnamespace\s+nq::http\b")
comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
known = {p.name for p in src.iterdir() if p.is_dir()}
strings = re.compile(r'"([^"]*)"')
declared = re.compile(r'\.name\s*=\s*"([^"]+)",\s*\.folders\s*=\s*\{([^}]*)\},\s*\.depends\s*=\s*\{([^}]*)\}')
named = re.compile(r'\.name\s*=\s*"')

found = []
texts = list(sources(src))

# The modules: name -> (folders, depends), and folder -> owning module.
modules, owner = {}, {}
for rel, text in texts:
    if not rel.startswith("api/") or not rel.endswith("module.cc"):
        continue
    code = comment.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    decls = list(declared.finditer(code))
    if len(decls) != len(named.findall(code)):
        found.append(f"{rel}: a module declaration whose .name, .folders and .depends do not follow each other")
    for m in decls:
        name, folders, depends = m.group(1), strings.findall(m.group(2)), strings.findall(m.group(3))
        modules[name] = (folders, depends)
        for f in folders:
            if f in owner:
                found.append(f"{rel}: {f}/ is owned by module {owner[f]} and by module {name}")
            owner[f] = name


def allowed_from(folder):
    if folder in BASE:
        return set(BASE)
    out = set(BASE) | {folder}
    for name, (folders, depends) in modules.items():
        if folder not in folders:
            continue
        out |= set(folders)
        for d in depends:
            if d not in modules:
                found.append(f"module {name} depends on {d}, which no module declaration names")
                continue
            out |= set(modules[d][0])
    return out


allowance = set()
if allow_file:
    for line in allow_file.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            source, target = line.split()
            allowance.add((source, target))
used = set()

files = 0
allowed = {}
for rel, text in texts:
    own = layer_of(rel)
    files += 1
    folder = rel.split("/", 1)[0]
    for m in include.finditer(text):
        target = m.group(1)
        top = target.split("/", 1)[0]
        if "/" not in target or top not in known:
            continue  # a system, generated or same-directory header
        theirs = layer_of(target)
        line = text.count("\n", 0, m.start()) + 1
        # The AI toolkit is a library of its own over core/ alone.
        if rel.startswith("tavik/") and top not in ("core", "tavik"):
            found.append(f"{rel}:{line}: tavik includes more than core/: {target}")
        if LAYERS[theirs] > LAYERS[own]:
            found.append(f"{rel}:{line}: {own} includes {theirs}: {target}")
            continue
        if own != "services" or theirs != "services":
            continue
        if folder not in allowed:
            allowed[folder] = allowed_from(folder)
        if top in allowed[folder]:
            continue
        if (rel, target) in allowance:
            used.add((rel, target))
            continue
        why = f"module {owner[folder]} does not depend on a module that owns {top}/" if folder in owner \
            else f"no module owns {folder}/"
        found.append(f"{rel}:{line}: {folder}/ includes {target}, which is not declared ({why})")
    if own == "services":
        code = comment.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for m in http_name.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: a service names the HTTP layer: {m.group(0)}")
for source, target in sorted(allowance - used):
    found.append(f"{allow_file.name}: {source} no longer includes {target} past its declaration: remove the entry")
for f in found:
    print("layer reached:", f)
print(f"{files} files checked, {len(modules)} modules, {len(found)} findings")
sys.exit(1 if found or files == 0 else 0)
