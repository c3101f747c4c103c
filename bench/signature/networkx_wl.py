#!/usr/bin/env python3
"""Weisfeiler-Lehman hashing of a graph file by networkx, timed.

  networkx_wl.py GRAPH.json REPEATS   prints the median seconds of one hash

The graph file holds "nodes" [[id, label], ...] and "edges" [[from, to, type],
...]; the hash runs over a directed graph with the label as node attribute and
the type as edge attribute, 3 iterations. Loading is not timed.
"""
import json
import statistics
import sys
import time

import networkx as nx


def main():
    path, repeats = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8") as f:
        g = json.load(f)
    G = nx.DiGraph()
    for nid, label in g["nodes"]:
        G.add_node(nid, label=label)
    for a, b, t in g["edges"]:
        G.add_edge(a, b, type=t)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        nx.weisfeiler_lehman_graph_hash(G, node_attr="label", edge_attr="type", iterations=3)
        times.append(time.perf_counter() - t0)
    print(statistics.median(times))


if __name__ == "__main__":
    main()
