#!/usr/bin/env python3
"""Keeps the tree's layers in order (docs/architecture.md).

The layers, from the bottom; a folder may include only folders in a lower row, never one in its
own row (other than itself) or above:

    port formats           the port layer; the stored and shared layouts (C library only)
    msgfmt                 the message formatter
    teskuapi               the portable system-call layer
    teskmsg                the message library
    teskicnv               the code-set converter
    include                the public header, teskcli.h
    ccr/base               number and drive helpers, the source name of reports
    ccr/state              the per-process state, the error record, the core switch
    ccr/config             the configuration reader, paths, identity, the configuration file
    ccr/crash              the panic, the exception filter, the core writer
    ccr/report             the catalogue, the report log, the system-error report
    ccr/env                the client, server and YRN environments, product information
    ccr/cset               the code-set conversion set-up
    ccr/pm                 the performance-monitor readers
    ccr/sem                the semaphore primitives
    ccr/exchange           the request exchange
    ccr/conn               registration, probe, attach and connect, requests, the stop signal
    ccr/handshake          the break, post and wait
    server tools           qalrefd; the ccr tool and qalmsgc
    tests bench fuzz examples

Besides the order: server/ and tools/ include nothing under ccr/ (they stand on the public header
and formats/), no file includes a source file (.c, .cc) of another folder, and the layout headers
of formats/ have no namesake elsewhere, so whatever takes a layout takes it from formats/. An
include that more than one file of the tree could answer must name its folder.

With --archive (the static core of the library) the same order is checked on what its objects
call: a call into a higher layer through a declaration of the public header climbs as much as an
include does.

Usage: layers_test.py SOURCE_DIR [--archive libteskcli_core.a --nm nm]
"""

import argparse
import os
import re
import subprocess
import sys

LAYERS = [
    ["port", "formats"],
    ["msgfmt"],
    ["teskuapi"],
    ["teskmsg"],
    ["teskicnv"],
    ["include"],
    ["ccr/base"],
    ["ccr/state"],
    ["ccr/config"],
    ["ccr/crash"],
    ["ccr/report"],
    ["ccr/env"],
    ["ccr/cset"],
    ["ccr/pm"],
    ["ccr/sem"],
    ["ccr/exchange"],
    ["ccr/conn"],
    ["ccr/handshake"],
    ["server", "tools"],
    ["tests", "bench", "fuzz", "examples"],
]

# Folders that stand on the public header and formats/ alone: nothing under ccr/ (and the tools
# not the port either: it is internal to the libraries; the server may use it).
PUBLIC_ONLY = ("server", "tools")

SOURCE_EXT = (".c", ".cc", ".cpp")
CODE_EXT = (".h", ".hh", ".hpp", ".inc") + SOURCE_EXT
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rank_table():
    ranks = {}
    for rank, row in enumerate(LAYERS):
        for folder in row:
            ranks[folder] = rank
    return ranks


RANKS = rank_table()


