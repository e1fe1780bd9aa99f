#!/usr/bin/env bash
# Start-up as a desk meets it, under Xvfb:
#   position: on 1280x800, 1024x768 and 800x600 screens the window stays at
#             its design corner when it fits there, and otherwise moves left
#             and up just enough to be wholly on screen.
#   no-proc:  with /proc hidden (a mount namespace; needs root) the program
#             cannot tell where it lies: an error box and a line on standard
#             error, OK ends it with status 1.
#   bad-policy: a policy.conf beside the program with a bad line: an error
#             box and a line on standard error naming file:line, OK ends it
#             with status 1.
#   no-display: with no X server or compositor to reach, one line on
#             standard error naming what was tried and status 1, not Qt's
#             abort; --version and --help still answer; the offscreen
#             platform still starts without one.
# Usage: startup-e2e.sh MODE PROGRAM READER_LIB DECODER_LIB
set -u

mode=$1 program=$2 readerLib=$3 decoderLib=$4

if [ "$mode" != no-display ]; then
    for tool in Xvfb xdotool xwininfo; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed"
            exit 77
        fi
    done
fi
if [ "$mode" = no-proc ] && { [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; }; then
    echo "SKIP: hiding /proc needs root and unshare"
    exit 77
fi

work=$(mktemp -d)
xvfbPid= appPid=
stopAll() {
    for pid in $appPid $xvfbPid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    appPid= xvfbPid=
}
trap 'stopAll; rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/app.log" ] && sed 's/^/  program: /' "$work/app.log"
    exit 1
}

. "$(dirname "$0")/../support/x11.sh"

here=$(cd "$(dirname "$0")" && pwd)
sanitizers=(LSAN_OPTIONS="suppressions=$here/lsan-suppressions.txt:print_suppressions=0")
[ -n "${ASAN_OPTIONS:-}" ] && sanitizers+=(ASAN_OPTIONS="$ASAN_OPTIONS")
[ -n "${UBSAN_OPTIONS:-}" ] && sanitizers+=(UBSAN_OPTIONS="$UBSAN_OPTIONS")
cp "$program" "$readerLib" "$decoderLib" "$work/"

