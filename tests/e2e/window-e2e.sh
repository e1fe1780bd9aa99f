#!/usr/bin/env bash
# The program under its own Xvfb, driven through XTEST as an operator would.
#   read:            press "读证" with the simulated reader's built-in card,
#                    read every box back through the clipboard, check them
#                    against cardread's record of the same card (its display
#                    texts are the window's boxes), leave through "关闭"
#                    (status 0); then the same with every other sample card
#                    beside it on the reader, so a new kind's card is tried
#                    as soon as it is there.
#   serial:          the same, with the reader library in its serial mode
#                    against the reader emulator holding the same card.
#   missing-library: start without the device libraries; the error box names
#                    the library, OK ends the program with status 1.
# Usage: window-e2e.sh MODE PROGRAM CARDREAD READER_LIB DECODER_LIB CARD_FILE OUT_DIR
set -u

mode=$1 program=$2 cardread=$3 readerLib=$4 decoderLib=$5 card=$6 outDir=$7

for tool in Xvfb xdotool xclip xprop import python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
xvfbPid= appPid= emulatorPid=
cleanup() {
    for pid in $appPid $emulatorPid $xvfbPid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    [ -n "${DISPLAY:-}" ] && import -window root "$outDir/window-e2e-$mode-failure.png" 2>/dev/null
    [ -f "$work/app.log" ] && sed 's/^/  program: /' "$work/app.log"
    exit 1
}

. "$(dirname "$0")/../support/x11.sh"
startXvfb 1280x800x24

# The program reads nothing from its environment; the display is all it
# gets, besides the sanitizers' own settings in a sanitized build.
here=$(cd "$(dirname "$0")" && pwd)
sanitizers=(LSAN_OPTIONS="suppressions=$here/lsan-suppressions.txt:print_suppressions=0")
[ -n "${ASAN_OPTIONS:-}" ] && sanitizers+=(ASAN_OPTIONS="$ASAN_OPTIONS")
[ -n "${UBSAN_OPTIONS:-}" ] && sanitizers+=(UBSAN_OPTIONS="$UBSAN_OPTIONS")
readerSettings=()
start() {
    cd "$work" || fail "no work directory"
    env -i DISPLAY="$DISPLAY" "${sanitizers[@]}" "${readerSettings[@]}" ./"$(basename "$program")" >"$work/app.log" 2>&1 &
    appPid=$!
}

# Waits for the program's end and checks its exit status.
ended() {
    waitFor '! kill -0 "$appPid" 2>/dev/null' || fail "the program did not end"
    wait "$appPid"
    local status=$?
    appPid=
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

# Types the keys and then Ctrl+C, and leaves what that copied in $clip. A
# marker is put on the clipboard first, so a copy the program has not made
# yet cannot be mistaken for one it has.
marker=0 clip=
copy() {
    marker=$((marker + 1))
    printf 'marker %s' "$marker" | xclip -selection clipboard -i
    waitFor '[ "$(xclip -o -selection clipboard 2>/dev/null)" = "marker $marker" ]' || fail "clipboard not set"
    xdotool key "$@" ctrl+c
    waitFor '[ "$(xclip -o -selection clipboard 2>/dev/null)" != "marker $marker" ]' || fail "nothing copied"
    clip=$(xclip -o -selection clipboard)
}

if [ "$mode" = missing-library ]; then
    cp "$program" "$work/"
    start
    box=$(timeout 60 xdotool search --sync --onlyvisible --name '^cardreader$' | head -n 1)
    [ -n "$box" ] || fail "no error box"
    xdotool windowfocus --sync "$box" || fail "cannot focus the box"
    copy
    import -window root "$outDir/window-e2e-$mode.png"
    case $clip in
        *"Cannot load libsdtapi.so: looked in $work/"*) ;;
        *) fail "box reads: $clip" ;;
    esac
    xdotool key Return
    ended 1
    grep -qF "Cannot load libsdtapi.so: looked in $work/" "$work/app.log" ||
        fail "standard error: $(cat "$work/app.log")"
    echo "PASS: without its libraries the program said so and ended with status 1"
    exit 0
fi

if [ "$mode" = serial ]; then
    # The emulator ends when its console closes; fd 4 holds it open meanwhile.
    mkfifo "$work/emulator.in"
    "$(dirname "$readerLib")/reader-emulator" "$card" <"$work/emulator.in" >"$work/emulator.out" 2>"$work/emulator.err" &
    emulatorPid=$!
    exec 4>"$work/emulator.in"
    waitFor '[ -s "$work/emulator.out" ]' || fail "the emulator did not start: $(cat "$work/emulator.err")"
    # A generous answer limit: a busy machine makes the read slower, never a time-out.
    readerSettings=(SIMREADER_SERIAL="$(head -n 1 "$work/emulator.out")" SIMREADER_SERIAL_TIMEOUT_MS=30000)
fi