def folder_of(path):
    """The layer folder that holds path (the longest one that matches), or None."""
    best = None
    for folder in RANKS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def code_files(root):
    """Every code file under root, as paths relative to it; build trees and hidden folders are
    left out."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [
            d
            for d in dirnames
            if not d.startswith(".")
            and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))
        ]
        for name in filenames:
            if name.endswith(CODE_EXT):
                out.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(out)


class Ambiguous(Exception):
    """An include that more than one file of the tree could answer."""


class Resolver:
    """Finds the file an include names: beside the including file, else the one file whose path
    ends with the include (the one in the includer's own top folder when several do)."""

    def __init__(self, files):
        self.files = set(files)
        self.by_base = {}
        for f in files:
            self.by_base.setdefault(os.path.basename(f), []).append(f)

    def resolve(self, includer, name):
        beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
        if beside in self.files:
            return beside
        cands = [
            f
            for f in self.by_base.get(os.path.basename(name), [])
            if f == name or f.endswith("/" + name)
        ]
        if len(cands) > 1:
            top = includer.split("/")[0]
            cands = [f for f in cands if f.split("/")[0] == top] or cands
        if len(cands) > 1:
            raise Ambiguous(cands)
        return cands[0] if cands else None


def include_edges(root, files):
    """(includer, line number, include text, resolved file) for every include of a tree file."""
    resolver = Resolver(files)
    edges = []
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if m:
                    try:
                        target = resolver.resolve(f, m.group(1))
                    except Ambiguous as e:
                        target = e.args[0]
                    edges.append((f, number, m.group(1), target))
    return edges


def check_order(a, b):
    """What is wrong with folder a depending on folder b, or None."""
    if a == b:
        return None
    if RANKS[b] > RANKS[a]:
        return "climbs from %s up to %s" % (a, b)
    if RANKS[b] == RANKS[a]:
        return "crosses between %s and %s in one row" % (a, b)
    return None


def find_circle(graph):
    """A circle of folders in graph ({folder: set of folders}), or None."""
    state = {}

    def visit(node, path):
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        state[node] = 2
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def check_includes(root):
    failures = []
    files = code_files(root)
    for f in files:
        if folder_of(f) is None:
            failures.append("%s: in no layer (add its folder to LAYERS)" % f)

    graph = {}
    for f, number, name, target in include_edges(root, files):
        a = folder_of(f)
        if a is None:
            continue
        where = "%s:%d: #include \"%s\"" % (f, number, name)
        if target is None:
            continue  # a generated or system header: not part of the tree
        if isinstance(target, list):
            failures.append("%s could be any of %s; name its folder" % (where, ", ".join(target)))
            continue
        b = folder_of(target)
        if b is None:
            continue
        problems = []
        why = check_order(a, b)
        if why:
            problems.append(why)
        if a.split("/")[0] in PUBLIC_ONLY and b.startswith("ccr/"):
            problems.append("reaches into the library's internals (%s)" % target)
        if a.split("/")[0] == "tools" and b == "port":
            problems.append("uses the port, which is internal to the libraries (%s)" % target)
        if a != b and target.endswith(SOURCE_EXT):
            problems.append("compiles a source file of %s" % b)
        if a != b:
            graph.setdefault(a, set()).add(b)
        for why in problems:
            failures.append("%s %s" % (where, why))

    circle = find_circle(graph)
    if circle:
        failures.append("circle between folders: " + " -> ".join(circle))

    layouts = {os.path.basename(f) for f in files if f.startswith("formats/include/")}
    for f in files:
        if os.path.basename(f) in layouts and not f.startswith("formats/"):
            failures.append("%s: a layout header outside formats/" % f)
    return failures


def check_symbols(root, archive, nm):
    """The same order on the calls between the objects of the library's static core."""
    folder = {}
    for f in code_files(root):
        if f.startswith("ccr/") and f.endswith(SOURCE_EXT):
            folder[os.path.basename(f) + ".o"] = folder_of(f)
    out = subprocess.run([nm, "-A", archive], capture_output=True, text=True, check=True).stdout
    defined = {}
    used = []
    for line in out.splitlines():
        head, _, rest = line.rpartition(":")
        member = head.rsplit(":", 1)[-1]
        parts = rest.split()
        if len(parts) == 3 and parts[1] in "TDBRVW":
            defined.setdefault(parts[2], member)
        elif len(parts) == 2 and parts[0] == "U":
            used.append((member, parts[1]))
    failures = []
    graph = {}
    for member, sym in used:
        if sym not in defined:
            continue
        a, b = folder.get(member), folder.get(defined[sym])
        if a is None or b is None or a == b:
            continue
        graph.setdefault(a, set()).add(b)
        why = check_order(a, b)
        if why:
            failures.append("%s calls %s (%s): %s" % (member, sym, defined[sym], why))
    circle = find_circle(graph)
    if circle:
        failures.append("circle of calls between folders: " + " -> ".join(circle))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--archive")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()
    failures = check_includes(args.source)
    if args.archive:
        failures += check_symbols(args.source, args.archive, args.nm)
    for f in failures:
        print(f)
    if failures:
        print("%d layer rule(s) broken (tests/layers_test.py)" % len(failures))
        return 1
    print("layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
