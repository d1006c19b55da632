# Slow cards: lines, silences and Ctrl-C, for many archives, for small ones ahead of a large one,
# and for a card that slows down. Sourced by bench/run.

echo "slow card" >&2
# Its figures, and those of the busy file system, are of single runs.
say ""
say "### A slow card: $card_archives archives of $((card_kib * 2 / 3)) to $((card_kib * 4 / 3)) KiB on ext4, written at $card_rate B/s"
say ""
if /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
  mkdir -p "$card/contents"
  for i in $(seq "$card_archives"); do
    head -c $(((card_kib * 2 / 3 + RANDOM % (card_kib * 2 / 3)) * 1024)) /dev/urandom >"$card/contents/track$i.szs"
  done
  bytes=$(du -cb "$card/contents" | tail -n 1 | cut -f1)
  start_card "$card" "$card_rate"
  on_card=$card/root
  rm -f "$on_card"/*_d.szs; cold
  read -r first silence total lines < <(strace -f --seccomp-bpf -e trace=syncfs,fsync,fdatasync \
    -o "$work/card.trace" "$pairling" "$on_card" | line_times)
  flushes=$(grep -cE 'syncfs|fsync' "$work/card.trace")
  rule_batches=$(( (card_archives + 255) / 256 > (bytes + 268435455) / 268435456 ? (card_archives + 255) / 256 : (bytes + 268435455) / 268435456 ))
  rm -f "$on_card"/*_d.szs; cold
  read -r loop_first loop_silence loop_total _ < <(cd "$on_card" && { for f in *.szs; do cp -n "$f" "${f%.szs}_d.szs" && echo "$f"; done; sync; } | line_times)
  say "| Side | First line | Longest silence | Total |"
  say "|---|---|---|---|"
  say "| pairling | $first s | $silence s | $total s |"
  say "| shell loop of \`cp -n\`, then \`sync\` | $loop_first s | $loop_silence s | $loop_total s |"
  say ""
  say "pairling wrote $lines lines and made $flushes flush calls (\`syncfs\` and \`fsync\`, counted with strace): a flush of each file or one of the file system, and one of the directory, a batch; batches of at most 256 files or 256 MiB alone would have been $rule_batches here."
  target "A slow card, seconds to the first line" "$first" 3
  target "A slow card, longest silence in seconds" "$silence" 5
  target "A slow card, total against the shell loop" "$(ratio "$total" "$loop_total")" 1.05
  rm -f "$on_card"/*_d.szs; cold
  read -r acted _ < <(interrupted_run "$on_card" "$card_interrupt" "$work/card.out")
  reported=$(grep -c ' has been copied from ' "$work/card.out" || true)
  present=$(find "$on_card" -name '*_d.szs' | wc -l)
  say ""
  say "SIGTERM, handled as Ctrl-C, $card_interrupt s into a run: the run ended $acted s later, having reported $reported partners; $present partners were on the card."
  target "A slow card, seconds from Ctrl-C to the end of the run" "$acted" 3
  stop_card "$card"

  echo "small archives ahead of a large one on a slow card" >&2
  large=$work/large-card
  say ""
  say "### $ahead archives of $ahead_kib KiB, then one of $large_card_mib MiB, on a slow card written at $large_card_rate B/s"
  say ""
  make_copy_set "$large/contents" "$ahead" "$ahead_kib" 0
  # Named to come after the small ones.
  head -c $((large_card_mib * 1024 * 1024)) /dev/urandom >"$large/contents/zlarge.szs"
  start_card "$large" "$large_card_rate"
  cold
  read -r acted status < <(interrupted_run "$large/root" "$large_card_interrupt" "$work/large.out")
  last_ahead=$(awk '/track[0-9]*_d.szs/ { t = $1 } END { print t + 0 }' "$work/large.out")
  reported=$(grep -c 'track[0-9]*_d.szs has been copied' "$work/large.out" || true)
  kept=$(find "$large/root" -name 'track*_d.szs' | wc -l)
  left=$(find "$large/root" -name 'zlarge_d.szs' -o -name '.pairling-*' | wc -l)
  say "The last of the $ahead small archives was reported $last_ahead s into the run. SIGTERM, handled as Ctrl-C, $large_card_interrupt s in, while the large one was copied and written to the card: the run ended $acted s later, with status $status (143: ended by the signal), having reported $reported of the small archives; $kept of their partners were on the card, and $left partners or temporaries of the large one."
  target "Small archives ahead of a large one on a slow card, seconds to the last of their lines" "$last_ahead" 3
  target "Small archives ahead of a large one on a slow card, their partners not on the card after Ctrl-C" "$((ahead - kept))" 0
  target "One large archive on a slow card, seconds from Ctrl-C to the end of the run" "$acted" 2
  stop_card "$large"

  echo "a card that slows down" >&2
  slowing=$work/slowing-card
  say ""
  say "### A card that slows down: $slowing_archives archives of $slowing_kib KiB, written at ${slowing_rates[0]} B/s, then at ${slowing_rates[1]} B/s once ${slowing_rates[2]} B were written"
  say ""
  make_copy_set "$slowing/contents" "$slowing_archives" "$slowing_kib" 0
  start_card "$slowing" "${slowing_rates[@]}"
  cold
  read -r first silence total lines < <("$pairling" "$slowing/root" | line_times)
  say "pairling wrote its first line $first s into the run, and its $lines lines in $total s; its longest silence was $silence s (a batch sized at the first pace, flushed whole at the second, would have been silent for about $(awk -v b="${slowing_rates[0]}" -v r="${slowing_rates[1]}" 'BEGIN { printf "%.0f", 2 * b / r }') s)."
  target "A card that slows down, longest silence in seconds" "$silence" 5
  stop_card "$slowing"
else
  say "Skipped: Debian's python3-fusepy is not installed."
  targets+=("| A slow card | — | — | not measured here |")
fi
