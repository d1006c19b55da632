# The 64-bit Windows build under wine on a slow exFAT card (exfat-fuse over the throttled image):
# Ctrl-C with one large archive under way, and the lines of many archives. Sourced by bench/run.

say ""
say "### The Windows build on a slow exFAT card"
say ""
windows_needs
/usr/bin/python3 -c 'import fusepy' 2>/dev/null || skipped="Debian's python3-fusepy is not installed"
command -v mount.exfat-fuse >/dev/null || skipped="exfat-fuse is not installed"
if [[ -n $skipped ]]; then
  not_measured "The Windows build on a slow exFAT card" "$skipped"
  return 0
fi
echo "the Windows build on a slow exFAT card" >&2
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 --target pairling >/dev/null
windows_pairling=$root/build/windows64/pairling/pairling.exe
start_wine "$wine64"

say "SIGINT, which wine gives the program as the console's Ctrl-C, $large_card_interrupt s into a run of \`pairling.exe\` under wine64 copying one archive of $large_card_mib MiB to an exFAT card written at $large_card_rate B/s; then $windows_card_archives archives of $windows_card_mib MiB copied to the same card."
say ""
windows_card=$work/windows-card
mkdir -p "$windows_card/contents/large" "$windows_card/contents/tracks"
head -c $((large_card_mib * 1024 * 1024)) /dev/urandom >"$windows_card/contents/large/large.szs"
for i in $(seq "$windows_card_archives"); do
  head -c $((windows_card_mib * 1024 * 1024)) /dev/urandom >"$windows_card/contents/tracks/track$i.szs"
done
if start_card_of exfat "$windows_card" "$large_card_rate" 2>/dev/null && mountpoint -q "$windows_card/root"; then
  cold
  read -r acted status < <(interrupted_run "Z:$windows_card/root/large" "$large_card_interrupt" \
    "$work/windows.out" INT "$wine64" "$windows_pairling")
  left=$(find "$windows_card/root/large" -name 'large_d.szs' -o -name '.pairling-*' | wc -l)
  reported=$(grep -c ' has been copied from ' "$work/windows.out" || true)
  cold
  read -r first silence total lines < <("$wine64" "$windows_pairling" "Z:$windows_card/root/tracks" | line_times)
  stop_card "$windows_card"
  say "| Seconds from Ctrl-C to the end of the run | Status | Partners reported | Partners or temporaries left | $windows_card_archives archives: first line | Longest silence | Total | Lines |"
  say "|---|---|---|---|---|---|---|---|"
  say "| $acted | $status | $reported | $left | $first s | $silence s | $total s | $lines |"
  say ""
  say "Status 58 is the low byte of STATUS_CONTROL_C_EXIT (0xC000013A), all of it that wine hands Linux."
  target "One large archive on a slow exFAT card, the Windows build, seconds from Ctrl-C to the end of the run" "$acted" 2
  target "The Windows build on a slow exFAT card, longest silence in seconds" "$silence" 5
else
  stop_card "$windows_card"
  say "Skipped: the exFAT card cannot be mounted here."
  targets+=("| The Windows build on a slow exFAT card | — | — | not measured here: cannot mount |")
fi
rm -rf "$windows_card"
stop_wine
