"""The include arrows of the source tree against tests/design/arrows.txt: an
include that takes an arrow the list lacks fails, and so does a listed arrow
that no include takes any more, so the list (and docs/DESIGN.md's diagram,
which it mirrors) cannot drift from the code either way. A header that
includes itself by way of others fails too.

A listed directory may be a directory within another (cli/service): each file
belongs to the longest listed directory that holds it. With a Ninja build
directory, the compiler's own dependency output (ninja -t deps) counts too:
a file that reaches another directory's header only through the headers it
includes takes that arrow as surely as an include of its own would, so a
dependency cannot hide behind another header.

Usage: arrows_test.py SOURCE_DIR [ARROWS_FILE] [--build BUILD_DIR]
       arrows_test.py --self-test
"""

import fnmatch
import os
import re
import subprocess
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


def room_of(path, dirs):
    """The longest listed directory that holds path, or None."""
    for room in sorted(dirs, key=len, reverse=True):
        if path.startswith(room + "/"):
            return room
    return None


def target_of(root, dirs, libraries, including, kind, name):
    """(listed directory or library, file within it), or None for a header of
    the system or of the including directory itself."""
    if kind == '"':
        here = os.path.normpath(os.path.join(os.path.dirname(including), name))
        if os.path.isfile(os.path.join(root, here)):
            room = room_of(here, dirs) or here.split(os.sep)[0]
            return room, here[len(room) + 1:]
    room = room_of(name, dirs)
    if room:
        return room, name[len(room) + 1:]
    first, _, rest = name.partition("/")
    if first in ("tests", "bench"):
        return first, rest
    for library, patterns in libraries.items():
        if any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns):
            return library, name
    return None  # the C and C++ libraries, POSIX, a header the build generates


def arrows_taken(root, dirs, libraries, edges=None):
    taken = {}  # (from, to) -> {file in to: [including files]}
    seen = set()
    for listed in dirs:
        for folder, _, files in os.walk(os.path.join(root, listed)):
            for file in sorted(files):
                path = os.path.relpath(os.path.join(folder, file), root)
                if not file.endswith(SOURCES) or path in seen:
                    continue
                seen.add(path)
                top = room_of(path, dirs)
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


def arrows_through_headers(root, dirs, deps_text, build_dir):
    """The arrows ninja -t deps shows: every header of a listed directory that
    each object's source reached, by its own include or through others'."""
    taken = {}
    source = room = None
    stale = False
    for line in deps_text.splitlines():
        if not line.startswith(" "):
            # The next object's line; one built before the tree changed tells nothing of it now.
            source, stale = None, "(VALID)" not in line
            continue
        path = os.path.relpath(os.path.normpath(os.path.join(build_dir, line.strip())), root)
        if stale or path.startswith(".."):
            continue
        if source is None:
            # The first dependency of an object is its source file.
            source, room = path, room_of(path, dirs)
            if not os.path.isfile(os.path.join(root, path)):
                room = None
            continue
        target = room_of(path, dirs)
        if room is None or target is None or target == room:
            continue
        taken.setdefault((room, target), {}).setdefault(path[len(target) + 1:], []).append(source)
    return taken


def ninja_deps(build_dir):
    """ninja -t deps of the build directory, or None where it is not a Ninja build."""
    if not os.path.isfile(os.path.join(build_dir, "build.ninja")):
        return None
    return subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True, text=True,
                          check=True).stdout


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


def check(root, arrows_file, deps=None):
    """deps: (ninja -t deps output, its build directory), or None."""
    with open(arrows_file, encoding="utf-8") as listed:
        dirs, arrows, libraries = parse_arrows(listed.read())
    edges = {}
    taken = arrows_taken(root, dirs, libraries, edges)
    problems = [f"an include cycle: {' -> '.join(cycle)}" for cycle in include_cycles(edges)]
    hidden = arrows_through_headers(root, dirs, *deps) if deps else {}
    # What the compiler reached beyond the includes written: those files' own arrows.
    for arrow, files in hidden.items():
        for file, by in files.items():
            if file not in taken.get(arrow, {}):
                taken.setdefault(arrow, {})[file] = [f"{by[0]} (through the headers it includes)"]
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
        # A planted dependency: the compiler reached carddata from app through
        # reading's header, though app names only reading.
        "a dependency through another header": (
            {"app/main.cpp": '#include <QWidget>\n#include "reading/Read.h"\n',
             "reading/Read.h": '#include "carddata/Layout.h"\n', "carddata/Layout.h": "",
             "build/app.o.deps": "app/main.cpp.o: #deps 3, deps mtime 1 (VALID)\n"
                                 "    ../app/main.cpp\n    /usr/include/c++/12/vector\n"
                                 "    ../reading/Read.h\n    ../carddata/Layout.h\n"},
            ["app -> carddata is not a listed arrow: app/main.cpp (through the headers it includes)"]),
        # A room within a room: cli/service may not reach up into cli/command.
        "a directory within a directory": (
            {"cli/command/Main.cpp": '#include "cli/service/Http.h"\n',
             "cli/service/Http.h": '#include "cli/command/Options.h"\n', "cli/command/Options.h": ""},
            ["cli/service -> cli/command is not a listed arrow"]),
    }
    failed = False
    for name, (files, expected) in trees.items():
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            listed = arrows
            if any(path.startswith("cli/") for path in files):
                listed = "dirs cli/command cli/service\ncli/command -> cli/service\n"
            with open(os.path.join(root, "arrows.txt"), "w", encoding="utf-8") as out:
                out.write(listed)
            deps_file = os.path.join(root, "build", "app.o.deps")
            deps = None
            if os.path.isfile(deps_file):
                with open(deps_file, encoding="utf-8") as text:
                    deps = (text.read(), os.path.join(root, "build"))
            problems = check(root, os.path.join(root, "arrows.txt"), deps)
        found = [e for e in expected if any(p.startswith(e) for p in problems)]
        if found != expected or len(problems) != len(expected):
            failed = True
            print(f"FAIL: {name}: expected {expected}, got {problems}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    args = argv[1:]
    build_dir = None
    if "--build" in args:
        at = args.index("--build")
        build_dir = args[at + 1]
        del args[at:at + 2]
    root = args[0]
    arrows_file = args[1] if len(args) > 1 else os.path.join(root, "tests", "design", "arrows.txt")
    deps_text = ninja_deps(build_dir) if build_dir else None
    if build_dir and deps_text is None:
        print(f"note: {build_dir} is not a Ninja build: only the includes written are checked")
    problems = check(root, arrows_file, (deps_text, build_dir) if deps_text else None)
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
