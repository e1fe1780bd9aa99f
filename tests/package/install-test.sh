#!/usr/bin/env bash
# The packages as an IT department meets them, run as root inside a fresh
# minimal Debian system by scripts/deb --install-test:
#   install-test.sh ARCH DIR
# DIR holds cardreader_*.deb, cardreader-simulator_*.deb and, if it could be
# built, libsdtapi.so, a vendor-style reader library that always answers "no
# card". Every check runs and is reported; the status is 1 if any failed.
# On amd64: apt brings every runtime dependency; cardread and the window read
# the simulated card as a user, the photos land in that user's data
# directory; the admin directory's library wins and survives the simulator's
# removal; the service's units verify and its command line serves /health and
# an allowed page's /card on a socket passed as systemd passes it; an upgrade
# keeps a changed serve.conf; remove keeps the conffiles; purge leaves no file
# behind outside the user's home. Elsewhere (an arm64 system under qemu-user)
# only the install, cardread and the admin directory are tried.
set -u
arch=$1 dir=$2
export DEBIAN_FRONTEND=noninteractive
full=
[ "$arch" = "$(dpkg --print-architecture)" ] && [ "$arch" = amd64 ] && full=1

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check NAME COMMAND...: the command's own output is shown only on failure.
check() {
    local name=$1 output
    shift
    if output=$("$@" 2>&1); then pass "$name"; else fail "$name"; printf '%s\n' "$output" | sed 's/^/    /'; fi
}
waitFor() {
    local tries=600
    until eval "$1"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Every path outside the places a package never owns, with its type and mode,
# as piuparts lists them.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
        -o -path /home -o -path /root -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache \
        -o -path /var/log -o -path /var/lib/systemd/catalog -o -path /var/lib/ucf -o -path /etc/ld.so.cache \) -prune \
        -o -printf '%y %m %p\n' | sort
}

user=clerk home=/home/clerk
data=$home/.local/share/cardreader
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
as_user() { runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }

debs=("$dir"/cardreader_*.deb "$dir"/cardreader-simulator_*.deb)
version=$(dpkg-deb -f "${debs[0]}" Version)
echo "install-test: cardreader $version on $(. /etc/os-release && echo "$PRETTY_NAME") ($arch)"
apt-get update -qq
fresh=$(snapshot)

# As an administrator would: apt takes the packages and brings what they need.
# Under emulation in a user namespace, recommended packages stay out: they
# bring systemd, whose set-up cannot write the machine's ID there.
install=(apt-get install -y -qq)
[ -n "$full" ] || install+=(--no-install-recommends)
if "${install[@]}" "${debs[@]}" >"$dir/install.log" 2>&1; then
    pass "apt-get install brings every runtime dependency"
else
    fail "apt-get install"; tail -n 20 "$dir/install.log"
    exit 1
fi
tools=(curl)
[ -n "$full" ] && tools+=(xvfb xdotool systemd man-db)
apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null 2>&1 || fail "installing the test's tools ${tools[*]}"

# The program that runs is the package's own architecture's (under the
# emulator when that is not this machine's): ELF's machine number.
machine_is_arch() {
    local want machine
    case $arch in amd64) want='3e 00' ;; arm64) want='b7 00' ;; loong64) want='02 01' ;; *) return 1 ;; esac
    machine=$(od -An -tx1 -j18 -N2 /usr/bin/cardread | sed 's/^ *//')
    [ "$machine" = "$want" ] || { echo "/usr/bin/cardread's ELF machine is $machine, not $arch's $want"; return 1; }
}
check "/usr/bin/cardread is built for $arch" machine_is_arch

cardread_reads() {
    [ "$(command -v cardread)" = /usr/bin/cardread ] || { echo "cardread is $(command -v cardread)"; return 1; }
    local record
    record=$(cd / && as_user cardread --no-photo) || return 1
    grep -q '"kind":"resident"' <<<"$record" && grep -q '"photo":null' <<<"$record" || { echo "$record"; return 1; }
}
check "cardread --no-photo from /usr/bin reads the simulated card" cardread_reads