if [ "$mode" = position ]; then
    for screen in 1280x800 1024x768 800x600; do
        startXvfb "${screen}x24"
        (cd "$work" && exec env -i DISPLAY="$DISPLAY" "${sanitizers[@]}" ./"$(basename "$program")") >"$work/app.log" 2>&1 &
        appPid=$!
        window=$(timeout 60 xdotool search --sync --onlyvisible --name 'Quorvel' | head -n 1)
        [ -n "$window" ] || fail "$screen: the window did not appear"
        # Without a window manager the outer frame is the window itself.
        read -r x y w h < <(xwininfo -id "$window" |
            awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF}
                 END{print x, y, w, h}')
        screenW=${screen%x*} screenH=${screen#*x}
        wantX=283 wantY=146
        [ $((wantX + w)) -le "$screenW" ] || wantX=$((screenW - w))
        [ $((wantY + h)) -le "$screenH" ] || wantY=$((screenH - h))
        [ "$wantX" -ge 0 ] || wantX=0
        [ "$wantY" -ge 0 ] || wantY=0
        [ "$x,$y" = "$wantX,$wantY" ] || fail "$screen: a ${w}x$h window at $x,$y, expected $wantX,$wantY"
        echo "$screen: ${w}x$h window at $x,$y"
        stopAll
    done
    echo "PASS: the window stays on every screen"
    exit 0
fi

if [ "$mode" = no-proc ]; then
    startXvfb 1024x768x24
    # Only /proc is made private in the new namespace, not "/": in a chroot
    # whose root is no mount point (pbuilder's, a plain debootstrap's) the
    # root's propagation cannot be changed. Private first, so the tmpfs never
    # reaches the namespace we came from. A chroot without /proc has nothing
    # to hide.
    (cd "$work" && exec unshare --mount --propagation unchanged -- sh -c '
        if [ -e /proc/self/exe ]; then
            mount --make-rprivate /proc && mount -t tmpfs none /proc || { echo "cannot hide /proc"; exit 125; }
        fi
        exec env -i "$@"' sh DISPLAY="$DISPLAY" ./"$(basename "$program")") >"$work/app.log" 2>&1 &
    appPid=$!
    box=$(timeout 60 xdotool search --sync --onlyvisible --class '^cardreader$' | head -n 1)
    [ -n "$box" ] || fail "no error box"
    xdotool windowfocus --sync "$box" || fail "cannot focus the box"
    xdotool key Return
    waitFor '! kill -0 "$appPid" 2>/dev/null' || fail "the program did not end"
    wait "$appPid"
    status=$?
    appPid=
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    grep -qF "Cannot tell where the program lies: /proc/self/exe" "$work/app.log" ||
        fail "standard error: $(cat "$work/app.log")"
    echo "PASS: without /proc the program said so and ended with status 1"
    exit 0
fi

if [ "$mode" = bad-policy ]; then
    startXvfb 1024x768x24
    printf 'keep-photos = 30d\naudit = maybe\n' >"$work/policy.conf"
    (cd "$work" && exec env -i DISPLAY="$DISPLAY" HOME="$work" "${sanitizers[@]}" ./"$(basename "$program")") \
        >"$work/app.log" 2>&1 &
    appPid=$!
    box=$(timeout 60 xdotool search --sync --onlyvisible --class '^cardreader$' | head -n 1)
    [ -n "$box" ] || fail "no error box"
    xdotool windowfocus --sync "$box" || fail "cannot focus the box"
    xdotool key Return
    waitFor '! kill -0 "$appPid" 2>/dev/null' || fail "the program did not end"
    wait "$appPid"
    status=$?
    appPid=
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    grep -qF "$work/policy.conf:2: 'maybe' is not a value of audit (off or on)" "$work/app.log" ||
        fail "standard error: $(cat "$work/app.log")"
    echo "PASS: a bad policy line was named with its file and line and ended the program with status 1"
    exit 0
fi

if [ "$mode" = no-display ]; then
    # Display 4242 is far above the numbers X servers pick for themselves.
    [ ! -e /tmp/.X11-unix/X4242 ] || fail "something serves display :4242"
    name=$(basename "$program")
    for display in unset :4242; do
        settings=()
        [ "$display" = unset ] || settings=(DISPLAY="$display")
        (cd "$work" && exec env -i "${settings[@]}" "${sanitizers[@]}" ./"$name") >"$work/app.out" 2>"$work/app.log"
        status=$?
        [ "$status" -eq 1 ] || fail "DISPLAY $display: exit status $status, expected 1"
        shown=DISPLAY=$display
        [ "$display" = unset ] && shown="DISPLAY unset"
        expected="$name: No display could be opened ($shown, WAYLAND_DISPLAY unset)."
        [ "$(cat "$work/app.log")" = "$expected" ] || fail "DISPLAY $display: standard error is not just: $expected"
        [ ! -s "$work/app.out" ] || fail "DISPLAY $display: standard output: $(cat "$work/app.out")"
        echo "DISPLAY $display: $expected"
    done

    # An administrator's questions need no display, nor Qt.
    (cd "$work" && exec env -i "${sanitizers[@]}" ./"$name" --version) >"$work/app.out" 2>"$work/app.log" ||
        fail "--version: exit status $?"
    grep -Eqx "cardreader [0-9]+\.[0-9]+\.[0-9]+" "$work/app.out" || fail "--version printed: $(cat "$work/app.out")"
    (cd "$work" && exec env -i "${sanitizers[@]}" ./"$name" -platform xcb --help) >"$work/app.out" 2>"$work/app.log" ||
        fail "--help: exit status $?"
    grep -q '^usage: cardreader' "$work/app.out" && grep -qF 'the photo files go beside the program.' "$work/app.out" ||
        fail "--help printed: $(cat "$work/app.out")"
    [ ! -s "$work/app.log" ] || fail "--help, --version: standard error: $(cat "$work/app.log")"
    echo "--version and --help answered without a display"

    # Offscreen needs no display: the program gets as far as binding the
    # libraries, which are not beside this copy, says so, and waits in its
    # error box.
    mkdir "$work/alone" && cp "$program" "$work/alone/"
    (cd "$work/alone" && exec env -i QT_QPA_PLATFORM=offscreen "${sanitizers[@]}" ./"$name") >"$work/app.log" 2>&1 &
    appPid=$!
    waitFor 'grep -qF "Cannot load libsdtapi.so" "$work/app.log" || ! kill -0 "$appPid" 2>/dev/null' ||
        fail "offscreen: nothing said"
    kill -0 "$appPid" 2>/dev/null || fail "offscreen: the program ended instead of showing its error box"
    grep -qF "No display could be opened" "$work/app.log" && fail "offscreen: refused for want of a display"
    echo "PASS: without a display the program said so and ended with status 1; offscreen it starts"
    exit 0
fi

fail "unknown mode $mode"
