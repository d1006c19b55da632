# The helpers of bench/run, which sets the variables they read ($work, $report, $runs, the
# programs' paths and the sizes) before it sources this file and the scenarios.

# cold: puts what was written on the disk and, with --cold, drops the whole machine's page cache,
# so that each run reads its sources from the card as a user's first run does. Dropping it slows
# everything else on the machine: it is done only when asked.
cold() {
  sync
  if ((drop_caches)); then echo 3 >/proc/sys/vm/drop_caches; fi
}

# start_card DIR RATE [LATER_RATE AFTER]: an SD card: ext4 on an image of the files of
# DIR/contents, with room to spare, written at RATE bytes a second (at LATER_RATE once AFTER bytes
# were written) through a pass-through FUSE file system; mounted at DIR/root.
start_card() { start_card_of ext4 "$@"; }

# start_card_of KIND DIR RATE [LATER_RATE AFTER]: start_card with a file system of KIND: ext4,
# or exfat, ntfs or fat through their FUSE drivers (exfat-fuse, ntfs-3g, fusefat), which want a
# block device: a loop device of the throttled image, named in DIR/loop.
start_card_of() {
  local kind=$1 dir=$2 rate=$3 bytes
  mkdir -p "$dir/back" "$dir/pace" "$dir/root"
  bytes=$(du -cb "$dir/contents" | tail -n 1 | cut -f1)
  truncate -s $((bytes * 3 + 64 * 1024 * 1024)) "$dir/back/card.img"
  if [[ $kind == ext4 ]]; then
    mkfs.ext4 -q -F -d "$dir/contents" "$dir/back/card.img"
  else
    case $kind in
      exfat) mkfs.exfat "$dir/back/card.img" >/dev/null ;;
      ntfs) mkfs.ntfs -F -Q -q "$dir/back/card.img" >/dev/null 2>&1 ;;
      fat) mkfs.vfat "$dir/back/card.img" >/dev/null ;;
    esac
    # Filled at full speed, before the card is throttled.
    mount_card_driver "$kind" "$dir/back/card.img" "$dir/root" "$dir/loop"
    cp -R "$dir/contents/." "$dir/root/"
    unmount_card_driver "$dir/root" "$dir/loop"
  fi
  rm -rf "$dir/contents"
  /usr/bin/python3 "$root/tests/support/throttled_fs.py" "$dir/back" "$dir/pace" "$rate" "${@:4}" &
  echo $! >"$dir/pace.pid"
  for _ in $(seq 100); do [[ -e $dir/pace/card.img ]] && break; sleep 0.05; done
  if [[ $kind == ext4 ]]; then
    mount -o loop "$dir/pace/card.img" "$dir/root"
  else
    mount_card_driver "$kind" "$dir/pace/card.img" "$dir/root" "$dir/loop"
  fi
}

# mount_card_driver KIND IMAGE AT LOOP_FILE: mounts IMAGE at AT through KIND's FUSE driver, on a
# loop device of its own, whose name goes to LOOP_FILE.
mount_card_driver() {
  local loop
  loop=$(losetup --find --show "$2")
  echo "$loop" >"$4"
  case $1 in
    exfat) mount.exfat-fuse "$loop" "$3" >/dev/null 2>&1 ;;
    ntfs) ntfs-3g "$loop" "$3" >/dev/null 2>&1 ;;
    fat) fusefat -o rw+ "$loop" "$3" >/dev/null 2>&1 ;;
  esac
}

# unmount_card_driver AT LOOP_FILE: undoes mount_card_driver; the driver lets go of its loop
# device only once it has ended.
unmount_card_driver() {
  for _ in $(seq 100); do
    mountpoint -q "$1" 2>/dev/null || break
    umount "$1" 2>/dev/null || sleep 0.1
  done
  if [[ -f $2 ]]; then
    for _ in $(seq 600); do losetup -d "$(cat "$2")" 2>/dev/null && break; sleep 0.1; done
    rm -f "$2"
  fi
}

# stop_card DIR: undoes start_card, the card's limit lifted first so that what its file system
# still holds for it is written at once; unmounting the pass-through ends its process.
stop_card() {
  if [[ -f $1/pace.pid ]]; then
    kill -USR1 "$(cat "$1/pace.pid")" 2>/dev/null || true
    rm -f "$1/pace.pid"
  fi
  unmount_card_driver "$1/root" "$1/loop"
  for _ in $(seq 600); do
    mountpoint -q "$1/pace" 2>/dev/null || break
    umount "$1/pace" 2>/dev/null || sleep 0.1
  done
}

