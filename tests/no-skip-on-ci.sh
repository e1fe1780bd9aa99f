#!/usr/bin/env bash
# Runs a test script, passing on its status; its "skipped" (77) becomes a
# failure when CI is set, so a tool missing on the checking machine can never
# pass for a green run.
"$@"
status=$?
if [ "$status" -eq 77 ] && [ -n "${CI:-}" ] && [ "$CI" != 0 ] && [ "$CI" != false ]; then
    echo "FAIL: the test skipped itself, and CI is set: install what it needs"
    exit 1
fi
exit "$status"
