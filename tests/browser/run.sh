#!/usr/bin/env bash
# Runs browser_test.py under the first python3 on PATH that has Selenium, or
# under CARDREADER_PYTHON if that has it; 77 when none has.
for python in ${CARDREADER_PYTHON:-$(type -ap python3)}; do
    if "$python" -c 'import selenium' 2>/dev/null; then
        exec "$python" "$(dirname "$0")/browser_test.py" "$@"
    fi
done
echo "SKIP: no python3 with Selenium (package python3-selenium)"
exit 77
