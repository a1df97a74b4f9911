#!/usr/bin/env bash
# The fresh-machine script's choice of Debian mirror (apt_source_uri) against
# sample apt sources as machines have them: the deb822 files of a current
# Debian, the one-line sources.list of an older install, entries commented out
# or disabled, and none at all. The hosts are made up.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../scripts/apt-sources.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# sample NAME: writes stdin to $work/NAME.
sample() { cat > "$work/$1"; }

sample debian.sources <<'EOF'
Types: deb
URIs: http://mirror.example/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# A source file as a person edits one: a stanza commented out, one disabled,
# sources only, a continued URIs field, other components first, and the
# stanza that counts last, without a blank line after it.
sample edited.sources <<'EOF'
# Types: deb
# URIs: http://commented.example/debian
# Suites: bookworm
# Components: main

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main

types: deb deb-src
uris:
 cdrom:/media/cdrom/
 https://cache.example:3142/debian
suites: trixie
components: contrib main non-free-firmware
EOF

sample sources.list <<'EOF'
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main

#deb http://commented.example/debian bookworm main
deb-src http://sources-only.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://one-line.example/debian bookworm main non-free-firmware
deb http://one-line.example/debian-security/ bookworm-security main
EOF

sample commented.list <<'EOF'
# deb http://commented.example/debian bookworm main
  #deb http://commented.example/debian bookworm-security main
deb http://other.example/ubuntu jammy-updates main
deb http://other.example/extra bookworm contrib
EOF

sample commented.sources <<'EOF'
#Types: deb
#URIs: http://commented.example/debian
#Suites: bookworm
#Components: main
EOF

: > "$work/empty.list"
: > "$work/empty.sources"

main='^[a-z]+$'
security='-security$'
# want      suite-re   files (relative to $work; "-" wants no mirror at all)
cases=(
  "http://mirror.example/debian|$main|debian.sources"
  "http://security.mirror.example/debian-security|$security|debian.sources"
  "https://cache.example:3142/debian|$main|edited.sources"
  "http://one-line.example/debian|$main|sources.list"
  "http://one-line.example/debian-security|$security|sources.list"
  "http://mirror.example/debian|$main|missing.sources debian.sources sources.list"
  "http://one-line.example/debian|$main|commented.sources sources.list debian.sources"
  "-|$main|commented.list"
  "-|$main|commented.sources"
  "-|$main|empty.list empty.sources"
  "-|$security|edited.sources"
  "-|$main|missing.sources missing.list"
  "-|$main|"
)

for c in "${cases[@]}"; do
  IFS='|' read -r want re names <<<"$c"
  files=()
  for n in $names; do files+=("$work/$n"); done
  got=$(apt_source_uri "$re" "${files[@]}")
  status=$?
  if [ "$want" = "-" ]; then
    if [ "$status" -eq 0 ] || [ -n "$got" ]; then
      echo "FAIL: $re in [$names]: wanted none, got \"$got\" (status $status)"
      failures=$((failures + 1))
    fi
  elif [ "$status" -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL: $re in [$names]: wanted $want, got \"$got\" (status $status)"
    failures=$((failures + 1))
  fi
done

echo "${#cases[@]} cases, $failures failed"
[ "$failures" -eq 0 ]
