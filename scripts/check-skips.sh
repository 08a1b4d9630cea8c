#!/usr/bin/env bash
# Usage: check-skips.sh ALLOWED-LIST CTEST-OUTPUT
# Fails when ctest's output (what `ctest` printed, saved to a file) names a
# skipped test that the list of allowed skips does not (see
# tests/allowed-skips/README.md), or when an entry of the list gives no
# reason. Prints each skip it found and whether it was allowed.
set -euo pipefail
list="$1"
log="$2"

patterns=()
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in '' | '#'*) continue ;; esac
  name="${line%%#*}"
  reason="${line#*#}"
  name="${name%"${name##*[![:space:]]}"}"
  if [ "$reason" = "$line" ] || [ -z "${reason//[[:space:]]/}" ]; then
    echo "check-skips: $list: no reason given for: $name" >&2
    exit 1
  fi
  patterns+=("$name")
done <"$list"

unexpected=0
# ctest lists them as "	 12 - Suite.Name  # GetParam() = … (Skipped)".
while IFS= read -r test; do
  allowed=no
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a pattern
    if [[ "$test" == $pattern ]]; then
      allowed=yes
      break
    fi
  done
  if [ "$allowed" = yes ]; then
    echo "skipped, allowed: $test"
  else
    echo "check-skips: skipped, not on $list: $test" >&2
    unexpected=1
  fi
done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sed 's/  # GetParam() = .*//')
exit "$unexpected"
