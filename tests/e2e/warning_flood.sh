#!/bin/sh
# The stand-in tunnel client. When KELVAM_E2E_WARNING_LINES is a number above
# 0, its output passes through a filter that adds that many warning lines
# right after the first edge registration (the tunnel is online then): every
# warning is a new entry of the activity log and so a new state for the page,
# unlike the routine lines of the stand-in's own flood. The stand-in is
# KELVAM_E2E_STAND_IN.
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
exec "$KELVAM_E2E_STAND_IN" "$@"
