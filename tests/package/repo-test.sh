#!/usr/bin/env bash
# The packages as a desk gets them from the department's repository, run as
# root inside a fresh minimal Debian system by scripts/deb --install-test,
# one step at a time while scripts/deb changes what the repository's URL
# serves between the steps:
#   repo-test.sh STEP DIR
#   install   DIR holds the keyring package: it is installed from its .deb,
#             apt-get update says no warning, cardreader and
#             cardreader-simulator come from the repository and read; the
#             conffiles are changed as an administrator would
#   upgrade   the repository has a version one higher: apt-get upgrade takes
#             it, the changed conffiles and the user's photos stay
#   other-key the repository is signed by another key: apt refuses it and
#             keeps the installed version as the candidate
#   changed   a package in the repository was changed after it was indexed:
#             apt refuses to install it
# Each check is reported; the status is 1 if any failed.
set -u
step=$1 dir=$2
export DEBIAN_FRONTEND=noninteractive

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {
    local name=$1 output
    shift
    if output=$("$@" 2>&1); then pass "$name"; else fail "$name"; printf '%s\n' "$output" | sed 's/^/    /'; fi
}

user=clerk home=/home/clerk
data=$home/.local/share/cardreader
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
as_user() { runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
keyring=/usr/share/keyrings/cardreader-archive-keyring.gpg
sources=/etc/apt/sources.list.d/cardreader.sources
conffiles=(/etc/cardreader/serve.conf /etc/cardreader/policy.conf)

# apt-get update, which must succeed without a warning or an error.
update_cleanly() {
    local output status=0
    output=$(apt-get update 2>&1) || status=$?
    if [ $status -ne 0 ] || grep -E '^(W|E):' <<<"$output"; then
        echo "status $status"
        printf '%s\n' "$output"
        return 1
    fi
}
installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
reads() {
    local record
    record=$(cd / && as_user cardread) || { echo "status $?"; return 1; }
    grep -q '"kind":"resident"' <<<"$record" && grep -qF "\"jpg\":\"$data/" <<<"$record" || { echo "$record"; return 1; }
}

case $step in
install)
    keyring_installed() {
        dpkg -i "$dir"/cardreader-archive-keyring_*_all.deb || return 1
        [ -s "$keyring" ] || { echo "no $keyring"; return 1; }
        grep -qx "Signed-By: $keyring" "$sources" && grep -qx 'Types: deb' "$sources" || { cat "$sources"; return 1; }
    }
    check "the keyring package puts the key into /usr/share/keyrings/ and a deb822 source with Signed-By" keyring_installed
    check "apt-get update takes the repository without a warning" update_cleanly
    from_repository() {
        apt-get install -y -qq cardreader cardreader-simulator >/dev/null || return 1
        # The installed version is the repository's, not a file's.
        apt-cache policy cardreader | grep -A1 -F "*** $(installed cardreader) " | grep -qF ' http://127.0.0.1:' ||
            { apt-cache policy cardreader; return 1; }
        [ -n "$(installed cardreader)" ] && [ "$(installed cardreader)" = "$(installed cardreader-simulator)" ]
    }
    check "apt-get install cardreader cardreader-simulator from the repository ($(candidate cardreader))" from_repository
    check "cardread reads the simulated card and keeps its photo in ~/.local/share/cardreader/" reads
    # The administrator's changes, and a file of the user's own.
    echo 'https://frontdesk.example.com' >>/etc/cardreader/serve.conf
    [ -f /etc/cardreader/policy.conf ] && echo '# changed by the department' >>/etc/cardreader/policy.conf
    as_user sh -c "echo kept >'$data/mine.txt'"
    for file in "${conffiles[@]}"; do [ -f "$file" ] && md5sum "$file"; done >"$dir/conffiles.md5"
    (cd "$data" && find . -type f -exec md5sum {} + | sort) >"$dir/photos.md5"
    installed cardreader >"$dir/version"
    ;;
upgrade)
    check "apt-get update takes the new version's indices without a warning" update_cleanly
    upgrades() {
        local before
        before=$(cat "$dir/version")
        apt-get upgrade -y -qq >"$dir/upgrade.log" 2>&1 || { cat "$dir/upgrade.log"; return 1; }
        dpkg --compare-versions "$(installed cardreader)" gt "$before" ||
            { echo "cardreader is still $(installed cardreader)"; return 1; }
        [ "$(installed cardreader-simulator)" = "$(installed cardreader)" ]
    }
    check "apt-get upgrade takes the version one higher" upgrades
    check "the changed conffiles stay as the administrator left them" md5sum -c --quiet "$dir/conffiles.md5"
    check "no conffile was put beside them" sh -c '! ls /etc/cardreader/*.dpkg-* 2>/dev/null'
    check "the user's photos and files stay" sh -c "cd '$data' && md5sum -c --quiet '$dir/photos.md5'"
    check "cardread reads after the upgrade" reads
    installed cardreader >"$dir/version"
    ;;
other-key)
    refused() {
        local output status=0
        output=$(apt-get update 2>&1) || status=$?
        grep -E 'NO_PUBKEY|not signed|invalid|signature' <<<"$output" | grep -q '127.0.0.1' ||
            { echo "status $status"; printf '%s\n' "$output"; return 1; }
        [ "$(candidate cardreader)" = "$(cat "$dir/version")" ] || { apt-cache policy cardreader; return 1; }
    }
    check "a repository signed by another key is refused; the candidate stays the installed version" refused
    ;;
changed)
    check "apt-get update takes the repository's indices, signed by its own key" update_cleanly
    refuses_changed() {
        local before output status=0
        before=$(installed cardreader-simulator)
        output=$(apt-get upgrade -y 2>&1) || status=$?
        [ $status -ne 0 ] && grep -qiE 'hash sum mismatch|unexpected size|Hashes of expected file' <<<"$output" ||
            { echo "status $status"; printf '%s\n' "$output"; return 1; }
        [ "$(installed cardreader-simulator)" = "$before" ] || { echo "now $(installed cardreader-simulator)"; return 1; }
    }
    check "a package changed after it was indexed is refused and nothing is installed" refuses_changed
    ;;
*)
    fail "unknown step $step"
    ;;
esac
echo "repo-test: $step: $failures check(s) failed"
[ $failures -eq 0 ]