# What the window must show for a card file's card: cardread's record of the
# same card, whose eight display texts are the boxes' texts, into $expected;
# the photo files' name (without .bmp) into $photoBase, cardread's own copy
# of them in $work/cli; the card's photo block into $photoFile.
expectBoxes() {
    local file=$1 lines
    rm -rf "$work/cli"
    (cd "$work" && env -i SIMREADER_CARD="$file" "${sanitizers[@]}" ./"$(basename "$cardread")" --photo-dir "$work/cli") \
        >"$work/record.json" 2>"$work/cardread.log" || fail "cardread on $file: $(cat "$work/cardread.log")"
    mapfile -t lines < <(python3 -c '
import json, os, sys
record = json.load(sys.stdin)
for key in ("name", "sex", "nation", "birth", "address", "id_number", "authority", "validity"):
    print(record[key])
print(os.path.basename(record["photo"]["bmp"])[:-len(".bmp")])' <"$work/record.json") ||
        fail "record of $file: $(cat "$work/record.json")"
    [ "${#lines[@]}" -eq 9 ] || fail "record of $file: $(cat "$work/record.json")"
    expected=("${lines[@]:0:8}") photoBase=${lines[8]}
    photoFile="$(dirname "$file")/$(sed -n 's/^photo[[:space:]]*=[[:space:]]*//p' "$file" | sed 's/[[:space:]]*$//')"
}

# One run of the program: press "读证", check every box, the photo files and
# the portrait on screen, leave through "关闭". The screenshot is $1.png.
readCard() {
    local shot="$outDir/$1.png"
    start

    window=$(timeout 60 xdotool search --sync --name 'Quorvel' | head -n 1)
    [ -n "$window" ] || fail "the window did not appear"
    title=$(xprop -id "$window" _NET_WM_NAME)
    [ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Quorvel二代身份证读写例子"' ] || fail "caption: $title"

    xdotool windowfocus --sync "$window" || fail "cannot focus the window"
    # Focus starts on "读证".
    xdotool key Return

    # Tab: Memo1, then Button2, then the eight boxes, each selected as focus enters.
    copy Tab ctrl+a
    # The simulated reader is said once, before the read's own lines.
    [ "$(printf '%s\n' "$clip" | head -n 1)" = "模拟读卡器" ] || fail "log starts: $clip"
    [ "$(printf '%s\n' "$clip" | sed -n 2p)" = "=============================" ] || fail "log: $clip"
    [ "$(printf '%s\n' "$clip" | wc -l)" -eq 3 ] || fail "log: $clip"
    xdotool key Tab
    boxes=(Edit_xm Edit_xb Edit_mz Edit_cs Edit_zz Edit_gmsfhm Edit_qfjg Edit_yxqx)
    for i in "${!boxes[@]}"; do
        if [ -n "${expected[$i]}" ]; then
            copy Tab
        else
            # An empty selection copies nothing, so a box that must be
            # empty gets an "x" typed at its end, which must then be all it
            # holds; taking the "x" out again leaves it as it was.
            copy Tab End x ctrl+a
            xdotool key BackSpace
            [ "$clip" = x ] && clip=
        fi
        [ "$clip" = "${expected[$i]}" ] || fail "${boxes[$i]} shows '$clip', card says '${expected[$i]}'"
    done
    # Tests of several modes run at once: each keeps its own screenshot.
    import -window root "$shot"

    [ -f "$work/$photoBase.bmp" ] && [ -s "$work/$photoBase.jpg" ] || fail "photo files: $(ls "$work")"
    cmp -s "$work/$photoBase.bmp" "$work/cli/$photoBase.bmp" || fail "the window's BMP is not cardread's"
    [ ! -e "$work/Picture.bmp" ] || fail "Picture.bmp was left behind"
    cmp -s "$work/picture.wlt" "$photoFile" || fail "picture.wlt is not the card's photo block"

    # The portrait must be on screen, pixel for pixel, at the photo box's
    # top-left corner. The layout is scaled by the window font's text height,
    # which the window's width gives back.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    scaled() { echo $(( (2 * $1 * $2 + 13) / 26 )); }
    for height in $(seq 8 64); do [ "$(scaled 795 "$height")" -eq "$WIDTH" ] && break; done
    photoX=$(( X + $(scaled 512 "$height") )) photoY=$(( Y + $(scaled 112 "$height") ))
    read -r bmpWidth bmpHeight < <(identify -format '%w %h' "$work/$photoBase.bmp")
    convert "$shot" -crop "${bmpWidth}x${bmpHeight}+$photoX+$photoY" +repage "$work/shown.png"
    # ImageMagick 7 adds the normalised figure in brackets: "0 (0)".
    differing=$(compare -metric AE "$work/shown.png" "$work/$photoBase.bmp" null: 2>&1) || true
    [ "${differing%% (*}" = 0 ] || fail "photo box at $photoX,$photoY differs from the BMP in $differing pixels"

    # From Edit_yxqx: Button1, Memo1, Button2.
    xdotool key Tab Tab Tab Return
    ended 0
    echo "PASS: window read ${expected[*]} and closed with status 0"
}

cp "$program" "$cardread" "$readerLib" "$decoderLib" "$work/"
expectBoxes "$card"
readCard "window-e2e-$mode"

# Every other sample card, each put on the simulated reader for a run of its own.
if [ "$mode" = read ]; then
    for other in "$(dirname "$card")"/*.card; do
        [ "$other" -ef "$card" ] && continue
        readerSettings=(SIMREADER_CARD="$other")
        expectBoxes "$other"
        readCard "window-e2e-$mode-$(basename "$other" .card)"
    done
fi
