#!/bin/sh
# The stand-in tunnel client (KELVAM_E2E_STAND_IN) with two additions for the
# end-to-end tests; without their variables it is the stand-in itself.
#
# KELVAM_E2E_WARNING_LINES, a number above 0: the output passes through a
# filter that adds that many warning lines right after the first edge
# registration (the tunnel is online then). Every warning is a new entry of
# the activity log and so a new state for the page, unlike the routine lines
# of the stand-in's own flood.
#
# KELVAM_E2E_LINGER_SECONDS, above 0: a helper leaves the client's process
# group and keeps its output open for that long after the client has gone, as
# the helpers of real programs sometimes do. Stopping then takes as long as
# the program waits for the last output lines, long enough to be seen.
lines=${KELVAM_E2E_WARNING_LINES:-0}
if [ "$lines" -gt 0 ] 2>/dev/null && [ "${1:-}" != "--version" ]; then
  "$KELVAM_E2E_STAND_IN" "$@" 2>&1 | {
    flooded=0
    while IFS= read -r line; do
      printf '%s\n' "$line"
      case $flooded:$line in
        0:*"Registered tunnel connection"*)
          flooded=1
          awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "2026-12-15T08:00:00Z WRN warning %d of a flood\n", i }'
          ;;
      esac
    done
  } >&2
  exit 0
fi
linger=${KELVAM_E2E_LINGER_SECONDS:-0}
if [ "$linger" != 0 ] && [ "${1:-}" != "--version" ]; then
  client=$$
  setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; sleep "$2"' linger "$client" "$linger" &
fi
exec "$KELVAM_E2E_STAND_IN" "$@"
