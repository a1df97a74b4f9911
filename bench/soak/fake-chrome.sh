#!/bin/sh
# Stands in for the temporary browser during the soak run: writes the command
# line it was given (the tunnel port is in --proxy-server) and stays until
# the session kills it. The traffic itself comes from soak.mjs.
if [ -n "$VELOWAY_SOAK_CHROME_ARGS" ]; then
  printf '%s\n' "$@" > "$VELOWAY_SOAK_CHROME_ARGS.tmp" && mv "$VELOWAY_SOAK_CHROME_ARGS.tmp" "$VELOWAY_SOAK_CHROME_ARGS"
fi
exec sleep 86400
