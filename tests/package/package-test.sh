#!/usr/bin/env bash
# The hand-over folder as its receiver meets it, packed from this tree's own
# programs:
#   folder:        unpacked into a fresh directory (with a space in its path),
#                  it holds every file the README lists, every ELF file in it
#                  is built for ARCH, its README is the one for ARCH, and its
#                  desktop entry and metainfo pass their validators;
#   read:          the program started from there under Xvfb reads the built-in
#                  card, and the photo files land in that folder;
#   desktop-entry: install-desktop-entry puts a valid entry, started from the
#                  folder, and the icons into a temporary HOME, and --remove
#                  leaves that HOME's share directory as it was.
# Usage: package-test.sh MODE SOURCE_DIR BIN_DIR ARCH   (ARCH: amd64, arm64, loong64)
set -u

mode=$1 source=$2 bin=$3 arch=$4
id=io.github.cardreader.CardReader

tools=(desktop-file-validate)
case $mode in
    folder) tools+=(appstreamcli identify readelf) ;;
    read) tools+=(Xvfb xdotool xprop) ;;
esac
for tool in "${tools[@]}"; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
xvfbPid= appPid=
cleanup() {
    for pid in $appPid $xvfbPid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$work/app.log" ] && sed 's/^/  program: /' "$work/app.log"
    exit 1
}
. "$(dirname "$0")/../support/x11.sh"

archive=$(bash "$source/scripts/package" --arch "$arch" --from "$bin" --out "$work/out" | tail -n 1) ||
    fail "scripts/package failed"
