"""README.md as a newcomer follows it: every script it calls can be run, every
build-run/bin/… or build/bin/… path it names is a program the build that
makes that directory makes, and the web-page code it shows is the page the
browser tests load.

Usage: readme_test.py SOURCE_DIR BIN_DIR   (BIN_DIR: this build tree's bin/)
"""

import os
import re
import subprocess
import sys
import textwrap

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", flush=True)


def code_blocks(text):
    """The README's indented code blocks, dedented."""
    blocks, current = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith("    ") or (current and not line.strip()):
            current.append(line)
        else:
            if current:
                blocks.append(textwrap.dedent("".join(current)).strip("\n") + "\n")
            current = []
    if current:
        blocks.append(textwrap.dedent("".join(current)).strip("\n") + "\n")
    return blocks


def git_mode(source, path):
    """The mode git records for path, or None outside a git checkout."""
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-s", "--", path],
                                capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None
    return listed[0] if listed else None


def check_scripts(source, readme):
    called = sorted(set(re.findall(r"(?<![\w./-])scripts/([A-Za-z0-9_-]+)\b(?!/)", readme)))
    if "run" not in called or "test" not in called:
        fail(f"the README calls no scripts/run or scripts/test (found {called})")
    for name in called:
        path = os.path.join(source, "scripts", name)
        if not os.path.isfile(path):
            fail(f"the README calls scripts/{name}, which does not exist")
            continue
        if not os.access(path, os.X_OK):
            fail(f"scripts/{name} is not executable here")
        mode = git_mode(source, f"scripts/{name}")
        if mode not in (None, "100755"):
            fail(f"scripts/{name} is committed with mode {mode}, so a fresh clone cannot run it")
    return called


def check_jobs(source):
    """Every script that builds or tests takes its number of jobs from CARDREADER_JOBS."""
    builds = re.compile(r"^\s*[^#\n]*\b(ninja|ctest|make|dpkg-buildpackage|cmake --build)\s", re.M)
    directory = os.path.join(source, "scripts")
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as script:
            # A comment that names the variable does not honour it.
            text = "".join(line for line in script if not line.lstrip().startswith("#"))
        if builds.search(text) and "CARDREADER_JOBS" not in text:
            fail(f"scripts/{name} builds or tests but ignores CARDREADER_JOBS")


def run_targets(source):
    listed = subprocess.run(["bash", os.path.join(source, "scripts", "run"), "--targets"],
                            capture_output=True, text=True)
    if listed.returncode != 0 or not listed.stdout.split():
        fail(f"scripts/run --targets: status {listed.returncode}, {listed.stderr.strip()}")
    return listed.stdout.split()


def check_paths(source, readme, bin_dir):
    # A target's file in bin/: the target's name, or lib<name>.so for a library.
    made_by_run = {f for target in run_targets(source) for f in (target, f"lib{target}.so")}
    paths = sorted(set(re.findall(r"\b(build[\w-]*)/bin/([\w.+-]+)", readme)))
    if not any(directory == "build-run" for directory, _ in paths):
        fail("the README names no build-run/bin/ program, though scripts/run is its first command")
    for directory, name in paths:
        if directory == "build-run" and name not in made_by_run:
            fail(f"the README names build-run/bin/{name}, which scripts/run does not build")
        elif directory not in ("build", "build-run"):
            fail(f"the README names {directory}/bin/{name}; which script builds {directory}/ is not known here")
            continue
        # The same CMake tree makes the same names, here as in build-run/.
        if not os.path.isfile(os.path.join(bin_dir, name)):
            fail(f"the README names {directory}/bin/{name}, which the build does not make")
    return paths


def check_page_code(source, readme):
    with open(os.path.join(source, "docs", "examples", "page.html"), encoding="utf-8") as page:
        page = page.read()
    shown = [block for block in code_blocks(readme) if "cards.read(" in block or "connect(" in block or "fetch(" in block
             or "EventSource(" in block]
    if not shown:
        fail("the README shows no page code (the client's read, fetch or EventSource)")
    for block in shown:
        if block not in page:
            fail(f"the README's page code is not in docs/examples/page.html as it stands:\n{block}")
    return shown


def main():
    source, bin_dir = sys.argv[1:3]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    called = check_scripts(source, readme)
    check_jobs(source)
    paths = check_paths(source, readme, bin_dir)
    shown = check_page_code(source, readme)
    if failures:
        return 1
    print(f"PASS: {len(called)} scripts callable, {len(paths)} program paths built, "
          f"{len(shown)} page code blocks from the page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
