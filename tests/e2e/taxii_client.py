#!/usr/bin/env python3
"""Drives a running nqdb's TAXII server with the OASIS TAXII 2.1 client.

usage: taxii_client.py BASE_URL KEY_ID KEY_SECRET BEARER_TOKEN SCHEMA_DIR STIX_TEST_DIR

Goes through discovery, the API root, the collections, the objects of
"indicators" page by page (as_pages with a page size) and with added_after,
the manifest, once with the API key as Basic credentials and once with the
bearer token; then add_objects with the status it returns and the status read
back, with the bearer token (a client that writes holds one: the server takes
no unsafe request with Basic credentials without a CSRF token). Every object served, and a bundle of them, is checked against the
STIX 2.1 schemas. Prints one JSON report on standard output.
"""

import json
import pathlib
import sys

import requests
from taxii2client.v21 import Server, as_pages


class Bearer(requests.auth.AuthBase):
    def __init__(self, token):
        self.token = token

    def __call__(self, r):
        r.headers["Authorization"] = "Bearer " + self.token
        return r


def walk(server, page_size, added_after, schema_check):
    report = {}
    report["title"] = server.title
    report["default"] = server.default.url if server.default else None
    root = server.api_roots[0]
    report["root_title"] = root.title
    report["versions"] = root.versions
    report["max_content_length"] = root.max_content_length
    report["collections"] = [c.id for c in root.collections]
    ind = next(c for c in root.collections if c.id == "indicators")
    report["can_write"] = ind.can_write
    pages = []
    for env in as_pages(ind.get_objects, per_request=page_size):
        objs = env.get("objects", [])
        schema_check(objs)
        pages.append({"count": len([o for o in objs if o["type"] == "indicator"]),
                      "markings": len([o for o in objs if o["type"] == "marking-definition"]),
                      "more": env.get("more", False)})
    report["pages"] = pages
    after = ind.get_objects(added_after=added_after)
    schema_check(after.get("objects", []))
    report["after_count"] = len([o for o in after.get("objects", []) if o["type"] == "indicator"])
    manifest = ind.get_manifest(limit=1000)
    report["manifest_media_types"] = sorted({m["media_type"] for m in manifest.get("objects", [])})
    report["manifest_count"] = len(manifest.get("objects", []))
    return report, root, ind


def add(ind, server_auth_label):
    envelope = {"objects": [
        {"type": "indicator", "spec_version": "2.1",
         "id": "indicator--6c5d4f2e-0000-4000-8000-00000000000" + server_auth_label,
         "created": "2024-01-01T00:00:00.000Z", "modified": "2024-01-01T00:00:00.000Z",
         "pattern": "[ipv4-addr:value = '203.0.113.7" + server_auth_label + "']", "pattern_type": "stix",
         "valid_from": "2024-01-01T00:00:00Z"},
        {"type": "sighting", "spec_version": "2.1", "id": "sighting--6c5d4f2e-0000-4000-8000-000000000009"},
    ]}
    status = ind.add_objects(envelope)
    out = {"status": status.status, "total_count": status.total_count,
           "success_count": status.success_count, "failure_count": status.failure_count,
           "failures": status.failures}
    status.refresh()
    out["refreshed_status"] = status.status
    out["refreshed_id"] = status.id
    return out


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    base, key_id, secret, token, schema_dir, stix_test_dir = argv[1:]
    sys.path.insert(0, stix_test_dir)
    import validate_stix  # noqa: E402 (the schema loading of the STIX schema test)

    store, by_type = validate_stix.load_schemas(pathlib.Path(schema_dir))
    validators = {}
    problems = []
    checked = [0]

    def schema_check(objects):
        for o in objects:
            kind = o.get("type")
            if kind not in validators:
                validators[kind] = validate_stix.make_validator(by_type[kind], store)
            checked[0] += 1
            for err in validate_stix.errors_of(validators[kind], o):
                problems.append(f"{o.get('id')}: {err}")
        if objects:
            bundle = {"type": "bundle", "id": "bundle--6c5d4f2e-0000-4000-8000-000000000000", "objects": objects}
            if "bundle" not in validators:
                validators["bundle"] = validate_stix.make_validator(by_type["bundle"], store)
            for err in validate_stix.errors_of(validators["bundle"], bundle):
                problems.append(f"bundle: {err}")

    discovery = base + "/api/v1/taxii2/"
    report = {}
    report["basic"], _, _ = walk(Server(discovery, user=key_id, password=secret), 3, "2000-01-01T00:00:00Z",
                                 schema_check)
    writer = Server(discovery, auth=Bearer(token))
    report["first_add"] = add(next(c for c in writer.api_roots[0].collections if c.id == "indicators"), "1")
    bearer, _, ind = walk(Server(discovery, auth=Bearer(token)), 4, "2000-01-01T00:00:00Z", schema_check)
    bearer["add"] = add(ind, "2")
    report["bearer"] = bearer
    report["schema_checked"] = checked[0]
    report["schema_problems"] = problems
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
