# The Windows build under wine beside what a Windows user would run instead: a loop of CopyFileW
# (bench/copyfile_loop_win32.cpp, built by the same mingw-w64 compiler), which on a disk also flushes
# each copy, so that both sides are durable. On the machine's own ext4, on an ext4 image and on
# sshfs over a slow network; 64-bit, and 32-bit where this machine runs 32-bit code. Sourced by
# bench/run.

say ""
say "### The Windows build beside a CopyFileW loop"
say ""
windows_needs
if [[ -n $skipped ]]; then
  not_measured "The Windows build beside a CopyFileW loop" "$skipped"
  return 0
fi
echo "the Windows build beside a CopyFileW loop" >&2
scratch=$work/windows-copy
mkdir -p "$scratch"
# Each build's pairling.exe and the loop built by its compiler, with the wine that runs them.
builds=(64)
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 --target pairling >/dev/null
x86_64-w64-mingw32-g++-posix -O2 -municode -static -o "$scratch/copyfile_loop64.exe" "$bench/copyfile_loop_win32.cpp"
declare -A windows_pairling=([64]=$root/build/windows64/pairling/pairling.exe)
declare -A copyfile_loop=([64]=$scratch/copyfile_loop64.exe)
declare -A wine_of=([64]=$wine64)
# PAIRLING_WINDOWS_BASELINE=DIR adds a side beside each width's: DIR/pairling64.exe and
# DIR/pairling32.exe, another build's programs (such as the last release's), where they exist.
declare -A baseline_of=()
for bits in 64 32; do
  [[ -f ${PAIRLING_WINDOWS_BASELINE:-/nonexistent}/pairling$bits.exe ]] &&
    baseline_of[$bits]=$PAIRLING_WINDOWS_BASELINE/pairling$bits.exe
done
if why_not_32=$(bash "$root/.ci/runs-32-bit-code") && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  builds+=(32)
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target pairling >/dev/null
  i686-w64-mingw32-g++-posix -O2 -municode -static -o "$scratch/copyfile_loop32.exe" "$bench/copyfile_loop_win32.cpp"
  windows_pairling[32]=$root/build/windows/pairling/pairling.exe
  copyfile_loop[32]=$scratch/copyfile_loop32.exe
  wine_of[32]=/usr/lib/wine/wine
else
  say "32-bit builds not measured: ${why_not_32:-i686-w64-mingw32-g++-posix is not installed}."
  say ""
fi
start_wine "$wine64"

say "Each side ran $windows_copy_runs times on a disk and $windows_copy_share_runs on the share after one warm-up, its partners removed before each run, untimed; after a side's last run, its partners were compared with their archives (every partner whole, or the count of those that are not is said)."

