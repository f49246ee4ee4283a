#!/usr/bin/env bash
# Runs the leak probe (the command given) with the window programs' leak suppressions and
# passes only when LeakSanitizer reported every leak the probe planted: each name from the
# probe's "planted:" line must stand in a frame of a reported stack. The probe itself ends
# in failure then, which is what is expected of it.
set -uo pipefail

output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"

planted=$(printf '%s\n' "$output" | sed -n 's/^planted: //p' | head -1)
if [ -z "$planted" ]; then
  echo "check-leak-suppressions: the probe did not get to plant its leaks (exit status $status)" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "check-leak-suppressions: the probe ended cleanly: no leak was reported" >&2
  exit 1
fi
missing=0
for name in $planted; do
  if ! printf '%s\n' "$output" | grep -Eq "^ *#[0-9]+ 0x[0-9a-f]+ in .*\\b${name}\\b"; then
    echo "check-leak-suppressions: the leak in ${name} was not reported: a suppression hides it" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo "check-leak-suppressions: every planted leak was reported"
