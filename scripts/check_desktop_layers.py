#!/usr/bin/env python3
"""Checks the desktop back-end's wings: no include loop among desktop/'s modules, and no include
running from a wing to one above it. The wings, lowest first, are the folders of WINGS; the
window shell (desktop/shell/) and the test helpers (desktop/testing/) stand above them all, and
tests may include any wing. Prints each offence and exits 1; prints nothing and exits 0 when the
layout holds. Usage: scripts/check_desktop_layers.py [repository root]"""
import os
import re
import sys

WINGS = ["host", "user_files", "contract", "models", "worker", "backend", "testing", "shell"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"(desktop/[^"]+)"', re.M)


def wing_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[1] in WINGS else None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    os.chdir(root)
    graph = {}
    problems = []
    for folder, _, files in os.walk("desktop"):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name).replace(os.sep, "/")
            with open(path, encoding="utf-8") as fh:
                graph[path] = INCLUDE.findall(fh.read())
    for path, includes in sorted(graph.items()):
        own = wing_of(path)
        if own is None:
            if path.count("/") == 1:
                problems.append(f"{path}: a back-end file outside the wings")
            continue
        for inc in includes:
            if inc not in graph:
                if inc.endswith(".h"):
                    problems.append(f"{path}: includes {inc}, which does not exist")
                continue
            if path.endswith("_test.cpp"):
                continue
            other = wing_of(inc)
            if other is not None and WINGS.index(other) > WINGS.index(own):
                problems.append(f"{path}: includes {inc} from the wing above it ({other})")
    # Include loops between modules: a header and its source file are one module ("foo.h" and
    # "foo.cpp"), so page_protocol.cpp -> page_commands.h -> page_protocol.h is a loop. Tests and the
    # files they alone use are left out.
    module = lambda path: path.rsplit(".", 1)[0]
    edges = {}
    for path, includes in graph.items():
        if path.endswith("_test.cpp"):
            continue
        deps = edges.setdefault(module(path), set())
        for inc in includes:
            if inc in graph and module(inc) != module(path):
                deps.add(module(inc))
    state = {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(edges.get(node, ())):
            if state.get(dep) == "open":
                problems.append("include loop: " + " -> ".join(stack[stack.index(dep):] + [dep]))
            elif dep not in state:
                visit(dep, stack)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [])
    for p in problems:
        print(p)
    return 1 if problems else 0


sys.exit(main())
