#!/usr/bin/env python3
"""Checks the STIX 2.1 objects that the graph hands out against the published
STIX 2.1 JSON schemas.

Runs the exporter (stix_export), then validates every object against the
schema of its type, every object of the TAXII envelope likewise, and the
bundle against the bundle schema. The schemas' references are resolved from
the schema files alone; a reference outside them fails, nothing is fetched.
Two altered objects must be refused, so that a validator that checks nothing
cannot pass.

usage: validate_stix.py SCHEMA_DIR EXPORTER
"""

import copy
import json
import pathlib
import subprocess
import sys

import jsonschema


def load_schemas(root):
    """Every schema file, keyed by its $id and by its file URI."""
    by_id, by_type = {}, {}
    for path in sorted(root.rglob("*.json")):
        schema = json.loads(path.read_text(encoding="utf-8"))
        by_id[schema["$id"]] = schema
        by_id[path.resolve().as_uri()] = schema
        by_type[path.stem] = schema
    return by_id, by_type


def make_validator(schema, store):
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    try:
        from referencing import Registry, Resource  # jsonschema 4.18 and later
    except ImportError:
        def refuse(uri):
            raise RuntimeError("reference outside the schema files: " + uri)

        resolver = jsonschema.RefResolver(
            base_uri=schema["$id"], referrer=schema, store=store,
            handlers={"http": refuse, "https": refuse, "file": refuse})
        return cls(schema, resolver=resolver)
    registry = Registry().with_resources(
        (uri, Resource.from_contents(s)) for uri, s in store.items())
    return cls(schema, registry=registry)


def errors_of(validator, instance):
    return sorted(
        f"{'/'.join(str(p) for p in e.absolute_path) or '<root>'}: {e.message}"
        for e in validator.iter_errors(instance))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, exporter = pathlib.Path(argv[1]), argv[2]
    store, by_type = load_schemas(root)
    validators = {}

    def validator(kind):
        if kind not in validators:
            if kind not in by_type:
                raise SystemExit(f"no schema for STIX type {kind!r}")
            validators[kind] = make_validator(by_type[kind], store)
        return validators[kind]

    out = subprocess.run([exporter], check=True, capture_output=True).stdout
    doc = json.loads(out)
    failures = []
    checked = 0

    def check(what, kind, instance):
        nonlocal checked
        checked += 1
        for err in errors_of(validator(kind), instance):
            failures.append(f"{what}: {err}")

    objects = doc["objects"]
    kinds = sorted({o["type"] for o in objects})
    if kinds != ["indicator", "marking-definition"] or len(objects) < 20:
        failures.append(f"exporter wrote too little: {len(objects)} objects of {kinds}")
    for i, o in enumerate(objects):
        check(f"objects[{i}] {o.get('id')}", o["type"], o)
    for i, o in enumerate(doc["envelope"]["objects"]):
        check(f"envelope.objects[{i}] {o.get('id')}", o["type"], o)
    check("bundle", "bundle", doc["bundle"])

    # Controls: objects the schemas must refuse.
    indicator = next(o for o in objects if o["type"] == "indicator")
    marking = next(o for o in objects if o["type"] == "marking-definition")
    broken = copy.deepcopy(indicator)
    del broken["pattern"]
    broken["created"] = "2024-03-05 10:20:30Z"
    wrong_tlp = dict(marking, name="TLP:PURPLE")
    for what, kind, instance in [("indicator without pattern", "indicator", broken),
                                 ("marking with a made-up TLP name", "marking-definition", wrong_tlp),
                                 ("bundle holding the broken indicator", "bundle",
                                  dict(doc["bundle"], objects=[broken]))]:
        if not errors_of(validator(kind), instance):
            failures.append(f"control not refused: {what}")

    for f in failures:
        print("FAIL " + f)
    print(f"{checked} STIX documents checked against {root}: "
          f"{len(failures)} schema errors")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
