#!/usr/bin/python3
"""Every call a share's server is asked for in a pairling run, failed or stalled in turn.

    share_fault_sweep.py PAIRLING [--only TEXT]

The run's folder is on a FUSE folder of our own (support/faulting_fs.py), which pairling takes for
a share's client and so makes its copies at once, through io_uring, whose calls no tracer of the
run sees: the folder sees them all. A clean run counts the calls of each kind the folder is asked
for (create, open, read, write, ...), and a second must count the same; then each of them is
failed in turn with EIO, ENOSPC and EPERM, stalled, and interrupted (SIGINT while it is under way),
each case in a fresh folder and many at once. For each: what the folder holds on its backing store (every reported partner whole, none
partial, the sources untouched, nothing of the run's left after a run that ends 0), the run's
status and message, that an interrupted run starts nothing after the step in hand (COPYING) and
leaves nothing but its folders, that a stalled link comes after the removal of the temporary
names of the partners named before the link before it, and that the next clean run leaves
nothing and makes every partner. A case
whose run never came to its call fails. --only TEXT sweeps only the cases whose name holds TEXT
("rmdir", "EIO"). Ends with 0 when every case held, 1 when one did not, 77 where no FUSE folder can
be had here (root, /dev/fuse, fusepy), and says so.
"""

import concurrent.futures
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_sweep  # noqa: E402  (the system calls' sweep: its runs and its faults)
import sweep_checks  # noqa: E402  (the checks of every sweep)

FAULTING_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "faulting_fs.py")
KINDS = ("create", "open", "read", "write", "flush", "fsync", "release", "link", "rename",
         "unlink", "rmdir", "mkdir", "getattr", "chmod", "truncate")
FAULTS = ("EIO", "ENOSPC", "EPERM", "stall", "SIGINT")
# The calls that start or carry on a copy, or name it, of which an interrupted run makes none after
# the signal but those of the step in hand: more of the interrupted call's kind where calls of it
# were asked for together, else one of each kind at most (a name's link after its close, the
# write of a copy in the kernel's read, a folder's making after its look).
COPYING = ("mkdir", "create", "read", "write", "link")
# The folder of every place's sweep, but for the archive of several pieces: on a share nothing is
# paced, and a source past 256 KiB, copied the plain way beside those made at once, needs no more
# than two pieces of its reads and writes, with runs of zero blocks between them and at its end
# (left as holes, its size then set).
sweep_checks.FIXTURE["c.szs"] = (os.urandom(300_000) + bytes(1_100_000) + os.urandom(200_000) +
                                 bytes(30_000))


class Share:
    """The faulting folder mounted over backing/ at mount/ of scratch, for one run."""

    def __init__(self, scratch, fault=()):
        self.backing = os.path.join(scratch, "backing")
        self.mount = os.path.join(scratch, "mount")
        self.counts_path = os.path.join(scratch, "counts.json")
        for path in (self.backing, self.mount):
            os.makedirs(path, exist_ok=True)
        if os.path.exists(self.counts_path):
            os.remove(self.counts_path)
        command = ["/usr/bin/python3", FAULTING_FS, self.backing, self.mount, self.counts_path]
        command += [str(part) for part in fault]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Waits for the mount in the mount table, asking the folder nothing, so that the run's
        # calls are the first it counts.
        while not self._mounted():
            if self.process.poll() is not None:
                raise RuntimeError("faulting_fs.py: " + self.process.stderr.read().decode())
            time.sleep(0.01)

    def _mounted(self):
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == self.mount for line in f)

    def close(self):
        """Unmounts; returns the calls counted of each kind, whether the fault was made, and the
        counts as a SIGINT was sent and as a stall ended (None without them)."""
        for _ in range(200):
            if subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        else:
            self.process.kill()
            subprocess.run(["umount", "-l", self.mount], stderr=subprocess.DEVNULL)
            raise RuntimeError("cannot unmount " + self.mount)
        self.process.wait()
        with open(self.counts_path) as f:
            found = json.load(f)
        return found["counts"], found["faulted"], found.get("at_signal"), found.get("after_stall")


def run_pairling(pairling, folder):
    """The run's status (as a shell shows it), standard output and error, and whether it ended."""
    try:
        done = subprocess.run([pairling, folder], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=fault_sweep.NEVER_ENDS)
    except subprocess.TimeoutExpired:
        # subprocess.run has killed the run it started.
        return fault_sweep.Run(-1, "", "", "", ended=False)
    return fault_sweep.Run(fault_sweep.shell_status(done.returncode),
                           done.stdout.decode("utf-8", "replace"),
                           done.stderr.decode("utf-8", "replace"), "")


def clean_run(pairling, scratch):
    """A run with no fault through the share: the run, and the calls counted of each kind."""
    share = Share(scratch)
    try:
        run = run_pairling(pairling, os.path.join(share.mount, "case"))
    finally:
        counts, _, _, _ = share.close()
    return run, counts


