#!/usr/bin/env bash
# Proves the README on a fresh Debian 12: bootstraps a bookworm root (once,
# kept as a pristine copy), copies it, puts a clean clone in and runs the
# README's two commands there as root (the test command, then the run command
# under Xvfb until the window is up, with a screenshot), then installs the
# Debian packages with apt into a second clean copy. Too slow for CI (a full
# build and test run on this machine's cores); run it by hand as root.
#
#   scripts/fresh-machine.sh [options]
#     --pristine DIR   the bootstrapped root, made when missing and never
#                      changed after (default /var/tmp/veloway-fresh/pristine)
#     --out DIR        where the run's copy of the root, its logs and the
#                      screenshot go (default /var/tmp/veloway-fresh/run-<time>)
#     --repo PATH      repository to clone (default: this one); only what is
#                      committed on its checked-out branch goes in
#     --mirror URL     Debian mirror for the bootstrap (default: the one this
#                      machine's apt sources use for its main Debian suite)
#     --window-wait N  seconds the run command has to show its window (default 900:
#                      it may build what the tests did not)
#     --skip-tests     run only the run command (the test command still builds
#                      nothing for it then: the run command builds on its own)
#     --keep-root      keep the run's root afterwards (it holds a full build)
#     --packages-from DIR
#                      only the packages' part: install the .debs already in
#                      DIR (scripts/package.sh's output of this machine) into
#                      a clean copy of the root, with no clone and no build
#     --test-command C, --run-command C
#                      other commands in their place (to try this script
#                      itself quickly; the proof is the README's commands)
#
# Exit status: 0 when all of it did what the README says, 1 otherwise; the
# summary is in OUT/summary.txt.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/apt-sources.sh"
pristine=/var/tmp/veloway-fresh/pristine
out=""
repo="$here"
mirror=""
window_wait=900
skip_tests=0
keep_root=0
packages_from=""
test_command=scripts/test.sh
run_command=scripts/run.sh
while [ $# -gt 0 ]; do
  case "$1" in
    --pristine) pristine="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --repo) repo="$2"; shift 2 ;;
    --mirror) mirror="$2"; shift 2 ;;
    --window-wait) window_wait="$2"; shift 2 ;;
    --skip-tests) skip_tests=1; shift ;;
    --keep-root) keep_root=1; shift ;;
    --packages-from) packages_from="$(cd "$2" && pwd)"; shift 2 ;;
    --test-command) test_command="$2"; shift 2 ;;
    --run-command) run_command="$2"; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "fresh-machine: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
out="${out:-/var/tmp/veloway-fresh/run-$(date -u +%Y%m%dT%H%M%SZ)}"

need=(debootstrap Xvfb xwininfo xwd convert git)
[ -n "$packages_from" ] && need=(debootstrap curl)
for tool in "${need[@]}"; do
  command -v "$tool" >/dev/null || {
    echo "fresh-machine: needs $tool on this machine (apt-get install debootstrap xvfb x11-utils x11-apps imagemagick git)" >&2
    exit 2
  }
done

log() { echo "[$(date -u +%H:%M:%S)] $*" | tee -a "$out/summary.txt" >&2; }

mkdir -p "$out"
: > "$out/summary.txt"

# 1. The pristine root: made once, only ever copied from.
if [ ! -x "$pristine/bin/bash" ]; then
  # The archive this machine already trusts, unless one was given; its
  # security suite too when the machine names one.
  apt_files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  security=""
  if [ -z "$mirror" ]; then
    mirror=$(apt_source_uri '^[a-z]+$' "${apt_files[@]}") || {
      log "no Debian mirror: this machine's apt sources name none for a main suite; give one with --mirror URL"
      exit 2
    }
    security=$(apt_source_uri '-security$' "${apt_files[@]}") || security=""
  fi
  security="${security:-${mirror%/debian}/debian-security}"
  log "bootstrapping Debian 12 into $pristine from $mirror"
  rm -rf "$pristine.partial"
  mkdir -p "$(dirname "$pristine")"
  debootstrap --arch=amd64 bookworm "$pristine.partial" "$mirror" > "$out/debootstrap.log" 2>&1
  # What a Debian 12 installer sets up besides the main suite.
  cat > "$pristine.partial/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  mv "$pristine.partial" "$pristine"
fi

root="$out/root"
mounts=()
extra_ca=""
run_pgid=""
xvfb_pid=""

# Processes whose root is one of the copies: whatever the commands (or the
# packaged relay) left running.
processes_in_root() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$r" = "$root" ] || [ "$r" = "$out/pkgroot" ] && echo "${p#/proc/}"
  done
  return 0
}

