# Many small archives on the scratch directory's disk, against one cp -n of them all into another
# folder followed by sync: the least a durable copy of many files costs. Sourced by bench/run.

echo "many small archives" >&2
for count in "${many_small_counts[@]}"; do
  many=$work/many-$count elsewhere=$work/many-$count-other
  mkdir -p "$many" "$elsewhere"
  # One process for every file: a loop of head would take minutes for 100000 of them.
  head -c $((count * 4096)) /dev/urandom |
    split -b 4096 -a 6 -d --additional-suffix=.szs - "$many/track"
  sync
  # Too many names for one command line: find removes them, and cp copies the folder's content.
  sides=(
    "pairling=find $many -name '*_d.szs' -delete && $pairling $many && sync"
    "one cp process=find $elsewhere -mindepth 1 -delete && cp -rn $many/. $elsewhere/ && sync")
  [[ -n ${PAIRLING_BASELINE:-} ]] &&
    sides+=("pairling, baseline build=find $many -name '*_d.szs' -delete && $PAIRLING_BASELINE $many && sync")
  runs=$many_small_runs compare "Many small archives: $count of 4 KiB" -- "${sides[@]}"
  target "Many small archives: $count of 4 KiB, against one cp process and sync" "${ratios[0]}" \
    "$( ((count > 10000)) && echo 1.2 || echo 1.0)"
  [[ -n ${PAIRLING_BASELINE:-} ]] && say "" && say "This build takes ${ratios[1]} of the baseline build's time here."
  say ""
  say "Load average just after: $(cut -d ' ' -f 1-3 /proc/loadavg); $many_small_runs runs of each command after one warm-up."
  rm -rf "$many" "$elsewhere"
done