def check_case(pairling, scratch, credit, kind, number, fault):
    """Runs one case in its own scratch folder; returns what went wrong (empty when all held)."""
    os.makedirs(os.path.join(scratch, "backing"))
    folder = os.path.join(scratch, "backing", "case")
    sweep_checks.make_folder(folder)
    share = Share(scratch, (kind, number, fault))
    try:
        run = run_pairling(pairling, os.path.join(share.mount, "case"))
    finally:
        counts, faulted, at_signal, after_stall = share.close()
    if not faulted:
        return ["the run never came to that call"]
    # Interrupted, it ends with the status of Ctrl-C, or 0 where the call came after its end.
    status = {"stall": (0,), "SIGINT": (130, 0)}.get(fault, (0, 255))
    problems = fault_sweep.check_run(run, fault_sweep.Fault(fault, "", status=status), (kind,),
                                     credit)
    reported = sweep_checks.reported_sources(run.out)
    # A run that ends 0 leaves nothing of its own; one that fails may, for the next to clear, and
    # one interrupted its folders alone, which the next run proves a dead run's.
    problems += sweep_checks.check_folder(folder, reported, run.status != 0)
    if fault == "stall" and kind == "link" and after_stall["unlink"] < number - 2:
        # A named partner's temporary name goes with the next link, not after the batch's last:
        # this folder serves one call at a time, so it has come once the link after that one does.
        problems.append("link #%d came after %d removals of temporary names, where the %d "
                        "partners named before link #%d leave theirs" %
                        (number, after_stall["unlink"], number - 2, number - 1))
    if fault == "SIGINT" and run.status == 130:
        # A look is made within a call of another kind, one of several asked for together.
        problems += ["%s %d after the signal" % (k, counts[k] - at_signal[k]) for k in COPYING
                     if kind != "getattr" and k != kind and counts[k] - at_signal[k] > 1]
        problems += ["temporary %s left" % name for name in os.listdir(folder)
                     if name.startswith(sweep_checks.TEMPORARY) and
                     not os.path.isdir(os.path.join(folder, name))]
    clean, _ = clean_run(pairling, scratch)
    problems += sweep_checks.check_next_run(clean.status, clean.out, clean.err, folder, reported)
    return problems


def counted_calls(pairling, scratch):
    """The calls of each kind a clean run asks the share for, the same in two runs; or a reason."""
    counted = []
    for attempt in range(2):
        where = os.path.join(scratch, "count%d" % attempt)
        os.makedirs(os.path.join(where, "backing"))
        sweep_checks.make_folder(os.path.join(where, "backing", "case"))
        run, counts = clean_run(pairling, where)
        if run.status != 0 or run.err:
            return None, "the untouched run failed: %d %r" % (run.status, run.err)
        counted.append(counts)
    if counted[0] != counted[1]:
        varied = ", ".join("%s %d then %d" % (k, counted[0][k], counted[1][k]) for k in KINDS
                           if counted[0][k] != counted[1][k])
        return None, ("two untouched runs asked for other calls (%s): no moment is repeatable" %
                      varied)
    return counted[0], None


def main():
    args, only = fault_sweep.arguments_and_only(sys.argv[1:])
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    pairling = os.path.abspath(args[0])
    # Ended from outside, the sweep still unmounts and removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if importlib.util.find_spec("fusepy") is None:
        print("share: NOT swept: fusepy is missing")
        return 77
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("share: NOT swept: needs root and /dev/fuse")
        return 77
    no_argument = subprocess.run([pairling], capture_output=True, text=True)
    credit = no_argument.stderr.split("\n")[1]
    scratch = tempfile.mkdtemp(prefix="pairling-share-sweep-")
    started = time.monotonic()
    try:
        counts, why = counted_calls(pairling, scratch)
        if counts is None:
            print("FAILED share: " + why)
            return 1
        cases = [(kind, number, fault) for fault in FAULTS for kind in KINDS
                 for number in range(1, counts[kind] + 1)
                 if only in "%s %s #%d" % (fault, kind, number)]
        failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            futures = {pool.submit(check_case, pairling, os.path.join(scratch, "case%d" % i),
                                   credit, *case): case for i, case in enumerate(cases)}
            for future in concurrent.futures.as_completed(futures):
                kind, number, fault = futures[future]
                try:
                    problems = future.result()
                except (RuntimeError, OSError) as why:
                    problems = ["the case could not be run: %s" % why]
                if problems:
                    failed += 1
                    print("FAILED share, %s at %s #%d:" % (fault, kind, number))
                    for problem in problems:
                        print("    " + problem)
        print("share: %d cases (%s), %d held, %d failed, in %.0f s" %
              (len(cases), ", ".join("%s %d" % (k, counts[k]) for k in KINDS), len(cases) - failed,
               failed, time.monotonic() - started))
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main())
