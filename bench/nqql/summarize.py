#!/usr/bin/env python3
"""Prints the traversal benchmark as a table: per backend and case the median
time per walk through the executor, through hand-written recursive SQL and in
igraph (memory), with executor/SQL (target: at most 2) and executor/igraph.
Inputs: Google Benchmark JSON with repetitions, igraph_bench.py's lines, and
optionally the JSON of a baseline build run over the same graph: the table
then adds the baseline's executor and SQL times and executor after/before.
When the run had a writer (NQ_BENCH_WRITE_MS), a second table sets the
expansions' times under the writer beside those without it, with the index's
hits and fallbacks per walk, the index builds and the rows written. A third
table sets the walks with the index beside their limit (igraph's walk plus the
raw fetch of the answer's rows by id) and the count-only walks beside igraph's
count."""
import json
import sys

TARGET = 2.0
COUNTERS = {}  # run name: the writer runs' counters (median)
CASES = ["expand2", "expand3", "path", "hop3"]
BACKENDS = ["sqlite", "postgres"]


def fmt_ms(ms):
    return f"{ms:.2f} ms" if ms < 100 else f"{ms:.0f} ms"


def load(bench_path):
    with open(bench_path) as f:
        doc = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}
    median, cv, nodes = {}, {}, {}
    for b in doc["benchmarks"]:
        run = "/".join(b.get("run_name", b["name"]).split("/")[:3])
        agg = b.get("aggregate_name")
        if agg == "median" or (agg is None and run not in median):
            median[run] = b["real_time"] * scale[b["time_unit"]]
            nodes[run] = b.get("nodes", 0)
            COUNTERS[run] = {k: b[k] for k in ("hits", "fallbacks", "builds", "writes") if k in b}
        elif agg == "cv":
            cv[run] = b["real_time"]
    return median, cv, nodes


def main(bench_path, igraph_path, baseline_path=None):
    median, cv, nodes = load(bench_path)
    before, before_cv = ({}, {}) if baseline_path is None else load(baseline_path)[:2]
    igraph = {}
    with open(igraph_path) as f:
        for line in f:
            r = json.loads(line)
            igraph[r["name"].split("/")[1]] = r["ms"]

    def cell(run, times=median, spreads=cv):
        if run not in times:
            return "-"
        spread = f" ±{spreads[run] * 100:.0f}%" if run in spreads else ""
        return fmt_ms(times[run]) + spread

    head = ("backend", "case", "nodes", "executor", "with index", "SQL", "igraph", "exec/SQL", "index/SQL",
            "index/igraph")
    if before:
        head += ("executor before", "index before", "SQL before", "exec after/before", "index after/before")
    rows = [head + ("",)]
    for be in BACKENDS:
        for case in CASES:
            e, s, x = f"{be}/{case}/nqql", f"{be}/{case}/sql", f"{be}/{case}/index"
            if e not in median:
                continue
            ratio = median[e] / median[s] if s in median else None
            ig = igraph.get(case)
            row = (be, case, f"{nodes[e]:.0f}", cell(e), cell(x), cell(s), fmt_ms(ig) if ig else "-",
                   f"{ratio:.2f}" if ratio is not None else "-",
                   f"{median[x] / median[s]:.2f}" if x in median and s in median else "-",
                   f"{median[x] / ig:.0f}" if ig and x in median else "-")
            if before:
                row += (cell(e, before, before_cv), cell(x, before, before_cv), cell(s, before, before_cv),
                        f"{median[e] / before[e]:.2f}" if e in before else "-",
                        f"{median[x] / before[x]:.2f}" if x in before and x in median else "-")
            rows.append(row + ("" if ratio is None or ratio <= TARGET else "over target",))
    if "load" in igraph:
        print(f"igraph: graph loaded into memory in {igraph['load'] / 1000:.1f} s")
    table(rows)
    limit_table(median, cv, igraph, cell)
    writer_table(median, cv, cell)


def limit_table(median, cv, igraph, cell):
    """The limit of an answer with rows: igraph's walk plus the raw fetch by
    id of the answer's node and edge rows (one prepared statement per table);
    and the count of the expansion through the index against igraph's count."""
    rows = [("backend", "case", "with index", "igraph", "raw fetch", "limit", "index/limit", "count", "igraph count",
             "count/igraph")]
    for be in BACKENDS:
        for case in CASES:
            x, f, c = f"{be}/{case}/index", f"{be}/{case}/fetch", f"{be}/{case}/count"
            ig, ic = igraph.get(case), igraph.get(case + "-count")
            if x not in median or f not in median or ig is None:
                continue
            limit = ig + median[f]
            rows.append((be, case, cell(x), fmt_ms(ig), cell(f), fmt_ms(limit), f"{median[x] / limit:.2f}",
                         cell(c) if c in median else "-", fmt_ms(ic) if ic else "-",
                         f"{median[c] / ic:.1f}" if c in median and ic else "-"))
    if len(rows) > 1:
        print()
        print("against the limit (igraph's walk + the raw fetch of the answer's rows by id):")
        table(rows)


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def writer_table(median, cv, cell):
    rows = [("backend", "case", "executor", "executor, writer", "with index", "index, writer", "index hits/walk",
             "fallbacks/walk", "index builds", "rows written")]
    for be in BACKENDS:
        for case in CASES:
            w = f"{be}/{case}/index-writer"
            if w not in median:
                continue
            c = COUNTERS.get(w, {})
            rows.append((be, case, cell(f"{be}/{case}/nqql"), cell(f"{be}/{case}/nqql-writer"),
                         cell(f"{be}/{case}/index"), cell(w), f"{c.get('hits', 0):.2f}", f"{c.get('fallbacks', 0):.2f}",
                         f"{c.get('builds', 0):.0f}", f"{c.get('writes', 0):.0f}"))
    if len(rows) > 1:
        print()
        print("under a writer (a node and an edge every NQ_BENCH_WRITE_MS ms):")
        table(rows)


if __name__ == "__main__":
    main(*sys.argv[1:4])
