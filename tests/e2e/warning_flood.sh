#!/bin/sh
# The stand-in tunnel client, preceded by a flood of warning lines when
# KELVAM_E2E_WARNING_LINES is a number above 0: every warning is a new entry
# of the activity log and so a new state for the page, unlike the routine
# lines of the stand-in's own flood. The stand-in is KELVAM_E2E_STAND_IN.
lines=${KELVAM_E2E_WARNING_LINES:-0}
if [ "$lines" -gt 0 ] 2>/dev/null && [ "${1:-}" != "--version" ]; then
  awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "2026-12-15T08:00:00Z WRN warning %d of a flood\n", i }' >&2
fi
exec "$KELVAM_E2E_STAND_IN" "$@"
