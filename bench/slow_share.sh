# A share over a slow network: sshfs with a round trip of 2 × $slow_share_delay_ms ms to its
# server, where each request the client waits for costs a round trip. Sourced by bench/run.

echo "a share over a slow network" >&2
scratch=$work/share-slow
title="A share over a slow network: sshfs at $((2 * slow_share_delay_ms)) ms a round trip, $slow_share_archives archives of $slow_share_kib KiB"
if SHARE_DELAY_MS=$slow_share_delay_ms share_with_archives sshfs "$scratch" "$title" \
  "$slow_share_archives" "$slow_share_kib"; then
  # The partners are removed before each run, untimed: through the share, so that the client's
  # caches see them go, at a round trip or two each.
  # The second loop keeps pairling's promises: each partner is copied under a temporary name,
  # flushed, given its name by a link that never replaces, and that name flushed (a flush of the
  # folder, which sshfs cannot send, and of the partner, which commits the names before it).
  sides=(
    "pairling=$pairling $dir && sync"
    "cp -n loop=cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
    "durable loop=cd $dir && for f in *.szs; do p=\${f%.szs}_d.szs; cp \"\$f\" .loop.tmp && sync .loop.tmp && ln .loop.tmp \"\$p\" && rm .loop.tmp && sync . \"\$p\" || exit 1; done && sync")
  [[ -n ${PAIRLING_BASELINE:-} ]] && sides+=("pairling, baseline build=$PAIRLING_BASELINE $dir && sync")
  runs=$share_runs compare "$title" --prepare "find $dir -name '*_d.szs' -delete" -- "${sides[@]}"
  target "$title, against the cp -n loop" "${ratios[0]}" 0.7
  say ""
  say "Each side ran $share_runs times after one warm-up, its partners removed before each run, untimed."
  say "Against the loop that keeps its promises, pairling takes ${ratios[1]} of its time."
  [[ -n ${PAIRLING_BASELINE:-} ]] && say "This build takes ${ratios[2]} of the baseline build's time here."
  bash "$root/tests/support/network_share.sh" stop sshfs "$scratch"
  rm -rf "$scratch"
fi
