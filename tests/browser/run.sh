#!/usr/bin/env bash
# Runs browser_test.py: for Chromium under the first python3 on PATH that has
# Selenium, or under CARDREADER_PYTHON if that has it (77 when none has); for
# Firefox (--firefox) under any python3.
here=$(dirname "$0")
if [ "${1:-}" = --firefox ]; then
    exec "${CARDREADER_PYTHON:-python3}" "$here/browser_test.py" "$@"
fi
for python in ${CARDREADER_PYTHON:-$(type -ap python3)}; do
    if "$python" -c 'import selenium' 2>/dev/null; then
        exec "$python" "$here/browser_test.py" "$@"
    fi
done
echo "SKIP: no python3 with Selenium (package python3-selenium)"
exit 77
