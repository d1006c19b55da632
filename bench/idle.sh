# Nothing to do: every archive with its partner. Sourced by bench/run.

echo "nothing to do" >&2
big=$work/big
mkdir -p "$big"
(cd "$big" && seq "$pairs" | sed 's/.*/a&.szs/' | xargs touch && seq "$pairs" | sed 's/.*/a&_d.szs/' | xargs touch)
compare "Nothing to do: $((2 * pairs)) entries, every archive with its partner" -N -- \
  "pairling=$pairling $big" \
  "sorted listing=env LC_ALL=C ls -A $big" \
  "pairling, fully static build=$static_pairling $big"
target "Nothing to do, against ls -A" "${ratios[0]}" 0.3
say ""
say "This build takes ${ratios[1]} of the fully static build's time here."
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
own_peak=$(peak "$pairling" "$big")
ls_peak=$(peak env LC_ALL=C ls -A "$big")
say ""
say "Peak memory (maximum resident set, \`/usr/bin/time -f %M\`): pairling $own_peak KiB, \`ls -A\` $ls_peak KiB."
target "Nothing to do, peak memory against ls -A" "$(ratio "$own_peak" "$ls_peak")" 1.0
