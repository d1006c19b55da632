# A share over a slow network: sshfs with a round trip of 2 × $slow_share_delay_ms ms to its
# server, where each request the client waits for costs a round trip. Sourced by bench/run.

echo "a share over a slow network" >&2
scratch=$work/share-slow
delay="sshfs at $((2 * slow_share_delay_ms)) ms a round trip"

# slow_share_case TITLE COUNT KIB LIMIT NAME=COMMAND WHAT: COUNT archives of KIB KiB on the share,
# pairling beside the cp -n loop, held to LIMIT of it, and the side NAME=COMMAND, said to be WHAT.
slow_share_case() {
  local title=$1 count=$2 limit=$4 other=$5 what=$6
  SHARE_DELAY_MS=$slow_share_delay_ms share_with_archives sshfs "$scratch" "$title" "$2" "$3" ||
    return 0
  # The partners are removed before each run, untimed: through the share, so that the client's
  # caches see them go, at a round trip or two each.
  sides=(
    "pairling=$pairling $dir && sync"
    "cp -n loop=cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
    "${other//@dir@/$dir}")
  [[ -n ${PAIRLING_BASELINE:-} ]] && sides+=("pairling, baseline build=$PAIRLING_BASELINE $dir && sync")
  runs=$share_runs compare "$title" --prepare "find $dir -name '*_d.szs' -delete" -- "${sides[@]}"
  target "$title, against the cp -n loop" "${ratios[0]}" "$limit"
  say ""
  say "Each side ran $share_runs times after one warm-up, its partners removed before each run, untimed; the load average as they began: $(cut -d ' ' -f 1-3 /proc/loadavg)."
  say "Against $what, pairling takes ${ratios[1]} of its time."
  [[ -n ${PAIRLING_BASELINE:-} ]] && say "This build takes ${ratios[2]} of the baseline build's time here."
  # Ctrl-C (SIGTERM, handled as it: a script's background job ignores SIGINT) at moments spread
  # over a run: the seconds from the signal to the run's end, the worst of them, and what the
  # interrupted runs left that the next run cleared.
  worst=0 times=()
  for offset in "${slow_share_interrupts[@]}"; do
    find "$dir" -name '*_d.szs' -delete
    read -r took status < <(interrupted_run "$dir" "$offset" "$work/interrupted.out")
    times+=("$offset s: $took s ($status)")
    worst=$(awk -v a="$worst" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
  done
  say ""
  say "SIGTERM, handled as Ctrl-C, at ${#slow_share_interrupts[@]} moments of a run (seconds into it: seconds to its end, status): $(IFS=';'; echo "${times[*]}" | sed 's/;/; /g'). The worst: $worst s."
  target "$title, worst seconds from Ctrl-C to the end of the run" "$worst" 2
  # A low descriptor limit: the run makes its copies one after another and succeeds.
  find "$dir" -name '*_d.szs' -delete
  status=0
  bash -c "ulimit -n 12 && exec $pairling $dir" >/dev/null || status=$?
  whole=0
  for f in "$dir"/*_d.szs; do cmp -s "$f" "${f%_d.szs}.szs" && whole=$((whole + 1)); done
  say ""
  say "At \`ulimit -n 12\`: the run ended with status $status, with $whole whole partners of $count archives."
  target "$title, partners missing or not whole after a run at ulimit -n 12" "$((count - whole))" 0
  bash "$root/tests/support/network_share.sh" stop sshfs "$scratch"
  rm -rf "$scratch"
}

# The second loop keeps pairling's promises: each partner is copied under a temporary name,
# flushed, given its name by a link that never replaces, and that name flushed (a flush of the
# folder, which sshfs cannot send, and of the partner, which commits the names before it).
slow_share_case "A share over a slow network: $delay, $slow_share_archives archives of $slow_share_kib KiB" \
  "$slow_share_archives" "$slow_share_kib" 0.5 \
  "durable loop=cd @dir@ && for f in *.szs; do p=\${f%.szs}_d.szs; cp \"\$f\" .loop.tmp && sync .loop.tmp && ln .loop.tmp \"\$p\" && rm .loop.tmp && sync . \"\$p\" || exit 1; done && sync" \
  "the loop that keeps its promises"

# Large archives, where the share's wire rather than its round trips sets the pace; beside the
# loop, sixteen cp -n at once.
slow_share_case "Large archives on a share over a slow network: $delay, $slow_share_large_archives archives of $slow_share_large_kib KiB" \
  "$slow_share_large_archives" "$slow_share_large_kib" 0.8 \
  "xargs -P16 cp -n=cd @dir@ && ls *.szs | sed 's/\\.szs\$//' | xargs -P16 -I{} cp -n {}.szs {}_d.szs && sync" \
  "\`xargs -P16 cp -n\`"