# windows_comparison TITLE DIR SERVED COUNT FLUSH LIMIT RUNS: each build's pairling.exe beside its
# CopyFileW loop (given FLUSH, "--flush" or nothing) on the COUNT archives of DIR, whose files
# are also at SERVED (the same folder, or the share's server side, where the partners are
# checked without the network), RUNS runs of each side; a target of LIMIT for each build's ratio.
windows_comparison() {
  local title=$1 dir=$2 served=$3 count=$4 flush=$5 limit=$6 runs_here=$7 sides=() bits
  for bits in "${builds[@]}"; do
    sides+=("pairling.exe, $bits-bit=${wine_of[$bits]} ${windows_pairling[$bits]} Z:$dir && sync"
      "CopyFileW loop, $bits-bit=${wine_of[$bits]} ${copyfile_loop[$bits]} $flush Z:$dir && sync")
    [[ -n ${baseline_of[$bits]:-} ]] &&
      sides+=("pairling.exe, baseline build, $bits-bit=${wine_of[$bits]} ${baseline_of[$bits]} Z:$dir && sync")
  done
  local whole=$scratch/whole
  : >"$whole"
  # shellcheck disable=SC2016 # expanded by hyperfine's shell
  local check='n=0; for f in '$served'/*_d.szs; do cmp -s "$f" "${f%_d.szs}.szs" && n=$((n + 1)); done; echo $n >>'$whole
  runs=$runs_here compare "$title" --prepare "find $dir -name '*_d.szs' -delete" \
    --cleanup "$check" -- "${sides[@]}"
  # Each build against its own loop: pairling.exe's median over the loop's just after it.
  local i=0 own_ratio shown=() against_baseline=()
  say ""
  for bits in "${builds[@]}"; do
    own_ratio=$(ratio "$(median "$work/result.json" "$i")" "$(median "$work/result.json" $((i + 1)))")
    target "$title, $bits-bit, against its CopyFileW loop" "$own_ratio" "$limit"
    shown+=("$bits-bit $own_ratio")
    i=$((i + 2))
    if [[ -n ${baseline_of[$bits]:-} ]]; then
      own_ratio=$(ratio "$(median "$work/result.json" "$((i - 2))")" "$(median "$work/result.json" "$i")")
      against_baseline+=("$bits-bit $own_ratio")
      i=$((i + 1))
    fi
  done
  say "pairling.exe against the CopyFileW loop of its own build: $(IFS=,; echo "${shown[*]}" | sed 's/,/, /g')."
  ((${#against_baseline[@]} == 0)) ||
    say "pairling.exe against the baseline build of its width: $(IFS=,; echo "${against_baseline[*]}" | sed 's/,/, /g')."
  local broken
  broken=$(awk -v c="$count" '$1 != c { n++ } END { print n + 0 }' "$whole")
  if ((broken)); then
    say ""
    say "Partners NOT all whole after $broken of the sides (whole partners after each: $(paste -sd' ' "$whole"); $count expected)."
  fi
}

# windows_disk_cases WHERE DIR: the two sizes of archives in DIR, on a disk, each flushed.
windows_disk_cases() {
  rm -rf "$2"
  make_copy_set "$2" "$windows_copy_small" 4 0
  windows_comparison "The Windows build on $1, $windows_copy_small archives of 4 KiB" "$2" "$2" \
    "$windows_copy_small" --flush 1.0 "$windows_copy_runs"
  rm -rf "$2"
  make_copy_set "$2" "$windows_copy_large" 4096 0
  windows_comparison "The Windows build on $1, $windows_copy_large archives of 4 MiB" "$2" "$2" \
    "$windows_copy_large" --flush 0.6 "$windows_copy_runs"
  rm -rf "$2"
}

windows_disk_cases "the machine's ext4 disk" "$scratch/disk"
truncate -s "$windows_copy_image" "$scratch/ext4.img"
mkfs.ext4 -q -F "$scratch/ext4.img"
mkdir -p "$scratch/image"
if mount -o loop "$scratch/ext4.img" "$scratch/image" 2>/dev/null; then
  windows_disk_cases "an ext4 image" "$scratch/image/archives"
  umount "$scratch/image"
else
  say ""
  say "The ext4 image: skipped, it cannot be mounted here."
  targets+=("| The Windows build on an ext4 image | — | — | not measured here: cannot mount |")
fi
rm -f "$scratch/ext4.img"

# On the share the loop flushes nothing: sshfs sends a file's flush as its own request, which a
# user's CopyFileW does not ask for.
share_title="The Windows build on sshfs at $((2 * windows_copy_delay_ms)) ms a round trip"
for size in "$windows_copy_share_small 4" "$windows_copy_share_large 8192"; do
  read -r count kib <<<"$size"
  title="$share_title, $count archives of $(((kib >= 1024)) && echo "$((kib / 1024)) MiB" || echo "$kib KiB")"
  if SHARE_DELAY_MS=$windows_copy_delay_ms share_with_archives sshfs "$scratch/share" "$title" "$count" "$kib"; then
    limit=$( ((kib >= 1024)) && echo 0.8 || echo 1.0)
    windows_comparison "$title" "$dir" "$scratch/share/served/archives" "$count" "" "$limit" "$windows_copy_share_runs"
    bash "$root/tests/support/network_share.sh" stop sshfs "$scratch/share"
  fi
  rm -rf "$scratch/share"
done

rm -rf "$scratch"
stop_wine
