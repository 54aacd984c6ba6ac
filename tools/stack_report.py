#!/usr/bin/env python3
"""Deepest stack use of the firmware image, from the compiler's call graphs.

The compiler writes one call graph per object file (-fcallgraph-info=su: a .ci file beside the
.o, with each function's own stack use); the link map tells which definition of each function
made it into the image. The deepest chain is the deepest thread-mode chain plus, for every
pre-emption level that can nest on top of it, an exception frame and the deepest handler of
that level (handlers of one level cannot pre-empt each other).

Exits with 1 when the deepest chain reaches the limit or the graph cannot be followed (a
recursion, an indirect or unknown call, a dynamic stack allocation), with 2 when the inputs
are missing.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

FRAME = 32 + 4      # basic exception frame (8 words) and its alignment word
FP_FRAME = 104 + 4  # frame with floating-point state (26 words)

NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
USE = re.compile(r"\\n(\d+) bytes \(([^)]*)\)")
MAP_SECTION = re.compile(r"^ \.text\.(?:startup\.|unlikely\.|hot\.|exit\.)?(\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))?\s*$")
MAP_PLACE = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)\s*$")


class Failure(Exception):
    pass


def linked_functions(map_path):
    """(function name, object file) of every function section that the link kept."""
    with open(map_path) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("Linker script and memory map"))
    kept = []
    pending = None
    for line in lines[start:]:
        if pending:
            m = MAP_PLACE.match(line)
            if m:
                kept.append((pending, m.group(3)))
            pending = None
            continue
        m = MAP_SECTION.match(line)
        if m:
            if m.group(4):
                kept.append((m.group(1), m.group(4)))
            else:
                pending = m.group(1)
    return kept


def symbol(title):
    """A call graph names weak and file-local functions "file:symbol", the others "symbol"."""
    return title.rsplit(":", 1)[-1]


def read_graph(ci_path):
    """Own stack use (bytes, qualifier) of each function defined in one object, and its calls."""
    usage, calls = {}, {}
    with open(ci_path) as f:
        for line in f:
            m = NODE.match(line)
            if m:
                u = USE.search(m.group(2))
                if u:
                    usage[symbol(m.group(1))] = (int(u.group(1)), u.group(2))
                continue
            m = EDGE.match(line)
            if m:
                calls.setdefault(symbol(m.group(1)), []).append(m.group(2))
    return usage, calls


class Graph:
    """The functions of the image, each known as (object file, symbol)."""

    def __init__(self, kept, build_dir):
        self.usage, self.calls, self.where = {}, {}, {}
        graphs = {}
        for name, obj in kept:
            ci = os.path.join(build_dir, re.sub(r"\.(o|obj)$", "", obj) + ".ci")
            if ci not in graphs:
                if not os.path.exists(ci):
                    raise Failure(f"no call graph for {obj} (looked for {ci})")
                graphs[ci] = read_graph(ci)
            own, out = graphs[ci]
            if name in own:
                self.usage[(obj, name)] = own[name]
                self.calls[(obj, name)] = out.get(name, [])
                self.where.setdefault(name, []).append(obj)
        self.memo = {}

    def resolve(self, title, caller_obj=None):
        """The linked definition a call reaches: a file-local or weak callee of the caller's own
        object if the link kept that one, else the one definition of that symbol in the image."""
        name = symbol(title)
        objs = self.where.get(name, [])
        if caller_obj in objs and (":" in title or len(objs) > 1):
            return (caller_obj, name)
        if len(objs) == 1:
            return (objs[0], name)
        raise Failure(f"no single linked definition of {name}")

    def deepest(self, node, path=()):
        """(bytes, chain) of the deepest call chain that starts at `node`."""
        if node in path:
            raise Failure("recursion: " + " -> ".join(n[1] for n in path + (node,)))
        if node in self.memo:
            return self.memo[node]
        own, qualifier = self.usage[node]
        if qualifier != "static":
            raise Failure(f"{node[1]} allocates stack dynamically ({qualifier})")
        best = (0, [])
        for callee in self.calls[node]:
            if callee.startswith("__indirect_call"):
                raise Failure(f"{node[1]} makes an indirect call")
            try:
                target = self.resolve(callee, node[0])
            except Failure as e:
                raise Failure(f"{e} (called by {node[1]})")
            best = max(best, self.deepest(target, path + (node,)), key=lambda b: b[0])
        self.memo[node] = (own + best[0], [node[1]] + best[1])
        return self.memo[node]

    def deepest_from(self, name):
        return self.deepest(self.resolve(name))


def uses_fpu(elf, objdump):
    """True when the image holds floating-point instructions (exception frames then carry FP state)."""
    try:
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"cannot disassemble {elf}: {e}")
    return re.search(r"^\s+[0-9a-f]+:\s+v[a-z]", out, re.M) is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf", help="the image; its .map lies beside it, the .ci files below that folder")
    parser.add_argument("--thread", action="append", required=True, help="a thread-mode entry point")
    parser.add_argument("--handler", action="append", default=[], metavar="NAME=LEVEL",
                        help="an interrupt handler and its pre-emption level")
    parser.add_argument("--limit", type=int, default=400)
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = parser.parse_args()

    map_path = os.path.splitext(args.elf)[0] + ".map"
    for path in (args.elf, map_path):
        if not os.path.exists(path):
            print(f"stack report: {path} is missing: build the firmware first (make firmware)", file=sys.stderr)
            return 2
    build_dir = os.path.dirname(os.path.abspath(args.elf))
    if not glob.glob(os.path.join(build_dir, "**", "*.ci"), recursive=True):
        print(f"stack report: no call graphs (.ci files) under {build_dir}", file=sys.stderr)
        return 2

    try:
        graph = Graph(linked_functions(map_path), build_dir)
        thread = max((graph.deepest_from(t) for t in args.thread), key=lambda b: b[0])
        frame = FP_FRAME if uses_fpu(args.elf, args.objdump) else FRAME
        levels = {}
        for handler in args.handler:
            name, level = handler.split("=")
            levels.setdefault(int(level), []).append(graph.deepest_from(name))
    except Failure as e:
        print(f"stack report: {e}", file=sys.stderr)
        return 1

    total = thread[0]
    lines = [f"  thread mode: {thread[0]:4d}  {' -> '.join(thread[1])}"]
    # Least urgent level first: each more urgent level can pre-empt the one below it.
    for level in sorted(levels, reverse=True):
        use, chain = max(levels[level], key=lambda b: b[0])
        total += frame + use
        lines.append(f"  + level {level}:   {frame + use:4d}  exception frame {frame} + {' -> '.join(chain)}")
    print(f"stack: deepest chain {total} bytes of the 1024-byte stack (limit {args.limit})")
    print("\n".join(lines))
    if total >= args.limit:
        print(f"stack report: the deepest chain, {total} bytes, is not under the limit of {args.limit}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