cleanup() {
  set +e
  if [ -n "$run_pgid" ]; then kill -TERM -- "-$run_pgid" 2>/dev/null; sleep 1; kill -KILL -- "-$run_pgid" 2>/dev/null; fi
  local left
  left=$(processes_in_root)
  if [ -n "$left" ]; then
    log "ending processes left in the root: $(echo $left)"
    kill -KILL $left 2>/dev/null
    sleep 1
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[$i]}" 2>/dev/null || umount -lR "${mounts[$i]}" 2>/dev/null ||
      log "could not unmount ${mounts[$i]}"
  done
  mounts=()
  if [ "$keep_root" -eq 0 ] && [ -d "$root" ] && ! grep -q " $root/" /proc/mounts; then
    rm -rf "$root"
  fi
  if [ "$keep_root" -eq 0 ] && [ -d "$out/pkgroot" ] && ! grep -q " $out/pkgroot/" /proc/mounts; then
    rm -rf "$out/pkgroot"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status=0

# Steps 2-4 are the README's commands; --packages-from skips to step 5.
if [ -z "$packages_from" ]; then
  # 2. A copy of the pristine root and a clean clone in it.
  log "copying the pristine root to $root"
  rm -rf "$root"
  cp -a "$pristine" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # A network that inspects TLS with a CA of its own (this machine's local CAs)
  # must be trusted in the copy too, or npm cannot reach its registry; a
  # machine on an ordinary network has none and copies nothing.
  if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    extra_ca=/etc/ssl/certs/ca-certificates.crt
  fi
  git clone --quiet --no-local --no-hardlinks "$repo" "$root/root/veloway"
  log "cloned $(git -C "$root/root/veloway" log -1 --format='%h %s')"

  mount_in() {  # mount_in <target under root> <mount args...>
    mkdir -p "$root/$1"
    local target="$root/$1"
    shift
    mount "$@" "$target"
    mounts+=("$target")
  }
  mount_in proc -t proc proc
  mount_in sys -t sysfs sysfs
  mount_in dev --rbind /dev
  mount --make-rslave "$root/dev"

  in_root() {  # in_root <command line>: runs it as root in the copy, in the clone
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DISPLAY="${DISPLAY_IN_ROOT:-}" ${extra_ca:+NODE_EXTRA_CA_CERTS=$extra_ca} \
      /bin/bash -c "cd /root/veloway && $1"
  }


  # 3. The test command.
  if [ "$skip_tests" -eq 0 ]; then
    log "running $test_command (log: $out/test.log)"
    started=$(date +%s)
    if in_root "$test_command" > "$out/test.log" 2>&1; then
      log "$test_command passed in $(( $(date +%s) - started )) s: $(grep -E 'tests passed|tests failed' "$out/test.log" | tail -1)"
    else
      status=1
      log "$test_command FAILED after $(( $(date +%s) - started )) s; its end:"
      tail -n 40 "$out/test.log" | tee -a "$out/summary.txt" >&2
    fi
  fi

  # 4. The run command under Xvfb: an X display of this machine that the root
  # reaches through the abstract socket (same network namespace) and a bind of
  # the socket folder.
  display=:$(( 90 + RANDOM % 400 ))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp > "$out/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.2; done
  mount_in tmp/.X11-unix --bind /tmp/.X11-unix

  log "running $run_command on display $display (log: $out/run.log)"
  started=$(date +%s)
  DISPLAY_IN_ROOT=$display ROOT="$root" RUN_COMMAND="$run_command" EXTRA_CA="$extra_ca" \
    setsid bash -c "$(declare -f in_root)"'; root=$ROOT; extra_ca=$EXTRA_CA; in_root "$RUN_COMMAND"' \
    > "$out/run.log" 2>&1 < /dev/null &
  run_pgid=$!
  window=""
  while [ $(( $(date +%s) - started )) -lt "$window_wait" ]; do
    window=$(xwininfo -display "$display" -root -tree 2>/dev/null | grep -m1 '"Veloway"' || true)
    [ -n "$window" ] && break
    kill -0 "$run_pgid" 2>/dev/null || break
    sleep 2
  done
  if [ -n "$window" ]; then
    # The page draws after the window maps; give it the time a person would.
    sleep 5
    xwd -display "$display" -root -silent | convert xwd:- "$out/window.png"
    log "the window came up after $(( $(date +%s) - started )) s: $(echo "$window" | sed 's/^ *//')"
    log "screenshot: $out/window.png"
    if ! kill -0 "$run_pgid" 2>/dev/null; then
      status=1
      log "but the run command had exited by the time of the screenshot"
    fi
  else
    status=1
    log "no window titled Veloway within $window_wait s; the run command's output ends:"
    tail -n 40 "$out/run.log" | tee -a "$out/summary.txt" >&2
  fi
