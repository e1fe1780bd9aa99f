#!/usr/bin/env bash
# What the Debian packages are made of, checked in the source tree:
#   version:  CMakeLists.txt's project version is debian/changelog's, the
#             newest release of the AppStream metainfo and CHANGELOG.md's
#             newest entry; each release's build version from
#             debian/releases sorts between the releases and below the next
#             version;
#   units:    the user units pass systemd-analyze verify (with the command
#             pointed at this build's cardread and the man page rendered),
#             the socket listens on loopback only, the service is started by
#             it and speaks sd_notify;
#   manpages: each page renders from its scdoc source without a warning
#             and without markup left as text, names the admin directory, and cardread(1) documents every
#             option cardread's usage lists.
# Usage: packaging-test.sh MODE SOURCE_DIR BIN_DIR
set -u
mode=$1 source=$2 bin=$3

fail() { echo "FAIL: $*"; exit 1; }
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pages rendered into $work/man/man1.
render() {
    local page
    mkdir -p "$work/man/man1"
    for page in "$source"/docs/man/*.scd; do
        scdoc <"$page" >"$work/man/man1/$(basename "$page" .scd)" || fail "scdoc rejects $(basename "$page")"
    done
}

case $mode in
version)
    version=$(sed -n 's/^project(cardreader VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
    [ -n "$version" ] || fail "no project version in CMakeLists.txt"
    # The first line: "cardreader (1.1.0) unstable; urgency=medium".
    packaged=$(sed -n '1s/^cardreader (\([^)]*\)).*/\1/p' "$source/debian/changelog")
    [ "${packaged%%-*}" = "$version" ] || fail "debian/changelog has ${packaged:-no version}, CMakeLists.txt $version"
    metainfo=$(grep -o '<release version="[^"]*"' "$source/desktop/io.github.cardreader.CardReader.metainfo.xml" | head -n 1)
    [ "$metainfo" = "<release version=\"$version\"" ] || fail "the metainfo's newest release is ${metainfo:-none}, not $version"
    # Work not yet released gathers under "## Unreleased" above it.
    entry=$(grep '^## ' "$source/CHANGELOG.md" | grep -vx '## Unreleased' | head -n 1)
    [[ $entry == "## $version "* || $entry == "## $version" ]] || fail "CHANGELOG.md's newest release is '$entry', not $version"
    # Each release's build: VERSION~debNu1 from debian/releases, newest
    # release last. Each sorts above the release before it (a release
    # upgrade takes the new build) and below VERSION itself and the next
    # version (a later release of ours wins on every release).
    releases=$(grep -v '^#' "$source/debian/releases" | grep .)
    [ -n "$releases" ] || fail "debian/releases names no release"
    previous= builds=()
    while read -r codename number rest; do
        [[ $codename =~ ^[a-z]+$ && $number =~ ^[0-9]+$ && -z $rest ]] || fail "debian/releases: bad line '$codename $number $rest'"
        built="$version~deb${number}u1"
        dpkg --validate-version "$built" || fail "$codename's version $built is not a valid Debian version"
        dpkg --compare-versions "$built" lt "$version" || fail "$built does not sort below $version"
        dpkg --compare-versions "$built" lt "$version.1" || fail "$built does not sort below $version.1"
        if [ -n "$previous" ]; then
            dpkg --compare-versions "$built" gt "$previous" || fail "$codename's $built does not sort above $previous"
        fi
        previous=$built
        builds+=("$codename $built")
    done <<<"$releases"
    # scripts/deb builds exactly these.
    for entry in "${builds[@]}"; do
        codename=${entry% *} built=${entry#* }
        made=$(bash -c 'source "$1"; release_version "$2" "$3"' - <(sed -n '/^release_version() {/,/^}/p' "$source/scripts/deb") "$source" "$codename")
        [ "$made" = "$built" ] || fail "scripts/deb builds ${made:-nothing} for $codename, not $built"
    done
    echo "PASS: version $version in CMakeLists.txt, debian/changelog, the metainfo and CHANGELOG.md; built as ${builds[*]}"
    ;;

units)
    need systemd-analyze scdoc
    units=$source/desktop/systemd
    exec_line=$(sed -n 's/^ExecStart=//p' "$units/cardread.service")
    [ "$exec_line" = "/usr/bin/cardread --serve" ] || fail "ExecStart=$exec_line"
    grep -qx 'Type=notify' "$units/cardread.service" || fail "the service is not Type=notify"
    grep -qx 'NoNewPrivileges=yes' "$units/cardread.service" || fail "the service lacks NoNewPrivileges=yes"
    grep -qx 'PrivateTmp=yes' "$units/cardread.service" || fail "the service lacks PrivateTmp=yes"
    # Only the socket starts the service.
    ! grep -q '^\[Install\]' "$units/cardread.service" || fail "the service has an [Install] section"
    grep -qx 'WantedBy=sockets.target' "$units/cardread.socket" || fail "the socket is not wanted by sockets.target"
    listen=$(sed -n 's/^Listen[A-Za-z]*=//p' "$units/cardread.socket")
    [ "$listen" = 127.0.0.1:8765 ] || fail "the socket listens on: $listen"
    render
    mkdir -p "$work/units" "$work/runtime"
    chmod 700 "$work/runtime"
    cp "$units/cardread.socket" "$work/units/"
    sed "s|^ExecStart=/usr/bin/cardread|ExecStart=$bin/cardread|" "$units/cardread.service" >"$work/units/cardread.service"
    # verify only warns about an unknown or bad setting; any output fails.
    output=$(cd "$work/units" && env XDG_RUNTIME_DIR="$work/runtime" MANPATH="$work/man" \
        systemd-analyze verify --user ./cardread.socket ./cardread.service 2>&1)
    status=$?
    [ $status -eq 0 ] && [ -z "$output" ] || fail "systemd-analyze verify (status $status): $output"
    # The check itself must catch a bad setting.
    sed -i 's/^PrivateTmp=yes/PrivateTmp=perhaps/' "$work/units/cardread.service"
    output=$(cd "$work/units" && env XDG_RUNTIME_DIR="$work/runtime" MANPATH="$work/man" \
        systemd-analyze verify --user ./cardread.socket ./cardread.service 2>&1)
    [ -n "$output" ] || fail "systemd-analyze verify took PrivateTmp=perhaps silently"
    echo "PASS: the user units verify; loopback only, started by the socket"
    ;;

manpages)
    need scdoc man
    render
    for page in "$work"/man/man1/*; do
        name=$(basename "$page")
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$work/$name.txt")
        [ -z "$warnings" ] || fail "$name: $warnings"
        [ -s "$work/$name.txt" ] || fail "$name renders empty"
        # scdoc leaves emphasis it cannot open (_N_ after a "+") as text.
        left=$(grep -nE '(^|[^[:alnum:]_])(_[[:alnum:]]+_|\*[[:alnum:]]+\*)([^[:alnum:]_]|$)' "$work/$name.txt")
        [ -z "$left" ] || fail "$name shows its markup as text: $left"
        # A table is laid out only when the page asks for tbl in its first line.
        if grep -q '^\.TS' "$page" && [ "$(head -c 5 "$page")" != "'\\\" t" ]; then
            fail "$name has a table but no tbl request in its first line"
        fi
    done
    for name in cardreader.1 cardread.1; do
        grep -q '/usr/local/lib/cardreader' "$work/$name.txt" || fail "$name does not name the admin directory"
        grep -q 'cardreader/$' "$work/$name.txt" || grep -q 'local/share/cardreader' "$work/$name.txt" ||
            fail "$name does not say where the photos are"
    done
    grep -q '/etc/cardreader/serve.conf' "$work/cardread.1.txt" || fail "cardread.1 does not document serve.conf"
    # Every option cardread itself lists.
    options=$("$bin/cardread" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$options" ] || fail "cardread --help lists no option"
    for option in $options; do
        grep -qF -- "$option" "$work/cardread.1.txt" || fail "cardread.1 does not document $option"
    done
    echo "PASS: the man pages render cleanly and document $(echo $options | wc -w) options"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
