# A fresh minimal Debian system in a temporary directory, for scripts that
# build and test there (scripts/try-release, scripts/cross); sourced.
#   chroot_begin NAME [SYSTEM]  $work and $system; cleanup on every exit path
#                               (a given SYSTEM is used as it is and kept)
#   chroot_debootstrap RELEASE  debootstrap --variant=minbase into $system
#   chroot_mount                $system a mount point; /proc, /sys, /dev, /dev/pts
#   chroot_step COMMAND...      runs COMMAND in the background and waits, so
#                               that a signal reaches the cleanup at once
#   chroot_host_trust           the host's CA certificates and npm settings
#                               into $system
# CHROOT_KEEP=1 keeps the (unmounted) tree to look into afterwards.

# The first Debian mirror this machine's apt uses, or CHROOT_MIRROR.
chroot_mirror() {
  local mirror=${CHROOT_MIRROR:-}
  if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' | grep -v security | grep -i debian | head -n 1 || true)
  fi
  if [ -z "$mirror" ]; then
    mirror=$(grep -hsE '^deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      awk '{ for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' |
      grep -v security | grep -i debian | head -n 1 || true)
  fi
  if [ -z "$mirror" ]; then
    echo "no Debian mirror in this machine's apt sources; set CHROOT_MIRROR" >&2
    return 1
  fi
  echo "$mirror"
}

chroot_begin() {
  # The real path: processes inside are recognised by it.
  work=$(cd "$(mktemp -d "${TMPDIR:-/var/tmp}/$1.XXXXXX")" && pwd -P)
  system=$work/system
  chroot_given=
  if [ -n "${2:-}" ]; then
    system=$(cd "$2" && pwd -P)
    chroot_given=1
  fi
  chroot_mounted=()
  chroot_pid=
  trap chroot_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

chroot_cleanup() {
  local status=$? i proc
  trap - EXIT INT TERM
  set +e
  if [ -n "$chroot_pid" ]; then
    kill "$chroot_pid" 2>/dev/null
    wait "$chroot_pid" 2>/dev/null
  fi
  # Anything still running inside (a server a test left behind) holds mounts.
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$system" ]; then kill -KILL "${proc#/proc/}" 2>/dev/null || true; fi
  done
  for ((i = ${#chroot_mounted[@]} - 1; i >= 0; i--)); do
    umount "${chroot_mounted[$i]}" 2>/dev/null || umount -l "${chroot_mounted[$i]}" || true
  done
  if grep -qF " $system" /proc/mounts; then
    echo "mounts still under $system; left in place" >&2
  elif [ -n "$chroot_given" ]; then
    rm -rf --one-file-system "$work"
  elif [ "${CHROOT_KEEP:-}" = 1 ]; then
    echo "kept $system"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}

chroot_step() {
  local status=0
  "$@" &
  chroot_pid=$!
  wait "$chroot_pid" || status=$?
  chroot_pid=
  return $status
}

chroot_debootstrap() {
  local release=$1 mirror script=()
  mirror=$(chroot_mirror) || return 1
  # A release newer than this debootstrap is made as unstable is.
  if [ ! -e "/usr/share/debootstrap/scripts/$release" ]; then script=(/usr/share/debootstrap/scripts/sid); fi
  echo "debootstrap $release from $mirror into $system"
  chroot_step debootstrap --variant=minbase "$release" "$system" "$mirror" "${script[@]}" \
    >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2
    echo "debootstrap failed" >&2
    return 1
  }
}

chroot_mount() {
  local dir
  # The new root is a mount point of its own, as on a real system: tools that
  # make a private mount namespace (unshare -m) need that.
  mount --bind "$system" "$system"
  chroot_mounted+=("$system")
  for dir in proc sys dev dev/pts; do
    mount --bind "/$dir" "$system/$dir"
    chroot_mounted+=("$system/$dir")
  done
  # Names are looked up inside as outside.
  cp /etc/resolv.conf "$system/etc/resolv.conf"
}

# What the host trusts, trusted inside: a machine behind a TLS-inspecting
# proxy knows its CA only in its own store, and npm inside (the Firefox
# tests' npm ci) would otherwise stop at SELF_SIGNED_CERT_IN_CHAIN. The local
# CAs go where the system's ca-certificates adds them to its bundle (now, if
# it is installed already; else when it is); the bundle npm uses on the host
# is copied whole for npm inside, with npm's registry and network settings
# (never its tokens, which stay the host user's).
chroot_host_trust() {
  local local_cas=/usr/local/share/ca-certificates bundle= key value
  local copied=/etc/ssl/host-ca-certificates.crt npmrc=
  if [ -d "$local_cas" ]; then
    mkdir -p "$system$local_cas"
    cp -RL "$local_cas/." "$system$local_cas/"
    if [ -x "$system/usr/sbin/update-ca-certificates" ]; then
      chroot "$system" update-ca-certificates >/dev/null 2>&1 || echo "update-ca-certificates failed in $system" >&2
    fi
  fi
  if command -v npm >/dev/null; then
    bundle=$(npm config get cafile 2>/dev/null || true)
  fi
  case $bundle in null | undefined) bundle= ;; esac
  [ -z "$bundle" ] && bundle=${NODE_EXTRA_CA_CERTS:-}
  [ -z "$bundle" ] && [ -r /etc/ssl/certs/ca-certificates.crt ] && bundle=/etc/ssl/certs/ca-certificates.crt
  if [ -n "$bundle" ] && [ -r "$bundle" ]; then
    mkdir -p "$system/etc/ssl"
    cp -L "$bundle" "$system$copied"
    npmrc+="cafile=$copied"$'\n'
  fi
  if command -v npm >/dev/null; then
    for key in registry strict-ssl proxy https-proxy noproxy; do
      value=$(npm config get "$key" 2>/dev/null || true)
      case $value in '' | null | undefined) continue ;; esac
      npmrc+="$key=$value"$'\n'
    done
  fi
  if [ -n "$npmrc" ]; then
    # Both npm's global file and root's own (HOME=/root inside), whichever
    # place the release's npm reads.
    mkdir -p "$system/root"
    printf '%s' "$npmrc" >"$system/etc/npmrc"
    printf '%s' "$npmrc" >"$system/root/.npmrc"
  fi
}