fi

# 5. The Debian packages: built in the run's root (it has the build
# dependencies by now), installed with apt into a second, clean copy of the
# pristine root, where apt fetches what they depend on. There the relay
# starts as the package's system user (no systemd runs in a chroot: the
# program the unit starts, as the user it names) and answers /health, and
# `veloway --help` runs without a display.
pkgroot="$out/pkgroot"
in_pkgroot() {  # in_pkgroot <command line>: as root in the clean copy
  chroot "$pkgroot" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
check_packages() {
  local debs
  if [ -n "$packages_from" ]; then
    debs=("$packages_from"/*.deb)
    [ -e "${debs[0]}" ] || { log "no .deb in $packages_from (scripts/package.sh makes them)"; return 1; }
  else
    log "building the Debian packages with scripts/package.sh (log: $out/package.log)"
    if ! in_root scripts/package.sh > "$out/package.log" 2>&1; then
      log "scripts/package.sh FAILED; its end:"
      tail -n 40 "$out/package.log" | tee -a "$out/summary.txt" >&2
      return 1
    fi
    debs=("$root"/root/veloway/build/packages/*.deb)
  fi
  log "built: $(cd "$(dirname "${debs[0]}")" && echo *.deb)"
  rm -rf "$pkgroot"
  cp -a "$pristine" "$pkgroot"
  cp /etc/resolv.conf "$pkgroot/etc/resolv.conf"
  mkdir -p "$pkgroot/tmp/debs"
  cp "${debs[@]}" "$pkgroot/tmp/debs/"
  mkdir -p "$pkgroot/proc" "$pkgroot/dev"
  mount -t proc proc "$pkgroot/proc" && mounts+=("$pkgroot/proc")
  mount --rbind /dev "$pkgroot/dev" && mounts+=("$pkgroot/dev")
  mount --make-rslave "$pkgroot/dev"

  log "installing both packages with apt into a clean copy of the root (log: $out/package-install.log)"
  if ! in_pkgroot "apt-get update -qq && apt-get install -y -q /tmp/debs/*.deb" > "$out/package-install.log" 2>&1; then
    log "apt install FAILED; its end:"
    tail -n 40 "$out/package-install.log" | tee -a "$out/summary.txt" >&2
    return 1
  fi
  in_pkgroot "getent passwd veloway-relay" >> "$out/package-install.log" 2>&1 ||
    { log "the package made no system user veloway-relay"; return 1; }
  in_pkgroot "test -f /usr/lib/systemd/system/veloway-relay.service && ! systemctl is-enabled -q veloway-relay 2>/dev/null" ||
    { log "the relay's unit is missing or enabled"; return 1; }

  local relay_pid url="" ok=0
  in_pkgroot "exec setpriv --reuid=veloway-relay --regid=veloway-relay --clear-groups /usr/bin/veloway-relay --listen 127.0.0.1:0" \
    > "$out/package-relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do
    url=$(grep -om1 '^http://[^ ]*' "$out/package-relay.log" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  if [ -n "$url" ] && curl -fsS --noproxy '*' --max-time 10 "$url/health" > "$out/package-health.json" 2>&1; then
    log "veloway-relay from the package answered $url/health: $(cat "$out/package-health.json")"
    ok=1
  else
    log "veloway-relay from the package did not answer /health; its output:"
    tee -a "$out/summary.txt" < "$out/package-relay.log" >&2
  fi
  kill "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
  [ "$ok" -eq 1 ] || return 1

  if in_pkgroot "/usr/bin/veloway --help" > "$out/package-help.log" 2>&1 && grep -q '^usage:' "$out/package-help.log"; then
    log "veloway --help from the package runs without a display"
  else
    log "veloway --help from the package FAILED:"
    tee -a "$out/summary.txt" < "$out/package-help.log" >&2
    return 1
  fi
}
if check_packages; then
  log "the Debian packages install with apt on a fresh Debian 12 and work"
else
  status=1
fi

if [ "$status" -ne 0 ]; then
  log "RESULT: FAILED"
elif [ -n "$packages_from" ]; then
  log "RESULT: the Debian packages work on a fresh Debian 12"
else
  log "RESULT: both README commands and the Debian packages work on a fresh Debian 12"
fi
exit "$status"
