# Network shares of servers started on this machine. Sourced by bench/run.

echo "network shares" >&2
# Shares of servers started on this machine, through their FUSE clients, the archives put on the
# server's side first. Neither side's sync reaches these servers; pairling flushes each partner.
for kind in "${share_kinds[@]}"; do
  scratch=$work/share-$kind
  title="A network share through $kind: $share_archives archives of $share_kib KiB"
  share_with_archives "$kind" "$scratch" "$title" "$share_archives" "$share_kib" || continue
  # find, not rm -f: smbnetfs fails the removal of a name that is not there.
  clear="find $dir -name '*_d.szs' -delete"
  runs=$share_runs compare "$title" -- \
    "pairling=$clear && $pairling $dir && sync" \
    "shell loop=$clear && cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
  target "$title, against the shell loop" "${ratios[0]}" 1.5
  bash "$root/tests/support/network_share.sh" stop "$kind" "$scratch"
  rm -rf "$scratch"
done

# Many small archives through smbnetfs, where each call is a call to the client: the partners
# removed before each run, untimed.
scratch=$work/share-smbnetfs-small
title="Small archives on a network share through smbnetfs: $small_share_archives archives of 4 KiB"
if share_with_archives smbnetfs "$scratch" "$title" "$small_share_archives" 4; then
  runs=$share_runs compare "$title" --prepare "find $dir -name '*_d.szs' -delete" -- \
    "pairling=$pairling $dir && sync" \
    "cp -n loop=cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
  target "$title, against the cp -n loop" "${ratios[0]}" 1.0
  bash "$root/tests/support/network_share.sh" stop smbnetfs "$scratch"
  rm -rf "$scratch"
fi
