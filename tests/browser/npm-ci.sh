#!/usr/bin/env bash
# Installs puppeteer-core for the Firefox tests into DIR/node_modules, exactly
# as tests/browser/package-lock.json pins it (npm ci), and again only when the
# lock changes. npm takes what its cache holds before asking the registry.
# Usage: npm-ci.sh SOURCE_DIR DIR    Exit 77 without npm.
set -eu
source=$1 dir=$2
command -v npm >/dev/null || { echo "SKIP: npm is needed (package npm, or a nodejs that bundles it)"; exit 77; }
mkdir -p "$dir"
if [ -d "$dir/node_modules/puppeteer-core" ] && cmp -s "$source/package-lock.json" "$dir/installed-lock.json"; then
    echo "puppeteer-core is installed from this lock already"
    exit 0
fi
cp "$source/package.json" "$source/package-lock.json" "$dir/"
rm -f "$dir/installed-lock.json"
(cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts)
cp "$source/package-lock.json" "$dir/installed-lock.json"
