"""The page's layers: imports between the folders of web/src run in one direction only.

A folder of web/src is a unit of the table below, and so is a sub-folder the table names
(chat/screen, the chat screen above the features it shows); the files directly in web/src (the
entry, the application and its router) form the unit "app". Five rules:

* an import may reach its own unit, a unit of a lower layer, or a unit of its own layer that
  SAME_LAYER lets it use; a folder the table does not know fails, so every new folder is placed;
* the units do not import each other in a loop;
* the files do not import each other in a loop;
* a component (.vue) reaches the bridge only through feature modules: of bridge/ it imports
  only COMPONENT_BRIDGE, the modules that send no call;
* state kept at module level is the module's own: a module exports no writable ref or reactive
  object (`export const x = ref(...)`); it exports a read-only view (readonly(), computed())
  and the functions that change it.

Imports are read from .ts and .vue files: `import ... from '...'`, `export ... from '...'`,
`import '...'` and `import('...')`, with relative paths and the '@/' alias (web/src). Imports
of packages are not the page's and are skipped.
"""

import os
import re

# Lowest first.
LAYERS = [
    ["shared"],
    ["i18n"],
    ["components"],
    ["host"],
    ["bridge", "service", "storage"],
    ["runtime"],
    ["workspace", "extensions", "settings", "chat"],
    ["relay"],
    ["chat/screen"],
    ["app"],
]

# Uses allowed inside one layer: (user, used).
SAME_LAYER = {
    ("workspace", "chat"),
    ("extensions", "chat"),
    ("extensions", "settings"),
    ("settings", "workspace"),
}

# What a component may import of bridge/: the device test and the local-agent composable.
COMPONENT_BRIDGE = {"bridge/device.ts", "bridge/localAgent.ts"}

# A writable ref or reactive object exported from a module's top level.
WRITABLE_STATE = re.compile(
    r"^export\s+(?:const|let|var)\s+(\w+)\b[^=\n]*=\s*"
    r"(ref|shallowRef|customRef|reactive|shallowReactive)\s*[<(]", re.M)

APP = "app"
SUFFIXES = (".ts", ".vue")
RESOLVE = ("", ".ts", ".vue", "/index.ts", ".d.ts")

STATIC = re.compile(r"""^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom\s*['"]([^'"]+)['"]""", re.M)
BARE = re.compile(r"""^[ \t]*import\s*['"]([^'"]+)['"]""", re.M)
DYNAMIC = re.compile(r"""\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)""")

LAYER_OF = {unit: index for index, layer in enumerate(LAYERS) for unit in layer}


def may_use(user, used):
    if user == used or LAYER_OF[used] < LAYER_OF[user]:
        return True
    return LAYER_OF[used] == LAYER_OF[user] and (user, used) in SAME_LAYER


# Sub-folders that are units of their own rather than parts of their folder's unit.
SUB_UNITS = [unit for unit in LAYER_OF if "/" in unit]


def unit_of(relative):
    for unit in SUB_UNITS:
        if relative.startswith(unit + "/"):
            return unit
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else APP


def resolve(src, importer, spec):
    """The file under src an import names (relative to src), or None for a package or a file
    outside src."""
    if spec.startswith("@/"):
        base = os.path.join(src, spec[2:])
    elif spec.startswith("."):
        base = os.path.normpath(os.path.join(os.path.dirname(importer), spec))
    else:
        return None
    for suffix in RESOLVE:
        candidate = base + suffix
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, src).replace(os.sep, "/")
            return None if relative.startswith("../") else relative
    relative = os.path.relpath(base, src).replace(os.sep, "/")
    return None if relative.startswith("../") else relative  # unresolved: the bundler reports it


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def read_imports(src):
    """[(importer, line, imported)] for every import of a page file, paths relative to src."""
    found = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            importer = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for pattern in (STATIC, BARE, DYNAMIC):
                for match in pattern.finditer(text):
                    imported = resolve(src, path, match.group(1))
                    if imported is not None:
                        found.append((importer, line_of(text, match.start(1)), imported))
    return sorted(found)


def component_bridge_problems(imports):
    """A component that imports a part of bridge/ other than COMPONENT_BRIDGE."""
    return [
        f"web/src/{importer}:{line}: a component imports the bridge's {imported}: "
        "call the bridge through a feature module"
        for importer, line, imported in imports
        if importer.endswith(".vue") and unit_of(imported) == "bridge" and imported not in COMPONENT_BRIDGE
    ]


def writable_state_problems(src):
    """Module-level refs and reactive objects that a .ts module exports writable."""
    problems = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(".ts"):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for match in WRITABLE_STATE.finditer(text):
                problems.append(
                    f"web/src/{relative}:{line_of(text, match.start())}: exports {match.group(1)}, a "
                    f"writable {match.group(2)}: keep it private, export it read-only "
                    "(readonly() or computed()) with the functions that change it")
    return sorted(problems)


def find_loop(graph):
    """One loop of `graph` (node -> set of nodes) as a list, first node repeated at the end."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for next_node in sorted(graph.get(node, ())):
            if state.get(next_node) == "open":
                return stack[stack.index(next_node):] + [next_node]
            if next_node not in state:
                loop = visit(next_node)
                if loop:
                    return loop
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            loop = visit(node)
            if loop:
                return loop
    return None


def check_page(src):
    """(problems, number of files) for the page under `src` (web/src)."""
    problems = []
    folders = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    for folder in folders:
        if folder not in LAYER_OF or folder == APP:
            problems.append(f"web/src/{folder}/: a folder the page's layer table does not place")
    imports = read_imports(src)
    files = set()
    units = {}
    modules = {}
    for importer, line, imported in imports:
        files.add(importer)
        user, used = unit_of(importer), unit_of(imported)
        if user != used:
            units.setdefault(user, set()).add(used)
        if importer != imported:
            modules.setdefault(importer, set()).add(imported)
        if user not in LAYER_OF or used not in LAYER_OF:
            continue  # reported once for its folder above
        if not may_use(user, used):
            problems.append(
                f"web/src/{importer}:{line}: {user} (layer {LAYER_OF[user]}) imports "
                f"{used} (layer {LAYER_OF[used]}): {imported}")
    problems += component_bridge_problems(imports)
    problems += writable_state_problems(src)
    loop = find_loop(units)
    if loop:
        problems.append("page folder loop: " + " -> ".join(loop))
    loop = find_loop(modules)
    if loop:
        problems.append("page import loop: " + " -> ".join(loop))
    for folder, _, names in os.walk(src):
        files.update(os.path.relpath(os.path.join(folder, name), src) for name in names
                     if name.endswith(SUFFIXES))
    return problems, len(files)
