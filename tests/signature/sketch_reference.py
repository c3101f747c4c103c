#!/usr/bin/env python3
"""A second, independent reading of the sketch: Weisfeiler-Lehman labels over
three iterations, their counts, canonical hash, signature string and readable
texts, and the hash of a custom lens's configuration. Standard library only.

  sketch_reference.py write CASES EXPECTED   writes the expected sketches
  sketch_reference.py check CASES EXPECTED   fails when they differ
"""
import decimal
import hashlib
import json
import sys

LENSES = {
    "topology": {},
    "typed-indicators": {"nbi": ["indicator_type"], "hbi": ["hash_type"]},
    "tradecraft": {"nbi": ["indicator_type"], "hbi": ["hash_type"], "technique": ["external_id"]},
}


def number_text(v):
    v = float(v)
    if v != v:
        return "NaN"
    if v in (float("inf"), float("-inf")):
        return "+Inf" if v > 0 else "-Inf"
    if v == 0:
        return "-0" if str(v).startswith("-") else "0"
    d = decimal.Decimal(repr(v))
    sign, digits, exp = d.as_tuple()
    # Strip trailing zeros of the shortest digits.
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    e10 = len(digits) - 1 + exp
    s = "-" if sign else ""
    if e10 < -4 or e10 >= 6:
        mant = str(digits[0]) + ("." + "".join(map(str, digits[1:])) if len(digits) > 1 else "")
        return "%s%se%s%02d" % (s, mant, "-" if e10 < 0 else "+", abs(e10))
    return s + format(decimal.Decimal((0, tuple(digits), exp)), "f")


def text(v):
    if v is None:
        return "<nil>"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return number_text(v)
    if isinstance(v, str):
        return v
    if isinstance(v, list):
        return "[" + " ".join(text(x) for x in v) + "]"
    if isinstance(v, dict):
        return "map[" + " ".join(k + ":" + text(v[k]) for k in sorted(v, key=lambda s: s.encode())) + "]"
    raise TypeError(v)


def h16(s):
    return hashlib.sha256(s.encode()).hexdigest()[:16]


def bsort(items):
    return sorted(items, key=lambda s: s.encode())


def first_text(keys, t, props):
    ks = keys.get(t) or []
    pairs = [k + "=" + text(props[k]) for k in ks if props.get(k) is not None]
    return t if not pairs else t + "(" + ",".join(bsort(pairs)) + ")"


def sketch(nodes, edges, lens, keys, config_hash=""):
    adj = {}
    for e in edges:
        adj.setdefault(e["from"], []).append(("\u2192" + e["type"], e["to"]))
        adj.setdefault(e["to"], []).append(("\u2190" + e["type"], e["from"]))
    first, cur, counts, decode = {}, {}, {}, {}
    for n in nodes:
        t = first_text(keys, n["type"], n.get("props") or {})
        lab = h16(t)
        first[n["id"]], cur[n["id"]] = t, lab
        counts[lab] = counts.get(lab, 0) + 1
        decode[lab] = t
    for r in (1, 2, 3):
        nxt = {}
        for n in nodes:
            a = adj.get(n["id"], [])
            hf = bsort(d + ":" + cur.get(m, "") for d, m in a)
            rf = bsort(d + " " + first.get(m, "") for d, m in a)
            lab = h16(cur[n["id"]] + "|" + ";".join(hf))
            counts[lab] = counts.get(lab, 0) + 1
            decode.setdefault(lab, "%s[%s]@%d" % (first[n["id"]], ", ".join(rf), r))
            nxt[n["id"]] = lab
        cur = nxt
    canon = "".join("%s=%d\n" % (k, counts[k]) for k in bsort(counts))
    full = hashlib.sha256(canon.encode()).hexdigest()
    out = {"lens": lens, "hash": full, "gsig": "gsig1:%s:3:%s" % (lens, full[:16]), "multiset": counts,
           "decode": decode}
    if config_hash:
        out["config_hash"] = config_hash
    return out


def go_json_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch in "<>&" or c < 0x20 or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def config_hash(cfg):
    np = (cfg or {}).get("node_properties") or {}
    parts = []
    for t in bsort(np):
        ks = np[t] or []
        val = "null" if not ks else "[" + ",".join(go_json_string(k) for k in bsort(ks)) + "]"
        parts.append(go_json_string(t) + ":" + val)
    return hashlib.sha256(("{" + ",".join(parts) + "}").encode()).hexdigest()[:16]


def expected(cases):
    out = {"sketches": {}, "config_hashes": {}, "value_texts": {}}
    for c in cases["graphs"]:
        b = {}
        for lens, keys in LENSES.items():
            b[lens] = sketch(c["nodes"], c["edges"], lens, keys)
        if "custom" in c:
            h = config_hash(c["custom"])
            b["custom"] = sketch(c["nodes"], c["edges"], "custom", (c["custom"] or {}).get("node_properties") or {}, h)
        out["sketches"][c["name"]] = b
    for name, cfg in cases["configs"].items():
        out["config_hashes"][name] = config_hash(cfg)
    for i, v in enumerate(cases["values"]):
        out["value_texts"][str(i)] = text(v)
    return out


def main():
    mode, cases_path, expected_path = sys.argv[1:4]
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    got = expected(cases)
    if mode == "write":
        with open(expected_path, "w", encoding="utf-8") as f:
            json.dump(got, f, indent=1, sort_keys=True, ensure_ascii=False)
            f.write("\n")
        return 0
    with open(expected_path, encoding="utf-8") as f:
        want = json.load(f)
    if got != want:
        for section in got:
            for k in got[section]:
                if got[section][k] != want.get(section, {}).get(k):
                    print("differs: %s %s" % (section, k))
        return 1
    print("sketch reference: %d graphs, %d configs, %d values agree" %
          (len(got["sketches"]), len(got["config_hashes"]), len(got["value_texts"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
