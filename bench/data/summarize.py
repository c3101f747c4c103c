#!/usr/bin/env python3
"""Prints the data-layer benchmark as a compact table: per backend and case
the median wall time through the data layer and through hand-written
statements, and data/raw (target: at most 1.5). Input: Google Benchmark JSON
with repetitions (medians and coefficients of variation)."""
import json
import sys

TARGET = 1.5
CASES = ["create", "bulk_10k", "get", "latest50"]
BACKENDS = ["sqlite_mem", "sqlite_wal", "postgres"]


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def main(path):
    with open(path) as f:
        doc = json.load(f)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    median, cv = {}, {}
    for b in doc["benchmarks"]:
        # "<backend>/<case>/<impl>", less suffixes such as "/iterations:N"
        run = "/".join(b.get("run_name", b["name"]).split("/")[:3])
        agg = b.get("aggregate_name")
        if agg == "median":
            median[run] = b["real_time"] * scale[b["time_unit"]]
        elif agg == "cv":
            cv[run] = b["real_time"]
        elif agg is None and run not in median:  # a run without repetitions
            median[run] = b["real_time"] * scale[b["time_unit"]]

    def cell(run):
        if run not in median:
            return "-"
        spread = f" ±{cv[run] * 100:.0f}%" if run in cv else ""
        return fmt_time(median[run]) + spread

    rows = [("backend", "case", "data layer", "raw", "data/raw", "")]
    for be in BACKENDS:
        for case in CASES:
            d, r = f"{be}/{case}/data", f"{be}/{case}/raw"
            if d not in median or r not in median:
                continue
            ratio = median[d] / median[r]
            rows.append((be, case, cell(d), cell(r), f"{ratio:.2f}x", "" if ratio <= TARGET else "over 1.5x"))
            each = f"{be}/{case}/raw_each"
            if each in median:
                ratio = median[d] / median[each]
                rows.append((be, case + " vs 1-row", cell(d), cell(each), f"{ratio:.2f}x",
                             "" if ratio <= TARGET else "over 1.5x"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(widths[k]) for k, c in enumerate(r)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths).rstrip())
    print()
    print(f"{doc['context'].get('num_cpus', '?')} CPUs, load average "
          f"{doc['context'].get('load_avg', '?')}; medians of repetitions, ± is the coefficient of variation.")
    print("bulk_10k: one transaction of CreateBulk calls (NQ_BENCH_BULK_CHUNK rows each, default 1,000) against "
          "the same multi-row INSERTs (raw); 'vs 1-row': against one prepared single-row INSERT per node.")


if __name__ == "__main__":
    main(sys.argv[1])
