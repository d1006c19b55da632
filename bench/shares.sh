# Network shares of servers started on this machine. Sourced by bench/run.

echo "network shares" >&2
# Shares of servers started on this machine, through their FUSE clients, the archives put on the
# server's side first. Neither side's sync reaches these servers; pairling flushes each partner.
for kind in "${share_kinds[@]}"; do
  scratch=$work/share-$kind
  mkdir -p "$scratch"
  title="A network share through $kind: $share_archives archives of $share_kib KiB"
  if ! share=$(bash "$root/tests/support/network_share.sh" start "$kind" "$scratch" 2>"$work/share.err"); then
    say ""
    say "### $title"
    say ""
    say "Skipped: $(tail -n 1 "$work/share.err")."
    targets+=("| A network share through $kind | — | — | not measured here |")
    continue
  fi
  mkdir -p "$scratch/served/archives"
  for i in $(seq "$share_archives"); do
    head -c $((share_kib * 1024)) /dev/urandom >"$scratch/served/archives/track$i.szs"
  done
  dir=$share/archives
  # find, not rm -f: smbnetfs fails the removal of a name that is not there.
  clear="find $dir -name '*_d.szs' -delete"
  runs=$share_runs compare "$title" -- \
    "pairling=$clear && $pairling $dir && sync" \
    "shell loop=$clear && cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
  target "$title, against the shell loop" "${ratios[0]}" 1.5
  bash "$root/tests/support/network_share.sh" stop "$kind" "$scratch"
  rm -rf "$scratch"
done
