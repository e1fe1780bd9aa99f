#!/usr/bin/env python3
"""Every test of a build tree has a TIMEOUT of its own, so that no test can
hang a run: a test without one waits as long as ctest's default allows.

    timeouts_test.py CTEST BUILD_DIR
    timeouts_test.py --self-test

The tests are asked of ctest itself (--show-only=json-v1), so the ones that
GoogleTest's discovery adds count as well as those of add_test.
"""

import json
import subprocess
import sys


def without_timeout(listing):
    """The names of the tests in a ctest JSON listing that have no TIMEOUT."""
    missing = []
    for test in listing.get("tests", []):
        names = {p.get("name") for p in test.get("properties", [])}
        if "TIMEOUT" not in names:
            missing.append(test["name"])
    return missing


def listing_of(ctest, build):
    out = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def self_test():
    listing = {"tests": [
        {"name": "Bounded", "properties": [{"name": "LABELS", "value": ["x"]}, {"name": "TIMEOUT", "value": 60}]},
        {"name": "Unbounded", "properties": [{"name": "LABELS", "value": ["x"]}]},
        {"name": "Bare"},
    ]}
    found = without_timeout(listing)
    if found != ["Unbounded", "Bare"]:
        print(f"FAIL: the tests without a timeout are Unbounded and Bare, the check found {found}")
        return 1
    print("the check names each test without a timeout, and only those")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    listing = listing_of(argv[1], argv[2])
    missing = without_timeout(listing)
    for name in missing:
        print(f"{name}: no TIMEOUT (set one in the CMakeLists.txt that adds it)")
    if not listing.get("tests"):
        print("FAIL: ctest listed no test")
        return 1
    print(f"{len(listing['tests']) - len(missing)} of {len(listing['tests'])} tests have a TIMEOUT")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
