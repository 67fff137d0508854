#!/usr/bin/env python3
"""Checks that the modules under src/ depend on each other in one direction only.

Three rules, from the tables below:

* includes: a file under src/<module>/ may include headers of its own module, of modules in
  lower layers, and of the modules of its own layer that SAME_LAYER lets it use; nothing else.
  A module folder that the table does not know fails too, so that every new module is placed.
* folders: a folder inside a module that INNER lists includes, of its own module, only the
  headers INNER gives it (so the relay stays apart from the bridge's WebSocket side).
* links: the CMake link graph of the module libraries (written at configure time by
  tools/layers/CMakeLists.txt) has no loop, and no library links one of a module above its own.

With --page <web/src>, the page's folders are checked as well against their own table
(page.py): no import runs upward, no loop between folders or between files.

Usage: check.py --src <src folder> [--links <links file>] [--page <web/src folder>]
Prints every violation and exits 1 when there is one; prints a one-line summary and exits 0
otherwise.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page  # noqa: E402  (the page's table, beside this file)

# Lowest first. A module's folder is src/<module>/.
LAYERS = [
    ["common"],
    ["paths", "sys"],
    ["host_environment"],
    ["local_environment", "storage", "lifecycle", "project_paths", "agent_workspace"],
    ["node_runtime", "mcp", "mcp_remote", "browser", "skills", "capture", "updates"],
    ["bridge", "desktop", "context"],
    ["app"],
]

# Uses allowed inside one layer: (user, used).
SAME_LAYER = {
    ("project_paths", "lifecycle"),
    ("agent_workspace", "lifecycle"),
    ("agent_workspace", "project_paths"),
    ("desktop", "context"),
    ("mcp_remote", "mcp"),
    ("browser", "mcp"),
}

# Folders inside a module that keep to a part of it: a file under the folder may include, of
# its own module, only the headers whose path (as included) starts with one of those listed.
INNER = {
    # The model-API relay: its own parts (its fixed rules in relay/relay.hpp among them) and the
    # Beast types it shares with the server; nothing of the WebSocket side, the method table or
    # the server.
    "bridge/relay": ("bridge/relay/", "bridge/detail/beast_types.hpp"),
}

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".ipp")
# The host's own headers are included with quotes; <...> names a library or the C library
# (<sys/stat.h> is not src/sys/).
INCLUDE = re.compile(r'^\s*#\s*include\s*"(([A-Za-z0-9_]+)/[^"]*)"')

LAYER_OF = {module: index for index, layer in enumerate(LAYERS) for module in layer}


def may_use(user, used):
    if user == used:
        return True
    if LAYER_OF[used] < LAYER_OF[user]:
        return True
    return LAYER_OF[used] == LAYER_OF[user] and (user, used) in SAME_LAYER


def inner_rule(relative):
    """The folder of INNER that holds `relative` (a path under src/) and what it may include."""
    for folder, allowed in INNER.items():
        if relative.startswith(folder + "/"):
            return folder, allowed
    return None, ()


def check_includes(src):
    problems = []
    files = 0
    modules = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    for module in modules:
        if module not in LAYER_OF:
            problems.append(f"src/{module}/: a module the layer table does not place")
            continue
        for folder, _, names in os.walk(os.path.join(src, module)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                shown = os.path.relpath(path, os.path.dirname(src))
                inner, allowed = inner_rule(os.path.relpath(path, src).replace(os.sep, "/"))
                files += 1
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if match is None:
                            continue
                        included, used = match.group(1), match.group(2)
                        if not os.path.isdir(os.path.join(src, used)):
                            continue  # an include path beside src/, not a module
                        if used not in LAYER_OF:
                            continue  # reported once for its folder above
                        if not may_use(module, used):
                            problems.append(
                                f"{shown}:{number}: {module} (layer {LAYER_OF[module]}) includes "
                                f"{used} (layer {LAYER_OF[used]}): {line.strip()}")
                        elif inner and used == module and not included.startswith(allowed):
                            problems.append(
                                f"{shown}:{number}: {inner}/ includes {included}, a part of "
                                f"{module} it keeps apart from: {line.strip()}")
    return problems, files


def module_of(source_dir, src):
    relative = os.path.relpath(os.path.realpath(source_dir), os.path.realpath(src))
    if relative.startswith(".."):
        return None
    return relative.split(os.sep)[0]


def read_links(links_file, src):
    """target -> (module or None, [linked targets]) for every library defined under src/."""
    graph = {}
    with open(links_file, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if not line:
                continue
            target, source_dir, deps = (line.split("\t") + ["", ""])[:3]
            module = module_of(source_dir, src)
            if module is None:
                continue
            # Generator expressions ($<TARGET_NAME_IF_EXISTS:...>, $<LINK_ONLY:...>) wrap names.
            graph[target] = (module, re.findall(r"\bqvx_\w+", deps))
    for target, (module, deps) in graph.items():
        graph[target] = (module, [d for d in deps if d in graph])
    return graph


def find_loop(graph):
    """One loop of the graph as a list of targets (first repeated at the end), or None."""
    state = {}
    stack = []

    def visit(target):
        state[target] = "open"
        stack.append(target)
        for dep in graph[target][1]:
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                loop = visit(dep)
                if loop:
                    return loop
        stack.pop()
        state[target] = "done"
        return None

    for target in sorted(graph):
        if target not in state:
            loop = visit(target)
            if loop:
                return loop
    return None


def check_links(links_file, src):
    graph = read_links(links_file, src)
    problems = []
    loop = find_loop(graph)
    if loop:
        problems.append("link loop: " + " -> ".join(loop))
    for target, (module, deps) in sorted(graph.items()):
        if module not in LAYER_OF:
            continue
        for dep in deps:
            used = graph[dep][0]
            if used in LAYER_OF and not may_use(module, used):
                problems.append(f"{target} ({module}) links {dep} ({used}), a module above it")
    return problems, len(graph)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", required=True, help="the src/ folder")
    parser.add_argument("--links", help="the link graph written by tools/layers/CMakeLists.txt")
    parser.add_argument("--page", help="the page's web/src folder")
    args = parser.parse_args(argv)

    problems, files = check_includes(args.src)
    libraries = 0
    if args.links:
        link_problems, libraries = check_links(args.links, args.src)
        problems += link_problems
    page_files = 0
    if args.page:
        page_problems, page_files = page.check_page(args.page)
        problems += page_problems
    for problem in problems:
        print(problem)
    if problems:
        print(f"layers: {len(problems)} violation(s)")
        return 1
    summary = f"layers: {files} files and {libraries} libraries follow the layer table"
    if args.page:
        summary += f"; {page_files} page files follow the page's layer table"
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
