#!/usr/bin/env bash
# scripts/setup against stand-ins for apt, dpkg and id, one table per release
# of what its apt offers: it must pick each release's own names, install only
# what is missing and what the purpose asked for needs, and without root or
# sudo name the packages and stop.
# Usage: setup-test.sh SOURCE_DIR
set -u
source=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What every release offers under the same name.
run="g++ cmake ninja-build pkg-config qt6-base-dev nlohmann-json3-dev libboost-dev libsystemd-dev
fonts-noto-cjk xvfb xdotool x11-utils imagemagick"
test_only="libgtest-dev libgmock-dev libx11-dev libjpeg-turbo-progs xclip chromium chromium-driver python3-selenium
firefox-esr nodejs npm node-typescript desktop-file-utils appstream python3-jsonschema scdoc systemd man-db"
run=$(echo $run) test_only=$(echo $test_only)
common="$run $test_only libbenchmark-dev jq curl debootstrap clang"

# fake NAME CLANG OFFERED...: a system whose "clang" depends on clang-CLANG.
fake() {
    local dir=$work/$1 clang=$2
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir/bin"
    printf '%s\n' $common "clang-$clang" "$@" >"$dir/offered"
    : >"$dir/installed"
    for tool in awk sed grep head; do ln -s "$(command -v "$tool")" "$dir/bin/$tool"; done
    cat >"$dir/bin/apt-cache" <<EOF
#!/bin/bash
[ "\$1" = show ] || exit 1
name=\${@: -1}
grep -qx "\$name" "$dir/offered" || { echo "E: No packages found" >&2; exit 100; }
echo "Package: \$name"
[ "\$name" = clang ] && echo "Depends: clang-$clang (>= 1:$clang~), llvm-defaults"
exit 0
EOF
    cat >"$dir/bin/dpkg-query" <<EOF
#!/bin/bash
sed 's/^/ii /' "$dir/installed"
EOF
    cat >"$dir/bin/apt-get" <<EOF
#!/bin/bash
echo "\$*" >>"$dir/apt-get.log"
EOF
    cat >"$dir/bin/id" <<EOF
#!/bin/bash
echo "\${FAKE_UID:-0}"
EOF
    chmod +x "$dir"/bin/*
}

# setup_on NAME [ARGS]: runs setup there; sets $output and $status.
setup_on() {
    local dir=$work/$1
    shift
    output=$(env -i PATH="$dir/bin" FAKE_UID="${FAKE_UID:-0}" /bin/bash "$source/scripts/setup" "$@" 2>&1)
    status=$?
}
installed_by() { sed -n 's/^install -y -qq //p' "$work/$1/apt-get.log" 2>/dev/null | tr ' ' '\n' | sort; }

# release | default clang | names only it offers | what must be picked
while IFS='|' read -r release clang offered picked; do
    [ -z "$release" ] && continue
    fake "$release" "$clang" $offered
    setup_on "$release"
    [ "$status" -eq 0 ] || fail "$release: status $status: $output"
    got=$(installed_by "$release")
    for name in $picked; do
        grep -qx "$name" <<<"$got" || fail "$release: $name not installed; installed: $(echo $got)"
    done
    for name in $offered; do
        if ! grep -qw -- "$name" <<<"$picked" && grep -qx "$name" <<<"$got"; then fail "$release: also installed $name"; fi
    done
    [ "$(head -n 1 "$work/$release/apt-get.log")" = "update -qq" ] || fail "$release: no apt-get update first"
done <<'EOF'
debian-12|14|libclang-rt-14-dev libjpeg-dev libjpeg62-turbo-dev|clang-14 libclang-rt-14-dev libjpeg-dev
debian-13|19|libclang-rt-19-dev libjpeg-dev libjpeg62-turbo-dev|clang-19 libclang-rt-19-dev libjpeg-dev
ubuntu-22.04|14|libclang-common-14-dev libjpeg-dev libjpeg-turbo8-dev|clang-14 libclang-common-14-dev libjpeg-dev
ubuntu-24.04|18|libclang-rt-18-dev libclang-common-18-dev libjpeg-dev libjpeg-turbo8-dev|clang-18 libclang-rt-18-dev libjpeg-dev
no-generic-jpeg|16|libclang-rt-16-dev libjpeg62-turbo-dev|clang-16 libclang-rt-16-dev libjpeg62-turbo-dev
EOF

# Each purpose brings its own packages and no other: run no test tool, test
# no benchmark library nor the examples' jq and curl, examples only those.
# purpose | must be installed | must not be
while IFS='|' read -r purpose picked absent; do
    fake purpose 19 libclang-rt-19-dev libjpeg-dev
    setup_on purpose $purpose
    [ "$status" -eq 0 ] || fail "setup $purpose: status $status: $output"
    got=$(installed_by purpose)
    for name in $picked; do grep -qx -- "$name" <<<"$got" || fail "setup $purpose: $name not installed"; done
    for name in $absent; do ! grep -qx -- "$name" <<<"$got" || fail "setup $purpose: also installed $name"; done
done <<EOF
run|$run libjpeg-dev|$test_only clang-19 libbenchmark-dev jq curl debootstrap
|$run $test_only libjpeg-dev clang-19 libclang-rt-19-dev|libbenchmark-dev jq curl debootstrap
test|$run $test_only libjpeg-dev clang-19 libclang-rt-19-dev|libbenchmark-dev jq curl
bench|$run libbenchmark-dev libx11-dev|chromium firefox-esr clang-19 jq
fuzz|g++ cmake libjpeg-dev clang-19 libclang-rt-19-dev|chromium xvfb jq
examples|jq curl|g++ qt6-base-dev chromium clang-19
run examples|$run jq curl|chromium clang-19
EOF
rm -f "$work/purpose/apt-get.log"
setup_on purpose runn
[ "$status" -eq 2 ] && [ ! -e "$work/purpose/apt-get.log" ] || fail "an unknown purpose: status $status, apt-get: $(cat "$work/purpose/apt-get.log" 2>/dev/null)"

# A name an installed package provides counts as installed (a nodejs that
# bundles npm, whose own package would conflict with it).
fake provided 19 libclang-rt-19-dev libjpeg-dev
echo "nodejs nodejs-dev, npm" >"$work/provided/installed"
setup_on provided
! installed_by provided | grep -qx -e npm -e nodejs || fail "provided npm: installed $(installed_by provided | grep node)"

# Everything there already: nothing to do, not even a list update.
fake complete 19 libclang-rt-19-dev libjpeg-dev
cp "$work/complete/offered" "$work/complete/installed"
setup_on complete
[ "$status" -eq 0 ] && [ ! -e "$work/complete/apt-get.log" ] || fail "complete system: status $status, apt-get: $(cat "$work/complete/apt-get.log" 2>/dev/null)"

# One package missing: only that one comes.
grep -vx xclip "$work/complete/offered" >"$work/complete/installed"
rm -f "$work/complete/apt-get.log"
setup_on complete
[ "$status" -eq 0 ] && [ "$(installed_by complete)" = xclip ] || fail "one missing: status $status, installed $(installed_by complete)"

# The extra word adds what try-release needs.
grep -vx debootstrap "$work/complete/offered" >"$work/complete/installed"
rm -f "$work/complete/apt-get.log"
setup_on complete
[ ! -e "$work/complete/apt-get.log" ] || fail "debootstrap installed without being asked for"
setup_on complete try-release
[ "$(installed_by complete)" = debootstrap ] || fail "try-release: installed $(installed_by complete)"

# Neither root nor sudo: one message naming the packages, status 1, apt untouched.
fake user 19 libclang-rt-19-dev libjpeg-dev
FAKE_UID=1000 setup_on user
[ "$status" -eq 1 ] || fail "no root, no sudo: status $status"
[ ! -e "$work/user/apt-get.log" ] || fail "no root, no sudo: apt-get ran"
for name in qt6-base-dev clang-19 libclang-rt-19-dev libjpeg-dev; do
    grep -qw -- "$name" <<<"$output" || fail "no root, no sudo: message does not name $name: $output"
done

# Not root, with sudo: apt goes through it.
cat >"$work/user/bin/sudo" <<EOF
#!/bin/bash
echo "sudo \$*" >>"$work/user/sudo.log"
"\$@"
EOF
chmod +x "$work/user/bin/sudo"
FAKE_UID=1000 setup_on user
[ "$status" -eq 0 ] && grep -q '^sudo apt-get install' "$work/user/sudo.log" 2>/dev/null ||
    fail "with sudo: status $status, sudo: $(cat "$work/user/sudo.log" 2>/dev/null)"

# A release that offers no name of an entry at all.
fake bare 19 libclang-rt-19-dev
setup_on bare
[ "$status" -eq 1 ] && grep -q 'libjpeg-dev|libjpeg62-turbo-dev' <<<"$output" ||
    fail "nothing offered for libjpeg: status $status: $output"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "PASS: setup picked each release's packages and stopped where it had to"
