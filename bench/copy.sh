# Copies of many large and many small archives, a sparse one, and copy-on-write. Sourced by bench/run.

echo "copy" >&2
copy=$work/copy
make_copy_set "$copy"
copy_comparison "Large archives: $archives of $archive_kib KiB among $others small files" "$copy" 0.95 0.8 1.1
small=$work/small
make_copy_set "$small" "$small_archives" 4 0
copy_comparison "Small archives: $small_archives of 4 KiB" "$small" 0.5 0.6

echo "sparse" >&2
holes=$work/holes
mkdir -p "$holes" "$holes-other"
printf 'data at the start' >"$holes/sparse.szs"
truncate -s "$sparse" "$holes/sparse.szs"
printf 'data at the end' | dd of="$holes/sparse.szs" bs=1 seek=$(($(stat -c %s "$holes/sparse.szs") - 4096)) conv=notrunc status=none
sync
compare "A sparse archive: $sparse with 8 KiB of data" -- \
  "pairling=rm -f $holes/*_d.szs && $pairling $holes && sync" \
  "cp -n=rm -f $holes-other/* && cp -n $holes/sparse.szs $holes-other/ && sync" \
  "pairling, portable build=rm -f $holes/*_d.szs && $portable $holes && sync"
target "A sparse archive, against cp -n (both take milliseconds)" "${ratios[0]}" 1.2
"$portable" "$holes" >/dev/null
say ""
say "Disk space the partner takes (\`du -k\`): $(du -k "$holes/sparse_d.szs" | cut -f1) KiB with the portable build, for an archive of $sparse that takes $(du -k "$holes/sparse.szs" | cut -f1) KiB."
rm -rf "$holes" "$holes-other"

echo "copy-on-write" >&2
mkdir -p "$mnt"
truncate -s "$cow_image" "$work/btrfs.img"
if mkfs.btrfs -q "$work/btrfs.img" >/dev/null 2>&1 && mount -o loop "$work/btrfs.img" "$mnt" 2>/dev/null; then
  cow=$mnt/set
  make_copy_set "$cow"
  compare "Copy-on-write (btrfs): the same copy" -- \
    "pairling=rm -f $cow/*_d.szs && $pairling $cow && sync" \
    "byte-copy loop=rm -f $cow/*_d.szs && cd $cow && for f in *.szs; do cp --reflink=never -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
  target "Copy-on-write, against the byte-copy loop" "${ratios[0]}" 0.2
  rm -f "$cow"/*_d.szs
  sync
  used_before=$(btrfs filesystem usage -b "$mnt" | awk '/^ *Used:/ { print $2; exit }')
  "$pairling" "$cow" >/dev/null
  sync
  used_after=$(btrfs filesystem usage -b "$mnt" | awk '/^ *Used:/ { print $2; exit }')
  du_line=$(btrfs filesystem du -s --raw "$cow" | awk 'NR == 2 { print "total " $1 " B, exclusive " $2 " B, shared " $3 " B" }')
  exclusive=$(btrfs filesystem du -s --raw "$cow" | awk 'NR == 2 { print $2 }')
  target "Copy-on-write, bytes of data not shared between sources and partners" "$exclusive" 0
  say ""
  say "Space the partners take: \`btrfs filesystem du -s\` of the directory after a pairling run: $du_line. The file system's used space went from $used_before B to $used_after B: $((used_after - used_before)) B more for $((archives * archive_kib * 1024)) B of partners."
else
  say ""
  say "### Copy-on-write (btrfs)"
  say ""
  say "Skipped: a loop-mounted btrfs image cannot be made here (needs root and loop devices)."
  targets+=("| Copy-on-write | — | — | not measured here |")
fi