# The photo stage writes into the user's data directory, nowhere else.
modes_are_private() {
    [ "$(stat -c %a "$data")" = 700 ] || { echo "$data has mode $(stat -c %a "$data")"; return 1; }
    local file
    for file in "$data"/*; do
        [ "$(stat -c %a "$file")" = 600 ] || { echo "$file has mode $(stat -c %a "$file")"; return 1; }
    done
}
cardread_photo() {
    local record
    record=$(cd / && as_user cardread) || { echo "status $?"; return 1; }
    grep -qF "\"jpg\":\"$data/" <<<"$record" || { echo "$record"; return 1; }
    ls "$data"/*.jpg "$data"/*.bmp >/dev/null || return 1
    modes_are_private
}
check "cardread puts its photo files into ~/.local/share/cardreader/, 0700 and 0600" cardread_photo

# What an administrator reads: the installed layout, answered without a
# display, and the documents beside it.
installed_texts() {
    local help
    help=$(cd / && as_user cardread --help) || return 1
    grep -qF '~/.local/share/cardreader/' <<<"$help" && ! grep -q 'beside the program' <<<"$help" || { echo "$help"; return 1; }
    [ "$(cd / && as_user cardreader --version)" = "cardreader ${version%%~*}" ] || { echo "cardreader --version: $(as_user cardreader --version 2>&1)"; return 1; }
    help=$(cd / && as_user cardreader --help) || return 1
    grep -qF '~/.local/share/cardreader/' <<<"$help" || { echo "$help"; return 1; }
    ls /usr/share/doc/cardreader/README.Debian* /usr/share/doc/cardreader/CHANGELOG.md* >/dev/null || return 1
}
check "--help and --version describe the installed layout without a display; README.Debian and CHANGELOG.md are installed" installed_texts

if [ -n "$full" ]; then
    window_reads() {
        rm -rf "$data"
        local work display xvfb app window status=0
        work=$(mktemp -d) && chmod 777 "$work"
        as_user Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
        xvfb=$!
        waitFor '[ -s "$work/display" ]' || { echo "Xvfb did not start"; kill $xvfb; return 1; }
        display=:$(tr -d '\n' <"$work/display")
        (cd / && exec runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$display" \
            cardreader >"$work/app.log" 2>&1) &
        app=$!
        window=$(DISPLAY=$display timeout 60 xdotool search --sync --name 'Quorvel' | head -n 1)
        if [ -z "$window" ]; then
            echo "the window did not appear"; status=1
        else
            DISPLAY=$display xdotool windowfocus --sync "$window" && DISPLAY=$display xdotool key Return
            waitFor '[ -n "$(find "$data" -maxdepth 1 -name "*.jpg" -size +0 2>/dev/null)" ]' ||
                { echo "no photo in $data: $(ls -la "$data" 2>&1)"; status=1; }
            [ $status -eq 0 ] && { modes_are_private || status=1; }
        fi
        kill $app $xvfb 2>/dev/null
        wait $app $xvfb 2>/dev/null
        [ $status -eq 0 ] || sed 's/^/program: /' "$work/app.log"
        rm -rf "$work"
        return $status
    }
    check "the window starts under Xvfb, reads, and its photo lands in ~/.local/share/cardreader/" window_reads
fi

# The installed one-shot against the build tree's, in one run: the same
# simulated card, the same user, each program with its own layout (the
# tree's finds its libraries beside it and writes its photos there). The two
# start in turns, which of them first alternating, so that a busy machine's
# drift falls on both; the figure is the median of the pairs' ratios. A
# figure printed, not a check: no result here may depend on the machine's
# speed.
if [ -n "$full" ] && [ -x "$dir/tree/cardread" ]; then
    # Where the user may run it and it may write its photos.
    tree=/var/tmp/cardreader-tree
    rm -rf "$tree" && cp -a "$dir/tree" "$tree" && chown -R "$user" "$tree"
    cat >"$tree/pairs.sh" <<'PAIRS'
# pairs.sh INSTALLED TREE PAIRS [ARGUMENT]: one line a pair, microseconds.
one() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null || exit 1
    echo $(( (${EPOCHREALTIME/./} - ${start/./}) ))
}
for ((i = 0; i < $3; i++)); do
    if ((i % 2)); then b=$(one "$2" $4) && a=$(one "$1" $4); else a=$(one "$1" $4) && b=$(one "$2" $4); fi || exit 1
    echo "$a $b"
done
PAIRS
    for argument in "" --no-photo; do
        if (cd / && as_user bash "$tree/pairs.sh" /usr/bin/cardread "$tree/cardread" 300 $argument) >"$tree/pairs"; then
            median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
            quartile() { sort -g | awk -v q="$1" '{ v[NR] = $1 } END { printf "%.3f", v[int(q * (NR - 1)) + 1] }'; }
            installed=$(awk '{ print $1 / 1000 }' "$tree/pairs" | median)
            built=$(awk '{ print $2 / 1000 }' "$tree/pairs" | median)
            ratios=$(awk '{ print $1 / $2 }' "$tree/pairs")
            echo "install-test: speed, cardread ${argument:-(with photo)}, $(wc -l <"$tree/pairs") pairs:" \
                "installed $installed ms, build tree $built ms (medians);" \
                "installed / build tree $(median <<<"$ratios") (median of the pairs' ratios," \
                "quartiles $(quartile 0.25 <<<"$ratios") to $(quartile 0.75 <<<"$ratios"))"
        else
            fail "timing cardread ${argument:-(with photo)}: a run failed"
        fi
    done
    rm -rf "$data" "$tree"
fi

# A vendor's library in the admin directory, which no package owns.
admin=/usr/local/lib/cardreader
if [ -f "$dir/libsdtapi.so" ]; then
    mkdir -p "$admin"
    install -m 644 "$dir/libsdtapi.so" "$admin/libsdtapi.so"
    vendor_wins() {
        local status=0 err
        err=$(cd / && as_user cardread --no-photo 2>&1 >/dev/null) || status=$?
        [ $status -eq 2 ] && grep -q '0x80' <<<"$err" || { echo "status $status: $err"; return 1; }
    }
    check "the admin directory's reader library is the one loaded" vendor_wins
    apt-get remove -y -qq cardreader-simulator >/dev/null 2>&1
    vendor_survives() {
        [ -f "$admin/libsdtapi.so" ] || { echo "$admin/libsdtapi.so is gone"; return 1; }
        local status=0 err
        err=$(cd / && as_user cardread --no-photo 2>&1 >/dev/null) || status=$?
        # The decoder is missing now: start-up fails naming the admin directory.
        [ $status -eq 1 ] && grep -qF "$admin" <<<"$err" || { echo "status $status: $err"; return 1; }
    }
    check "the vendor's library survives the simulator's removal; a missing one names $admin" vendor_survives
    rm -rf "$admin"
    "${install[@]}" "$dir"/cardreader-simulator_*.deb >/dev/null 2>&1 || fail "reinstalling the simulator"
else
    fail "no vendor-style library was built for $arch: the admin directory is untested"
fi

if [ -n "$full" ]; then
    units_verify() {
        local runtime output
        runtime=$(mktemp -d) && chown "$user" "$runtime"
        output=$(cd / && runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
            systemd-analyze verify --user /usr/lib/systemd/user/cardread.socket /usr/lib/systemd/user/cardread.service 2>&1)
        local status=$?
        rm -rf "$runtime"
        [ $status -eq 0 ] && [ -z "$output" ] || { echo "status $status: $output"; return 1; }
    }
    check "the installed units pass systemd-analyze verify" units_verify
    check "cardread.socket is enabled for every user" test -L /etc/systemd/user/sockets.target.wants/cardread.socket

    origin=https://frontdesk.example.com
    echo "$origin" >>/etc/cardreader/serve.conf
    service_serves() {
        local command port=18765 work activator status=0 answer
        command=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/cardread.service)
        work=$(mktemp -d)
        # The environment a user's systemd gives its services: the activator
        # passes on only what -E names.
        # shellcheck disable=SC2086 # the unit's command line, split as systemd splits a plain one
        (cd / && exec runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
            systemd-socket-activate -E HOME -E PATH -E LANG -l "127.0.0.1:$port" $command \
            >"$work/service.log" 2>&1) &
        activator=$!
        waitFor "curl -sf -o '$work/health' http://127.0.0.1:$port/health" || { echo "no answer on /health"; status=1; }
        if [ $status -eq 0 ]; then
            grep -q '"status":"ok"' "$work/health" || { echo "/health: $(cat "$work/health")"; status=1; }
            answer=$(curl -s -i -H "Origin: $origin" "http://127.0.0.1:$port/card?photo=base64")
            grep -q '^HTTP/1.1 200' <<<"$answer" && grep -q '"kind":"resident"' <<<"$answer" &&
                grep -qi "^Access-Control-Allow-Origin: $origin" <<<"$answer" || { echo "/card: $answer"; status=1; }
            answer=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: https://elsewhere.example.net" "http://127.0.0.1:$port/card")
            [ "$answer" = 403 ] || { echo "a foreign page got $answer"; status=1; }
        fi
        kill $activator 2>/dev/null
        pkill -P $activator 2>/dev/null
        wait $activator 2>/dev/null
        [ $status -eq 0 ] || { echo "command: $command"; sed 's/^/service: /' "$work/service.log"; }
        rm -rf "$work"
        return $status
    }
    check "the service's command line on a passed socket serves /health and the allowed page's /card" service_serves

    # The next build: the same files under a higher version.
    next=$dir/next
    mkdir -p "$next"
    for deb in "${debs[@]}"; do
        rm -rf "$next/tree"
        dpkg-deb -R "$deb" "$next/tree"
        sed -i "s/^Version: .*/Version: $version+next1/" "$next/tree/DEBIAN/control"
        dpkg-deb -b "$next/tree" "$next/" >/dev/null
    done
    rm -rf "$next/tree"
    before=$(md5sum /etc/cardreader/serve.conf)
    upgrade_keeps_conf() {
        apt-get install -y -qq "$next"/*.deb >/dev/null 2>&1 || return 1
        [ "$(dpkg-query -W -f='${Version}' cardreader)" = "$version+next1" ] || return 1
        [ "$(md5sum /etc/cardreader/serve.conf)" = "$before" ] || { cat /etc/cardreader/serve.conf; return 1; }
        ! ls /etc/cardreader/*.dpkg-* 2>/dev/null
        test -L /etc/systemd/user/sockets.target.wants/cardread.socket
    }
    check "an upgrade keeps a changed serve.conf and the enabled socket" upgrade_keeps_conf
fi

remove_keeps_conffiles() {
    apt-get remove -y -qq cardreader cardreader-simulator >/dev/null 2>&1 || return 1
    [ ! -e /usr/bin/cardread ] || return 1
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' cardreader)" = "rc " ] || return 1
    [ -f /etc/cardreader/serve.conf ] || { echo "serve.conf is gone"; return 1; }
}
check "remove keeps the conffiles" remove_keeps_conffiles

# Whatever is new since the fresh system and not a file of another package
# (the dependencies stay installed) was left by ours.
leftovers() {
    comm -13 <(printf '%s\n' "$fresh") <(snapshot) | cut -d' ' -f3- | sort >"$dir/new-paths"
    dpkg-query -W -f='${Package}:${Architecture}\n' | xargs dpkg-query -L 2>/dev/null | sort -u >"$dir/owned-paths"
    comm -23 "$dir/new-paths" "$dir/owned-paths"
}
purge_clean() {
    apt-get purge -y -qq cardreader cardreader-simulator >/dev/null 2>&1 || return 1
    [ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' cardreader 2>/dev/null | tr -d ' ')" ] || [ "$(dpkg-query -W -f='${db:Status-Abbrev}' cardreader)" = "un " ] || return 1
    local left
    left=$(leftovers)
    # The dependencies' own caches are theirs (an icon theme's, the MIME
    # database's); anything naming our files is ours.
    if grep -i -e cardread -e simreader <<<"$left"; then return 1; fi
    [ -z "$left" ] || printf 'not owned by a package, left by the dependencies:\n%s\n' "$left" >&2
    return 0
}
check "purge leaves none of the packages' files outside the user's home" purge_clean

# A second round from the purged system must come back to exactly it.
purged=$(snapshot)
round_trip() {
    "${install[@]}" "${debs[@]}" >/dev/null 2>&1 || return 1
    apt-get purge -y -qq cardreader cardreader-simulator >/dev/null 2>&1 || return 1
    diff <(printf '%s\n' "$purged") <(snapshot)
}
check "install and purge again: the file list is as before" round_trip

echo "install-test: $failures check(s) failed"
[ $failures -eq 0 ]
