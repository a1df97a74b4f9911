#!/bin/sh
# The temporary browser of the end-to-end suite: Debian's Chromium with what
# it needs to run here and nothing else — headless, without its sandbox (the
# suite runs as root), and sending loopback addresses through the tunnel like
# any other (Chromium otherwise goes to them directly). The command line the
# program built is kept (VELOWAY_E2E_CHROME_ARGS) for the suite to check.
# exec keeps the process the program started, so its kill reaches Chromium.
if [ -n "$VELOWAY_E2E_CHROME_ARGS" ]; then
  printf '%s\n' "$@" > "$VELOWAY_E2E_CHROME_ARGS.tmp" && mv "$VELOWAY_E2E_CHROME_ARGS.tmp" "$VELOWAY_E2E_CHROME_ARGS"
fi
# The run is loopback-only: a start page anywhere else is a fault of the suite.
for last in "$@"; do :; done
case "$last" in
  http://127.*) ;;
  *) echo "chrome-wrapper: refusing start page $last (not on loopback)" >&2; exit 1 ;;
esac
exec "${VELOWAY_CHROMIUM:-/usr/bin/chromium}" --no-sandbox --headless=new '--proxy-bypass-list=<-loopback>' --disable-gpu "$@"
