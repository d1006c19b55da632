#!/usr/bin/env bash
# Counts the Windows calls pairling makes for each archive, through the test build's table of
# calls (pairling_with_faults, PAIRLING_CALL_COUNTS): a run on 1 archive and one on 1 + N, each
# in a fresh folder under PARENT; prints each entry's calls per archive ((second - first) / N),
# the entries that make none left out, and their sum. PARENT may be a disk's folder or a share's.
#
#   win32_call_counts.sh PAIRLING_WITH_FAULTS_EXE PARENT [N]    (N: 20)
#
# Runs the program under wine64 with the caller's WINEPREFIX.
set -euo pipefail
program=$(realpath "$1") parent=$2 extra=${3:-20}
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
folder=$(mktemp -d "$parent/call-counts.XXXXXX")
trap 'rm -rf "$folder"' EXIT

count_calls() {  # ARCHIVES: counts the calls of a run on that many archives of 4 KiB, sorted
  rm -rf "$folder/archives"
  mkdir "$folder/archives"
  for i in $(seq "$1"); do head -c 4096 /dev/urandom >"$folder/archives/track$i.szs"; done
  PAIRLING_CALL_COUNTS="Z:$folder/counts" "$wine64" "$program" "Z:$folder/archives" >/dev/null
  sort "$folder/counts" >"$folder/counts-$1"
}

count_calls 1
count_calls $((1 + extra))
join "$folder/counts-1" "$folder/counts-$((1 + extra))" |
  awk -v n="$extra" '{ d = ($3 - $2) / n; sum += d; if (d != 0) printf "%s %.2f\n", $1, d }
                     END { printf "total %.2f\n", sum }'
