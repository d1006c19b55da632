# Card file systems: ext4 in the kernel, and exFAT, NTFS and FAT through their FUSE drivers, on
# the same throttled card: Ctrl-C with a large archive under way, and a card that slows down.
# Sourced by bench/run.

if ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
  say ""
  say "### Card file systems"
  say ""
  say "Skipped: Debian's python3-fusepy is not installed."
  return 0
fi
echo "card file systems" >&2
say ""
say "### Card file systems: Ctrl-C with one archive of $large_card_mib MiB under way, and a card that slows down"
say ""
say "Each file system on the same throttled card: ext4 in the kernel, exFAT, NTFS and FAT through their FUSE drivers (\`exfat-fuse\`, \`ntfs-3g\`, \`fusefat\`). SIGTERM, handled as Ctrl-C, $kind_interrupt s into a run copying one archive of $large_card_mib MiB to a card written at $large_card_rate B/s; and the longest silence of a run copying $slowing_archives archives of $slowing_kib KiB to a card written at ${slowing_rates[0]} B/s, then at ${slowing_rates[1]} B/s once ${slowing_rates[2]} B were written."
say ""
say "| File system | Seconds from Ctrl-C to the end of the run | Status | Partners or temporaries left | Longest silence on the card that slows down | Its lines |"
say "|---|---|---|---|---|---|"
for kind in "${card_kinds[@]}"; do
  echo "  $kind" >&2
  kind_large=$work/card-$kind-large
  mkdir -p "$kind_large/contents"
  head -c $((large_card_mib * 1024 * 1024)) /dev/urandom >"$kind_large/contents/large.szs"
  if ! start_card_of "$kind" "$kind_large" "$large_card_rate" 2>/dev/null || ! mountpoint -q "$kind_large/root"; then
    stop_card "$kind_large"
    say "| $kind | — | — | — | — | — (cannot be mounted here) |"
    continue
  fi
  cold
  read -r acted status < <(interrupted_run "$kind_large/root" "$kind_interrupt" "$work/kind.out")
  left=$(find "$kind_large/root" -name 'large_d.szs' -o -name '.pairling-*' | wc -l)
  stop_card "$kind_large"
  rm -rf "$kind_large"
  kind_slowing=$work/card-$kind-slowing
  make_copy_set "$kind_slowing/contents" "$slowing_archives" "$slowing_kib" 0
  start_card_of "$kind" "$kind_slowing" "${slowing_rates[@]}"
  cold
  read -r _ silence _ lines < <("$pairling" "$kind_slowing/root" | line_times)
  stop_card "$kind_slowing"
  rm -rf "$kind_slowing"
  say "| $kind | $acted | $status | $left | $silence s | $lines |"
  target "One large archive on a slow $kind card, seconds from Ctrl-C to the end of the run" "$acted" 2
  target "A $kind card that slows down, longest silence in seconds" "$silence" 5
done
