"""The include arrows of the source tree against tests/design/arrows.txt: an
include that takes an arrow the list lacks fails, and so does a listed arrow
that no include takes any more, so the list (and docs/DESIGN.md's diagram,
which it mirrors) cannot drift from the code either way. A header that
includes itself by way of others fails too.

Usage: arrows_test.py SOURCE_DIR [ARROWS_FILE]
       arrows_test.py --self-test
"""

import fnmatch
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def parse_arrows(text):
    dirs, arrows, libraries = [], {}, {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("dirs "):
            dirs = line.split()[1:]
        elif line.startswith("library "):
            name, _, patterns = line[len("library "):].partition(":")
            libraries[name.strip()] = patterns.split()
        elif "->" in line:
            source, _, target = (part.strip() for part in line.partition("->"))
            target, colon, files = target.partition(":")
            arrows[(source, target.strip())] = set(files.split()) if colon else None
        else:
            raise ValueError(f"line {number}: not an arrow, a dirs or a library line: {raw!r}")
    return dirs, arrows, libraries


def target_of(root, dirs, libraries, including, kind, name):
    """(top directory or library, file within it), or None for a header of
    the system or of the including directory itself."""
    if kind == '"':
        here = os.path.normpath(os.path.join(os.path.dirname(including), name))
        if os.path.isfile(os.path.join(root, here)):
            parts = here.split(os.sep)
            return parts[0], os.path.join(*parts[1:]) if len(parts) > 1 else ""
    first, _, rest = name.partition("/")
    if first in dirs or first in ("tests", "bench"):
        return first, rest
    for library, patterns in libraries.items():
        if any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns):
            return library, name
    return None  # the C and C++ libraries, POSIX, a header the build generates


def arrows_taken(root, dirs, libraries, edges=None):
    taken = {}  # (from, to) -> {file in to: [including files]}
    for top in dirs:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(folder, file), root)
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                    text = source.read()
                for kind, name in INCLUDE.findall(text):
                    target = target_of(root, dirs, libraries, path, kind, name)
                    if edges is not None and target is not None and target[0] in dirs:
                        edges.setdefault(path, set()).add(os.path.join(*target))
                    if target is None or target[0] == top:
                        continue
                    taken.setdefault((top, target[0]), {}).setdefault(target[1], []).append(path)
    return taken


def include_cycles(edges):
    """One cycle through each header that includes itself by way of others."""
    cycles, done = [], set()

    def visit(node, path):
        if node in path:
            cycles.append(path[path.index(node):] + [node])
            return
        if node in done:
            return
        for next_node in sorted(edges.get(node, ())):
            visit(next_node, path + [node])
        done.add(node)

    for node in sorted(edges):
        visit(node, [])
    return cycles


def check(root, arrows_file):
    with open(arrows_file, encoding="utf-8") as listed:
        dirs, arrows, libraries = parse_arrows(listed.read())
    edges = {}
    taken = arrows_taken(root, dirs, libraries, edges)
    problems = [f"an include cycle: {' -> '.join(cycle)}" for cycle in include_cycles(edges)]
    for (source, target), files in sorted(taken.items()):
        if (source, target) not in arrows:
            for file, by in sorted(files.items()):
                header = file if target in libraries else f"{target}/{file}"
                problems.append(f"{source} -> {target} is not a listed arrow: {by[0]} includes {header}")
            continue
        allowed = arrows[(source, target)]
        if allowed is None:
            continue
        for file, by in sorted(files.items()):
            if file not in allowed:
                problems.append(f"{source} -> {target} reaches only {' '.join(sorted(allowed))}: "
                                f"{by[0]} includes {target}/{file}")
    for source, target in sorted(arrows):
        if (source, target) not in taken:
            problems.append(f"{source} -> {target} is listed, but nothing in {source}/ includes {target} any more")
    return problems


def self_test():
    """The checker against a small tree: one of each fault it must catch."""
    arrows = ("dirs app reading carddata\n"
              "app -> reading\n"
              "reading -> carddata: Layout.h\n"
              "app -> Qt\n"
              "library Qt: Q*\n")
    trees = {
        "clean": ({"app/main.cpp": '#include <QWidget>\n#include "reading/Read.h"\n#include "Local.h"\n',
                   "app/Local.h": "#include <vector>\n",
                   "reading/Read.h": '#include "../carddata/Layout.h"\n',
                   "carddata/Layout.h": ""}, []),
        "an arrow not listed": ({"app/main.cpp": '#include <QWidget>\n#include "reading/Read.h"\n'
                                                 '  #  include "carddata/Layout.h"\n',
                                 "reading/Read.h": '#include "carddata/Layout.h"\n',
                                 "carddata/Layout.h": ""}, ["app -> carddata is not a listed arrow"]),
        "a file beyond the arrow's": ({"app/main.cpp": '#include <QWidget>\n#include <reading/Read.h>\n',
                                       "reading/Read.h": '#include "carddata/Layout.h"\n#include "carddata/Text.h"\n',
                                       "carddata/Layout.h": "", "carddata/Text.h": ""},
                                      ["reading -> carddata reaches only Layout.h"]),
        "an include cycle": ({"app/main.cpp": '#include <QWidget>\n#include "reading/Read.h"\n',
                              "reading/Read.h": '#include "carddata/Layout.h"\n',
                              "carddata/Layout.h": '#include "Kind.h"\n',
                              "carddata/Kind.h": '#include "carddata/Layout.h"\n'},
                             ["an include cycle: carddata/Layout.h -> carddata/Kind.h -> carddata/Layout.h"]),
        "a listed arrow gone": ({"app/main.cpp": '#include "reading/Read.h"\n',
                                 "reading/Read.h": '#include "carddata/Layout.h"\n',
                                 "carddata/Layout.h": ""}, ["app -> Qt is listed, but nothing"]),
    }
    failed = False
    for name, (files, expected) in trees.items():
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            with open(os.path.join(root, "arrows.txt"), "w", encoding="utf-8") as out:
                out.write(arrows)
            problems = check(root, os.path.join(root, "arrows.txt"))
        found = [e for e in expected if any(p.startswith(e) for p in problems)]
        if found != expected or len(problems) != len(expected):
            failed = True
            print(f"FAIL: {name}: expected {expected}, got {problems}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1]
    arrows_file = argv[2] if len(argv) > 2 else os.path.join(root, "tests", "design", "arrows.txt")
    problems = check(root, arrows_file)
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
