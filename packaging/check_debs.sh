#!/usr/bin/env bash
# Builds the Debian packages from a build tree into a scratch folder (as
# scripts/package.sh does) and checks them as a Debian user and Debian's
# tools would: what dpkg-deb lists, the dependencies dpkg-shlibdeps found,
# the desktop entry and AppStream metainfo inside, the programs inside
# running without a display, lintian's errors, and that apt can resolve
# them on a machine where nothing is installed yet. As root, with user
# namespaces, it also installs both packages with apt into a throw-away
# overlay of this machine, starts the relay as the package's user and
# reaches its /health.
#   check_debs.sh BUILD_DIR SCRATCH_DIR
# Exits 77 (skipped) when the programs are not built or a tool is missing.
set -uo pipefail
build="$1"
scratch="$2"

skip() { echo "packaging: skipped: $*"; exit 77; }
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -x "$build/app/veloway" ] || skip "veloway is not built"
[ -x "$build/tools/relay/veloway-relay" ] || skip "veloway-relay is not built"
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh)"
done

rm -rf "$scratch"
mkdir -p "$scratch"
if ! (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
app=$(ls "$scratch"/out/veloway_*.deb 2>/dev/null)
relay=$(ls "$scratch"/out/veloway-relay_*.deb 2>/dev/null)
[ -f "$app" ] && [ -f "$relay" ] || { ls -R "$scratch/out"; echo "FAIL: both packages"; exit 1; }
echo "built $(basename "$app") and $(basename "$relay")"

# ---- control fields
field() { dpkg-deb --field "$1" "$2"; }
expect_field() {  # expect_field DEB FIELD REGEX
  local value
  value=$(field "$1" "$2")
  [[ "$value" =~ $3 ]] || bad "$(basename "$1") $2 is '$value', expected /$3/"
}
expect_no_dep() {  # expect_no_dep DEB PACKAGE
  [[ ",$(field "$1" Depends | tr -d ' ')," == *",$2"[\ \(,]* ]] && bad "$(basename "$1") depends on $2"
  return 0
}
expect_field "$app" Package '^veloway$'
expect_field "$app" Architecture '^amd64$|^arm64$'
expect_field "$app" Version '^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$'
expect_field "$app" Maintainer '.+ <.+@.+>'
expect_field "$app" Section '^net$'
# From the binary (dpkg-shlibdeps), and the one program it runs.
for dep in libc6 libstdc\\+\\+6 libssl3 libcurl4 libgtk-3-0 libwebkit2gtk-4.1-0 procps; do
  expect_field "$app" Depends "(^|, )$dep( |,|$)"
done
expect_field "$app" Recommends 'chromium'
expect_field "$relay" Package '^veloway-relay$'
for dep in libc6 libstdc\\+\\+6 libssl3 adduser; do
  expect_field "$relay" Depends "(^|, )$dep( |,|$)"
done
# The relay is a server program: no desktop libraries.
for dep in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4; do expect_no_dep "$relay" "$dep"; done
# (Output is kept before grep reads it: with pipefail, grep -q leaving early
# would fail the pipe.)
info=$(dpkg-deb --info "$relay")
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || bad "veloway-relay has no executable $script"
done

# ---- contents: exactly these files, all owned by root
files() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
owners() { dpkg-deb --contents "$1" | awk '{print $2}' | sort -u | tr '\n' ' '; }
expect_files() {  # expect_files DEB FILE...
  local want got
  want=$(printf '%s\n' "${@:2}" | sort)
  got=$(files "$1")
  [ "$want" = "$got" ] || bad "$(basename "$1") holds other files:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
  [ "$(owners "$1")" = "root/root " ] || bad "$(basename "$1") has files not owned by root: $(owners "$1")"
}
expect_files "$app" \
  ./usr/bin/veloway \
  ./usr/share/applications/veloway.desktop \
  ./usr/share/doc/veloway/changelog.Debian.gz \
  ./usr/share/doc/veloway/copyright \
  ./usr/share/icons/hicolor/scalable/apps/veloway.svg \
  ./usr/share/man/man1/veloway.1.gz \
  ./usr/share/metainfo/io.github.veloway.veloway.metainfo.xml
expect_files "$relay" \
  ./usr/bin/veloway-relay \
  ./usr/lib/systemd/system/veloway-relay.service \
  ./usr/share/doc/veloway-relay/changelog.Debian.gz \
  ./usr/share/doc/veloway-relay/copyright \
  ./usr/share/man/man1/veloway-relay.1.gz

# ---- what is inside
root="$scratch/root"
dpkg-deb -x "$app" "$root"
dpkg-deb -x "$relay" "$root"
out=$(desktop-file-validate "$root/usr/share/applications/veloway.desktop" 2>&1) || bad "desktop-file-validate: $out"
[ -z "$out" ] || bad "desktop-file-validate says: $out"
out=$(appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.github.veloway.veloway.metainfo.xml" 2>&1) ||
  bad "appstreamcli validate: $out"
unit="$root/usr/lib/systemd/system/veloway-relay.service"
grep -qx 'ExecStart=/usr/bin/veloway-relay --listen 127.0.0.1:8080 --threads 2' "$unit" || bad "the unit does not start /usr/bin/veloway-relay"
grep -qx 'User=veloway-relay' "$unit" || bad "the unit does not run as the package's user"
kind=$(file "$root/usr/bin/veloway")
[[ "$kind" == *stripped* && "$kind" != *"not stripped"* ]] || bad "veloway is not stripped: $kind"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/veloway" --help 2>&1) && [[ "$out" == usage:* ]] ||
  bad "the packaged veloway --help without a display: $out"
out=$("$root/usr/bin/veloway-relay" --help 2>&1) && [[ "$out" == *usage:* ]] || bad "the packaged veloway-relay --help: $out"

# ---- lintian: errors fail, warnings are listed
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$app" "$relay" >"$scratch/lintian.txt" 2>&1
  grep -E '^E: ' "$scratch/lintian.txt" && bad "lintian reports errors"
  echo "lintian (warnings and notes):"
  grep -vE '^E: ' "$scratch/lintian.txt" | sed 's/^/  /'
else
  echo "lintian is not installed: not run"
fi

# ---- apt on a machine with nothing installed: every dependency resolves
# from this machine's package lists (Debian 12's), and apt names them.
policy=$(apt-cache policy libc6 2>/dev/null)
if [[ "$policy" =~ Candidate:\ [0-9] ]]; then
  : >"$scratch/empty-status"
  if apt-get --simulate -o Dir::State::status="$scratch/empty-status" -o Debug::NoLocking=1 \
      install "$app" "$relay" >"$scratch/apt.txt" 2>&1; then
    for p in veloway veloway-relay libwebkit2gtk-4.1-0 libgtk-3-0 libssl3 adduser procps; do
      grep -q "^Inst $p " "$scratch/apt.txt" || bad "apt on an empty machine would not install $p"
    done
    echo "apt on an empty machine: $(grep -c '^Inst ' "$scratch/apt.txt") packages in all"
  else
    cat "$scratch/apt.txt"
    bad "apt cannot resolve the packages' dependencies on an empty machine"
  fi
else
  echo "no apt package lists on this machine: the dependency resolution was not tried"
fi

# ---- a real installation with apt, into an overlay of this machine
install_check() {
  local ov="$scratch/overlay"
  mkdir -p "$ov/upper" "$ov/work" "$ov/merged"
  cp "$app" "$relay" "$ov/"
  unshare --mount --pid --fork bash -euo pipefail -c '
    ov="$1"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$ov/merged"
    mount -t proc proc "$ov/merged/proc"
    mount --rbind /dev "$ov/merged/dev"
    mkdir -p "$ov/merged/tmp/debs"
    mount --bind "$ov" "$ov/merged/tmp/debs"
    chroot "$ov/merged" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c "
      apt-get install -y -qq --no-install-recommends /tmp/debs/\$(basename $2) /tmp/debs/\$(basename $3) >/tmp/apt-install.log 2>&1 ||
        { cat /tmp/apt-install.log; exit 1; }
      getent passwd veloway-relay | grep -q :/nonexistent: || { echo no system user veloway-relay; exit 1; }
      setpriv --reuid=veloway-relay --regid=veloway-relay --clear-groups /usr/bin/veloway-relay --listen 127.0.0.1:0 >/tmp/relay.out 2>&1 &
      for i in \$(seq 100); do grep -qm1 ^http:// /tmp/relay.out && break; sleep 0.1; done
      url=\$(grep -om1 \"^http://[^ ]*\" /tmp/relay.out)
      curl -fsS --noproxy \"*\" \"\$url/health\" | grep -q . || { echo no /health at \$url; exit 1; }
      [ \"\$(ps -o user= -p \$!)\" = veloway-relay ] || { echo the relay does not run as veloway-relay; exit 1; }
      kill \$!
      env -u DISPLAY /usr/bin/veloway --help | grep -q ^usage: || { echo veloway --help failed; exit 1; }
      apt-get purge -y -qq veloway veloway-relay >/tmp/apt-purge.log 2>&1 || { cat /tmp/apt-purge.log; exit 1; }
      echo \"installed with apt, relay answered \$url/health as veloway-relay, veloway --help ran, purged\"
    "
  ' bash "$ov" "$app" "$relay"
}
if [ "$(id -u)" -eq 0 ] && unshare --mount --pid --fork true 2>/dev/null; then
  install_check || bad "installing the packages with apt into an overlay of this machine"
  rm -rf "$scratch/overlay"
else
  echo "not root or no namespaces: the installation with apt was not tried"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
rm -rf "$scratch"
echo "the Debian packages are as they should be"
