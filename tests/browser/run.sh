#!/usr/bin/env bash
# Runs browser_test.py under the first python3 on PATH that has Selenium
# (CARDREADER_PYTHON names another); 77 when there is none.
python=${CARDREADER_PYTHON:-}
if [ -z "$python" ]; then
    for candidate in $(type -ap python3); do
        if "$candidate" -c 'import selenium' 2>/dev/null; then
            python=$candidate
            break
        fi
    done
fi
if [ -z "$python" ]; then
    echo "SKIP: no python3 on PATH has Selenium (package python3-selenium)"
    exit 77
fi
exec "$python" "$(dirname "$0")/browser_test.py" "$@"