version=$(sed -n 's/^project(cardreader VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ "$(basename "$archive")" = "cardreader-$version-linux-$arch.tar.gz" ] || fail "archive named $archive"

unpacked="$work/handed over"
mkdir "$unpacked"
tar -C "$unpacked" -xzf "$archive" || fail "cannot unpack $archive"
[ "$(ls "$unpacked")" = "cardreader-$version-linux-$arch" ] || fail "the archive holds: $(ls "$unpacked")"
folder="$unpacked/cardreader-$version-linux-$arch"

case $mode in
folder)
    for file in cardreader libsdtapi.so libwltrs.so reader-emulator cardread install-desktop-entry README.md \
        70-cardreader.rules $id.desktop $id.metainfo.xml icons/$id.svg icons/$id-48.png icons/$id-128.png icons/$id-256.png; do
        [ -f "$folder/$file" ] || fail "$file is missing"
    done
    for program in cardreader reader-emulator cardread install-desktop-entry; do
        [ -x "$folder/$program" ] || fail "$program is not executable"
    done
    # What readelf -h calls each architecture's processor.
    case $arch in
        amd64) machine="Advanced Micro Devices X86-64" ;;
        arm64) machine=AArch64 ;;
        loong64) machine=LoongArch ;;
        *) fail "unknown architecture $arch" ;;
    esac
    elves=0
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        elves=$((elves + 1))
        got=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
        [ "$got" = "$machine" ] || fail "${file#"$folder"/} is for ${got:-an unknown machine}, not $arch"
    done < <(find "$folder" -type f -print0)
    [ "$elves" -ge 4 ] || fail "only $elves ELF files in the folder"
    # The README speaks of this architecture only, and names what to install.
    ! grep -n '@[A-Za-z0-9]*@' "$folder/README.md" || fail "the README keeps template marks"
    grep -qF "linux-$arch.tar.gz" "$folder/README.md" || fail "the README does not name the $arch archive"
    [ "$(grep -c '^Tried on' "$folder/README.md")" = 1 ] || fail "the README's tries: $(grep '^Tried' "$folder/README.md")"
    grep -q '^    apt-get update && apt-get install .*libjpeg.* qt6-qpa-plugins' "$folder/README.md" ||
        fail "the README names no runtime packages: $(grep 'apt-get install' "$folder/README.md")"
    # Installed before the first start, which would fail without them.
    install=$(grep -n '^    apt-get update && apt-get install' "$folder/README.md" | head -n 1 | cut -d: -f1)
    start=$(grep -n '^    .*/cardreader$' "$folder/README.md" | head -n 1 | cut -d: -f1)
    [ -n "$install" ] && [ -n "$start" ] && [ "$install" -lt "$start" ] ||
        fail "the README starts the program (line ${start:-none}) before installing its packages (line ${install:-none})"
    (cd "$work" && env -i "$folder/cardread" --no-photo >"$work/record.json") || fail "cardread from the folder failed"
    grep -q '"kind":"resident"' "$work/record.json" || fail "cardread printed: $(cat "$work/record.json")"
    for sample in "$source"/devices/cards/*.card "$source"/devices/cards/*.wlt; do
        cmp -s "$sample" "$folder/cards/$(basename "$sample")" || fail "cards/$(basename "$sample") is not the sample"
    done
    for size in 48 128 256; do
        dimensions=$(identify -format '%m %wx%h' "$folder/icons/$id-$size.png" 2>&1)
        [ "$dimensions" = "PNG ${size}x$size" ] || fail "icon $size is $dimensions"
    done
    desktop-file-validate "$folder/$id.desktop" || fail "desktop-file-validate rejects the entry"
    appstreamcli validate --no-net "$folder/$id.metainfo.xml" || fail "appstreamcli rejects the metainfo"
    grep -qF "<release version=\"$version\"" "$folder/$id.metainfo.xml" ||
        fail "the metainfo has no release $version"
    # A build that lacks one of the programs gives no folder at all.
    mkdir "$work/partial"
    for file in "$bin"/*; do [ "$(basename "$file")" = cardread ] || ln -s "$file" "$work/partial/"; done
    if bash "$source/scripts/package" --arch "$arch" --from "$work/partial" --out "$work/partial-out" >"$work/partial.log" 2>&1 ||
        [ -n "$(ls -A "$work/partial-out" 2>/dev/null)" ]; then
        fail "packed without cardread: $(cat "$work/partial.log"; ls -A "$work/partial-out")"
    fi
    grep -q "cardread is missing" "$work/partial.log" || fail "scripts/package said: $(cat "$work/partial.log")"
    echo "PASS: the folder holds everything for $arch, and its entry and metainfo validate"
    ;;

read)
    startXvfb 1280x800x24

    # Started from elsewhere, as a menu would: the files must still land in the folder.
    (cd "$work" && exec env -i DISPLAY="$DISPLAY" "$folder/cardreader" >"$work/app.log" 2>&1) &
    appPid=$!
    window=$(timeout 60 xdotool search --sync --name 'Quorvel' | head -n 1)
    [ -n "$window" ] || fail "the window did not appear"
    # A task bar matches the window to the menu entry by its class.
    class=$(sed -n 's/^StartupWMClass=//p' "$folder/$id.desktop")
    wmClass=$(xprop -id "$window" WM_CLASS)
    [ "$wmClass" = "WM_CLASS(STRING) = \"cardreader\", \"$class\"" ] || fail "entry's class $class, window's $wmClass"
    # The entry gives the task bar its icon; the title bar has none of its own.
    xprop -id "$window" _NET_WM_ICON | grep -q 'not found' || fail "the window carries an icon of its own"
    xdotool windowfocus --sync "$window" || fail "cannot focus the window"
    # Focus starts on "读证".
    xdotool key Return
    waitFor '[ -n "$(find "$folder" -maxdepth 1 -name "*.jpg" -size +0)" ]' || fail "no photo in the folder: $(ls "$folder")"
    [ -s "$folder/picture.wlt" ] || fail "no picture.wlt in the folder"
    [ "$(find "$folder" -maxdepth 1 -name '*.bmp' | wc -l)" -eq 1 ] || fail "BMP files: $(ls "$folder")"
    [ -z "$(ls "$work" | grep -v -e out -e 'handed over' -e display -e '.log$')" ] || fail "files where it was started: $(ls "$work")"
    echo "PASS: the unpacked program read the card into its own folder"
    ;;

desktop-entry)
    home=$work/home
    share=$home/.local/share
    # Someone else's entry and icon are there already, and must stay.
    mkdir -p "$share/applications" "$share/icons/hicolor/48x48/apps"
    echo '[Desktop Entry]' >"$share/applications/other.desktop"
    cp "$folder/icons/$id-48.png" "$share/icons/hicolor/48x48/apps/other.png"
    snapshot() { (cd "$share" && find . -printf '%y %m %p\n' | sort && find . -type f -exec md5sum {} + | sort); }
    before=$(snapshot)

    run() { env -i HOME="$home" PATH="$PATH" "$folder/install-desktop-entry" "$@" >/dev/null || fail "install-desktop-entry $* failed"; }
    run
    run # again, as after moving the folder: still one entry
    entry=$share/applications/$id.desktop
    [ -f "$entry" ] || fail "no entry in $share/applications"
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the installed entry"
    grep -qxF "Exec=\"$folder/cardreader\"" "$entry" || fail "installed $(grep '^Exec=' "$entry")"
    for icon in scalable/apps/$id.svg 48x48/apps/$id.png 128x128/apps/$id.png 256x256/apps/$id.png; do
        [ -f "$share/icons/hicolor/$icon" ] || fail "icon $icon not installed"
    done
    [ -z "$(find "$share" -name '.*')" ] || fail "temporary files left: $(find "$share" -name '.*')"

    run --remove
    after=$(snapshot)
    [ "$after" = "$before" ] || fail "the share directory changed: $(diff <(echo "$before") <(echo "$after"))"
    echo "PASS: the entry and icons went in and came out again"
    ;;

*)
    fail "unknown mode $mode"
    ;;
esac
