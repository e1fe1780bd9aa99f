#!/usr/bin/env bash
# The client as page developers take it: `npm pack` makes a package of exactly
# the module, its declarations and package.json, at the tool's version, and
# tsc checks the declarations against a sample of a page's use.
#   package-test.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
client=$source/client
for tool in npm tsc; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is needed (packages npm, node-typescript)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_cache=$work/npm-cache npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false

(cd "$work" && npm pack --silent "$client" >/dev/null)
tarball=$work/cardreader-client-$version.tgz
[ -f "$tarball" ] || { echo "FAIL: npm pack made $(ls "$work"), not cardreader-client-$version.tgz"; exit 1; }
files=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
expected="package/cardreader-client.d.ts package/cardreader-client.js package/package.json "
[ "$files" = "$expected" ] || { echo "FAIL: the package holds $files, not $expected"; exit 1; }

# Installed from the tarball as a page's build would, and imported by name.
mkdir "$work/page"
(cd "$work/page" && npm init -y >/dev/null && npm install --silent --no-save "$tarball" >/dev/null)
(cd "$work/page" && node --input-type=module -e '
import { connect, CardServiceError } from "cardreader-client";
if (typeof connect !== "function" || new CardServiceError(404, 2, "no card").code !== 2) process.exit(1);
')

tsc -p "$client/check/tsconfig.json"
echo "PASS: cardreader-client-$version.tgz holds the module, its declarations and package.json; tsc accepts the sample"
