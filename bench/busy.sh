# A busy file system: another writer's data left unflushed. Sourced by bench/run.

echo "busy file system" >&2
# Another writer's data left unflushed on the same ext4, on an image on a loop device: a run pays
# for its own data only, where a flush of the whole file system pays for all of it.
busy=$work/busy
say ""
say "### A busy file system: another writer's $busy_others_mib MiB left unflushed on the same ext4"
say ""
mkdir -p "$busy/root"
truncate -s "$busy_image" "$busy/fs.img"
if mkfs.ext4 -q -F "$busy/fs.img" && mount -o loop "$busy/fs.img" "$busy/root" 2>/dev/null; then
  mkdir -p "$busy/root/archives"
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$busy/root/archives/one.szs"
  others() {
    rm -f "$busy/root/others"
    sync
    dd if=/dev/zero of="$busy/root/others" bs=1M count="$busy_others_mib" status=none
  }
  quiet=$(seconds "$pairling" "$busy/root/archives")
  rm -f "$busy/root/archives"/*_d.szs
  others
  busy_run=$(seconds "$pairling" "$busy/root/archives")
  whole=$(seconds sync -f "$busy/root")
  say "| Side | Seconds |"
  say "|---|---|"
  say "| pairling, one archive of 4 MiB, quiet file system | $quiet |"
  say "| pairling, the same, busy file system | $busy_run |"
  say "| \`sync -f\` right after it: a flush of the whole file system | $whole |"
  target "A busy file system, a one-archive run against a whole flush at the same moment" "$(ratio "$busy_run" "$whole")" 0.5
  rm -f "$busy/root/archives"/*
  head -c $((busy_archive_mib * 1024 * 1024)) /dev/urandom >"$busy/root/archives/large.szs"
  others
  read -r acted status < <(interrupted_run "$busy/root/archives" "$busy_interrupt" "$work/busy.out")
  say ""
  say "SIGTERM, handled as Ctrl-C, $busy_interrupt s into a run copying an archive of $busy_archive_mib MiB there: the run ended $acted s later, with status $status (143: ended by the signal)."
  target "A busy file system, seconds from Ctrl-C to the end of the run" "$acted" 2
  umount "$busy/root"
else
  say "Skipped: a loop-mounted ext4 image cannot be made here (needs root and loop devices)."
  targets+=("| A busy file system | — | — | not measured here |")
fi
rm -f "$busy/fs.img"
