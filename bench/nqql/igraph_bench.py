#!/usr/bin/env python3
"""The in-memory side of the traversal benchmark: the graph that
nqql_traverse_bench generated (the edge file that cases.txt names) loaded into python3-igraph, and the
same cases (cases.txt): the nodes within 2 and 3 edges of each seed with the
edges among them, and one shortest path per pair, direction ignored; a chain
of three outgoing steps from each seed (hop3: the last step's far ends and
edges); and the
count of the nodes within 2 and 3 edges alone (expand2-count, expand3-count).

Prints one JSON object per case: {"name": "igraph/<case>", "ms": median
milliseconds per walk over the repetitions, "nodes" and "edges": mean nodes
and edges per walk},
and the load time of the graph."""
import json
import os
import statistics
import sys
import time

import igraph


def load(graph_dir):
    seeds, pairs, edge_file = [], [], None
    with open(os.path.join(graph_dir, "cases.txt")) as f:
        for line in f:
            kind, *ids = line.split()
            if kind == "edges":
                edge_file = ids[0]
            elif kind == "seed":
                seeds.append(int(ids[0]))
            else:
                pairs.append((int(ids[0]), int(ids[1])))
    with open(os.path.join(graph_dir, edge_file)) as f:
        n = int(f.readline())
        edges = [tuple(map(int, line.split())) for line in f]
    return n, edges, seeds, pairs


def expand(g, seed, depth):
    sub = g.induced_subgraph(g.neighborhood(seed, order=depth, mode="all"))
    return sub.vcount(), sub.ecount()


def count(g, seed, depth):
    return len(g.neighborhood(seed, order=depth, mode="all")), 0


def hop(g, seed, steps):
    """A chain of outgoing steps: the far ends of the last step and its edges."""
    frontier, edges = {seed}, 0
    for _ in range(steps):
        edges = sum(g.outdegree(list(frontier))) if frontier else 0
        frontier = {w for v in frontier for w in g.successors(v)}
    return len(frontier), edges


def path(g, a, b):
    epath = g.get_shortest_paths(a, to=b, mode="all", output="epath")[0]
    return len(epath) + 1, len(epath)


def measure(fn, cases, repetitions, min_seconds=0.5):
    """Median over repetitions of the mean time per call (ms); each
    repetition cycles through the cases for at least min_seconds."""
    medians, nodes = [], 0
    for _ in range(repetitions):
        calls, start = 0, time.perf_counter()
        while True:
            nodes_here, _ = fn(*cases[calls % len(cases)])
            nodes += nodes_here
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds and calls >= len(cases):
                break
        medians.append(elapsed * 1000 / calls)
    return statistics.median(medians), nodes


def main():
    graph_dir = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    n, edges, seeds, pairs = load(graph_dir)
    start = time.perf_counter()
    g = igraph.Graph(n=n, edges=edges, directed=True)
    print(json.dumps({"name": "igraph/load", "ms": (time.perf_counter() - start) * 1000}))
    for name, fn, cases in (
        ("expand2", lambda s: expand(g, s, 2), [(s,) for s in seeds]),
        ("expand3", lambda s: expand(g, s, 3), [(s,) for s in seeds]),
        ("path", lambda a, b: path(g, a, b), pairs),
        ("hop3", lambda s: hop(g, s, 3), [(s,) for s in seeds]),
        ("expand2-count", lambda s: count(g, s, 2), [(s,) for s in seeds]),
        ("expand3-count", lambda s: count(g, s, 3), [(s,) for s in seeds]),
    ):
        ms, _ = measure(fn, cases, repetitions)
        sizes = [fn(*c) for c in cases]
        print(json.dumps({"name": f"igraph/{name}", "ms": ms, "nodes": sum(s[0] for s in sizes) / len(cases),
                          "edges": sum(s[1] for s in sizes) / len(cases)}))


if __name__ == "__main__":
    main()