# interrupted_run DIR DELAY OUT [SIGNAL COMMAND...]: runs pairling (or COMMAND) on DIR with its
# report in OUT (each line after the seconds since the run began), sends it SIGTERM, handled as
# Ctrl-C (or SIGNAL), DELAY seconds in, and prints the seconds from the signal to the run's end
# and the run's exit status (143 when SIGTERM ended it).
interrupted_run() {
  local pid_file=$work/interrupted.pid signal=${4:-TERM} sent status
  local command=("${@:5}")
  ((${#command[@]})) || command=("$pairling")
  # shellcheck disable=SC2016 # expanded by that shell
  {
    status=0
    sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$pid_file" "${command[@]}" "$1" || status=$?
    echo "status $status" >"$pid_file.status"
  } | stamped_lines >"$3" &
  local pipeline=$!
  sleep "$2"
  kill -"$signal" "$(cat "$pid_file")" 2>/dev/null || true  # as Ctrl-C, which a background job of a script ignores
  sent=$(date +%s.%N)
  wait "$pipeline" || true
  status=$(cut -d' ' -f2 "$pid_file.status")
  rm -f "$pid_file" "$pid_file.status"
  awk -v a="$sent" -v b="$(date +%s.%N)" -v s="$status" 'BEGIN { printf "%.1f %d\n", b - a, s }'
}

# stamped_lines: each line of standard input, after the seconds since this began.
stamped_lines() {
  /usr/bin/python3 -c '
import sys, time
start = time.monotonic()
for line in sys.stdin:
    print(f"{time.monotonic() - start:.1f} {line}", end="", flush=True)'
}

# seconds COMMAND...: runs COMMAND once and prints the seconds it took.
seconds() {
  local start
  start=$(date +%s.%N)
  "$@" >/dev/null
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}

say() { printf '%s\n' "$*" >>"$report"; }

# target WHAT VALUE LIMIT: records whether VALUE is at most LIMIT, for the table of targets.
target() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { print (v <= l) ? "met" : "missed" }')
  targets+=("| $1 | $2 | at most $3 | $verdict |")
}

# median JSON INDEX: the median of one command's runs, in seconds.
median() { jq ".results[$2].median" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }

# compare TITLE HYPERFINE-OPTIONS... -- NAME=COMMAND...: times the commands side by side; the first
# is our program's side, and every other one is given as the ratio of the first's median to its.
compare() {
  local title=$1
  shift
  local options=()
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  local names=() commands=()
  for pair in "$@"; do
    names+=("${pair%%=*}")
    commands+=("${pair#*=}")
  done
  local json=$work/result.json
  hyperfine --style none --runs "$runs" --warmup 1 "${options[@]}" --export-json "$json" \
    "${commands[@]}" >/dev/null
  say ""
  say "### $title"
  say ""
  say "| Side | Command | Median | Ratio of the first side's median to it |"
  say "|---|---|---|---|"
  local own
  own=$(median "$json" 0)
  ratios=()
  for i in "${!commands[@]}"; do
    local m shown
    m=$(median "$json" "$i")
    local r="—"
    if ((i > 0)); then
      r=$(ratio "$own" "$m")
      ratios+=("$r")
    fi
    shown=${commands[$i]//$work/\$W}
    shown=${shown//$root/.}
    say "| ${names[$i]} | \`${shown//|/\\|}\` | $(ms "$m") | $r |"
  done
}

make_copy_set() {  # DIR [COUNT KIB OTHERS]: archives among other small files, no partners
  local count=${2:-$archives} kib=${3:-$archive_kib} notes=${4:-$others}
  mkdir -p "$1"
  for i in $(seq "$count"); do
    head -c $((kib * 1024)) /dev/urandom >"$1/track$i.szs"
  done
  for i in $(seq "$notes"); do
    printf 'note %s\n' "$i" >"$1/note$i.txt"
  done
  sync
}

# copy_comparison TITLE DIR LOOP-LIMIT CP-LIMIT DD-LIMIT: pairling against a shell loop of cp -n
# in place, against one cp -n process into another directory, and against one dd conv=fsync of
# the same bytes in one file: the least any durable copy can cost. Every side ends with sync, so
# that each pays for getting its copies onto the disk.
copy_comparison() {
  local dir=$2 elsewhere=$2-other
  mkdir -p "$elsewhere"
  cat "$dir"/*.szs >"$elsewhere.all"
  sync
  local sides=(
    "pairling=rm -f $dir/*_d.szs && $pairling $dir && sync"
    "shell loop=rm -f $dir/*_d.szs && cd $dir && for f in *.szs; do cp -n \"\$f\" \"\${f%.szs}_d.szs\"; done && sync"
    "one cp process=rm -f $elsewhere/* && cp -n $dir/*.szs $elsewhere/ && sync"
    "one dd with fsync=rm -f $elsewhere.out && dd if=$elsewhere.all of=$elsewhere.out bs=4M conv=fsync status=none && sync"
    "pairling, portable build=rm -f $dir/*_d.szs && $portable $dir && sync")
  [[ -n ${PAIRLING_BASELINE:-} ]] &&
    sides+=("pairling, baseline build=rm -f $dir/*_d.szs && $PAIRLING_BASELINE $dir && sync")
  compare "$1" -- "${sides[@]}"
  target "$1, against the shell loop" "${ratios[0]}" "$3"
  target "$1, against one cp process" "${ratios[1]}" "$4"
  [[ -n ${5:-} ]] && target "$1, against one dd conv=fsync of the same bytes" "${ratios[2]}" "$5"
  say ""
  say "The Linux layer takes ${ratios[3]} of the portable build's time here."
  [[ -n ${PAIRLING_BASELINE:-} ]] && say "This build takes ${ratios[4]} of the baseline build's time here."
  rm -f "$dir"/*_d.szs
  rm -rf "$elsewhere" "$elsewhere.all" "$elsewhere.out"
}

# line_times: reads a report from standard input; prints the seconds to its first line, the
# longest silence between lines (or before the first, or after the last), the total, and the
# number of lines.
line_times() {
  /usr/bin/python3 -c '
import sys, time
start = time.monotonic(); last = start; first = None; longest = 0.0; lines = 0
for line in sys.stdin:
    now = time.monotonic()
    first = now - start if first is None else first
    longest = max(longest, now - last); last = now; lines += 1
end = time.monotonic()
print(f"{first or 0:.1f} {max(longest, end - last):.1f} {end - start:.1f} {lines}")'
}

# share_with_archives KIND SCRATCH TITLE COUNT KIB: starts a share of KIND with its files under
# SCRATCH (SHARE_DELAY_MS, where set, slows its network), puts COUNT archives of KIB KiB on the
# server's side, and sets dir to their directory through the share. Where the share cannot start,
# reports the scenario TITLE as skipped, with the reason, and fails.
share_with_archives() {
  local kind=$1 scratch=$2 title=$3 share
  mkdir -p "$scratch"
  if ! share=$(bash "$root/tests/support/network_share.sh" start "$kind" "$scratch" 2>"$work/share.err"); then
    say ""
    say "### $title"
    say ""
    say "Skipped: $(tail -n 1 "$work/share.err")."
    targets+=("| $title | — | — | not measured here |")
    return 1
  fi
  mkdir -p "$scratch/served/archives"
  for i in $(seq "$4"); do
    head -c $(($5 * 1024)) /dev/urandom >"$scratch/served/archives/track$i.szs"
  done
  dir=$share/archives
}

# windows_needs: sets wine64 to the 64-bit wine, and skipped to what the Windows builds' scenarios
# need that this machine lacks (the 64-bit wine, the 64-bit mingw-w64 compiler), or to nothing.
windows_needs() {
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  skipped=""
  [[ -x $wine64 ]] || skipped="the 64-bit wine (wine64) is not installed"
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || skipped="g++-mingw-w64-x86-64-posix is not installed"
}

# not_measured TITLE WHY: says that the scenario TITLE is skipped here, and why.
not_measured() {
  say "Skipped: $2."
  targets+=("| $1 | — | — | not measured here: $2 |")
}

# start_wine WINE64: a wine prefix of the run's own ($work/wineprefix, exported as WINEPREFIX) and
# one server for it, so that no run waits for either; a server that runs for it already serves.
# stop_wine ends that server.
start_wine() {
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
  mkdir -p "$WINEPREFIX"
  wineserver --persistent 2>/dev/null || true
  "$1" wineboot --init </dev/null >/dev/null 2>&1
}
stop_wine() {
  wineserver --kill 2>/dev/null || true
  unset WINEPREFIX WINEDLLOVERRIDES
}
