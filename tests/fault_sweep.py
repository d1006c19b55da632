#!/usr/bin/python3
"""Every system call of a pairling run, failed, refused, interrupted, killed or cut off in turn.

    fault_sweep.py PAIRLING PLACE... [--only TEXT]

A small folder is copied by one traced run, and again to see that a run makes the same calls each
time; then, for every call that run made from the moment it opened the folder, a fresh copy of
the folder is run again with a fault at that call (FAULTS), and what the run and the next one
leave is checked (check_case). A case whose run never came to its call fails: the sweep holds a
run to what it was shown to do. Places: "local" (a scratch folder
beside the working directory's, for anyone), and, as root, "ext4" and "xfs" (loop images, where
the power is cut too), "ntfs" (ntfs-3g) and "exfat" (exfat-fuse), the last two naming temporaries.
--only TEXT sweeps only the faults whose name holds TEXT ("SIGKILL", "ENOSYS"). Needs strace.
Ends with 0 when every case held, 1 when one did not, 77 when a place could not be had (and
every case swept held): that place was not swept, and says so.
"""

import dataclasses
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from sweep_checks import (check_folder, check_message, check_next_run, check_report, make_folder,
                          report_cases, reported_sources)

# The calls that may take room on a disk, which alone can fail for want of it.
ALLOCATING = {"openat", "open", "creat", "write", "pwrite64", "writev", "linkat", "link",
              "renameat", "renameat2", "rename", "copy_file_range", "ioctl", "fsync",
              "fdatasync", "sync_file_range", "syncfs", "ftruncate", "fchmod", "fallocate",
              "fremovexattr", "fsetxattr", "close"}
# Calls no fault is made at: the run's last, and brk, which the kernel never fails with an error
# (a refused brk answers the break as it was), so that an error there only tests the tracer.
NOT_SWEPT = {"exit_group", "exit", "brk"}
# How long a run may take before it counts as one that never ends: a run of the folder takes a
# fraction of a second, also under strace.
NEVER_ENDS = 60


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    inject: str  # strace's inject= options; {n} stands for the call's number among its namesakes
    calls: frozenset = None  # the only calls it is made at; None for every call
    ends_run: bool = False  # the run is ended from outside: a temporary may stay for the next run
    refuses: bool = False  # every call of the kind is refused from there on, as a sandbox does
    status: tuple = (0, 255)  # the statuses it may end with, as a shell shows them
    power_cut: bool = False


FAULTS = [
    Fault("fails once with EIO", "error=EIO:when={n}"),
    Fault("fails once with ENOSPC", "error=ENOSPC:when={n}", calls=frozenset(ALLOCATING)),
    Fault("refused from then on with ENOSYS", "error=ENOSYS:when={n}+", refuses=True),
    Fault("refused from then on with EPERM", "error=EPERM:when={n}+", refuses=True),
    # A run interrupted there ends with the usual status for it, or as it would have without.
    Fault("interrupted by SIGTERM", "signal=SIGTERM:when={n}", status=(143, 0, 255)),
    Fault("killed by SIGKILL", "signal=SIGKILL:when={n}", ends_run=True, status=(137,)),
    Fault("cut off by a power loss", "signal=SIGSTOP:when={n}", ends_run=True, status=(137,),
          power_cut=True),
]

@dataclasses.dataclass
class Run:
    status: int
    out: str
    err: str
    trace: str
    ended: bool = True


def shell_status(returncode):
    """A status as a POSIX shell shows it: 128 + N for a run ended by signal N."""
    return 128 - returncode if returncode < 0 else returncode


# --- Places ---------------------------------------------------------------------------------------

class Place:
    """A folder on some file system where the cases run; mounted anew after a power cut."""

    def __init__(self, kind, scratch):
        self.kind = kind
        self.root = os.path.join(scratch, kind)
        self.image = os.path.join(scratch, kind + ".img")
        self.loop = None
        os.mkdir(self.root)
        if kind == "local":
            return
        make = {"ext4": ["mkfs.ext4", "-F", "-q"], "xfs": ["mkfs.xfs", "-f", "-q"],
                "ntfs": ["mkfs.ntfs", "-F", "-Q", "-q"], "exfat": ["mkfs.exfat"]}[kind]
        with open(self.image, "wb") as image:
            image.truncate(512 << 20)
        quiet(make + [self.image])
        self.mount()

    @property
    def can_cut_power(self):
        return self.kind in ("ext4", "xfs")

    def mount(self):
        if self.kind in ("ext4", "xfs"):
            quiet(["mount", "-o", "loop", self.image, self.root])
            return
        self.loop = quiet(["losetup", "--find", "--show", self.image]).strip()
        driver = {"ntfs": ["ntfs-3g"], "exfat": ["mount.exfat-fuse"]}[self.kind]
        quiet(driver + [self.loop, self.root])

    def unmount(self):
        if self.kind == "local":
            return
        # A FUSE driver may hold the mount a moment after its last use.
        for _ in range(100):
            if subprocess.run(["umount", self.root], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("cannot unmount " + self.root)
        if self.loop:
            for _ in range(100):
                if subprocess.run(["losetup", "-d", self.loop],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.05)
            self.loop = None

    def cut_power(self):
        """Shuts the file system down as a power loss would: what its journal holds is lost."""
        going_down = 0x8004587D  # _IOR('X', 125, __u32), which ext4 shares with XFS
        without_journal_flush = 2
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, going_down, struct.pack("I", without_journal_flush))
        finally:
            os.close(fd)

    def remount(self):
        self.unmount()
        self.mount()

    def close(self):
        self.unmount()
        if os.path.exists(self.image):
            os.remove(self.image)


def quiet(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(command) + ": " + done.stderr.strip())
    return done.stdout


# --- Runs -----------------------------------------------------------------------------------------

def run_pairling(pairling, folder, scratch, injections=(), held=None):
    """Runs pairling on folder under strace with injections; held (for a SIGSTOP) runs once the
    run has stopped, and then the run is killed."""
    trace = os.path.join(scratch, "trace")
    out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
    if os.path.exists(trace):
        os.remove(trace)
    # A flush of the whole file system serves a small batch only while the machine holds little
    # else unwritten, which changes from one run to the next: refused, so that every run flushes
    # file by file and a call counted in one run is the same call in the next.
    injections = list(injections)
    if not any(i.startswith("syncfs:") for i in injections):
        injections.append("syncfs:error=ENOSYS")
    command = ["strace", "-f", "-qq", "-o", trace]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    command += [pairling, folder]
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        ended = True
        if held is not None:
            pid = wait_for_stop(trace, run)
            if pid:
                held()
                os.kill(pid, signal.SIGKILL)
        try:
            run.wait(timeout=NEVER_ENDS)
        except subprocess.TimeoutExpired:
            ended = False
        finally:
            if run.poll() is None:
                end_run(run, trace)
    def text(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    return Run(shell_status(run.returncode), text(out_path), text(err_path), text(trace), ended)


def end_run(run, trace):
    """Ends a run that goes on: the traced processes first, by the IDs the trace gives, since a
    tracer that ends lets them go on untraced."""
    with open(trace) as f:
        pids = {int(line.split()[0]) for line in f if line[:1].isdigit()}
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.kill()
    run.wait()


def wait_for_stop(trace, run):
    """The traced run's process ID once strace has seen it stop, or None where it ended first."""
    while run.poll() is None:
        try:
            with open(trace) as f:
                for line in f:
                    if " --- stopped by SIGSTOP ---" in line:
                        return int(line.split()[0])
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    return None


def calls_from_folder_open(trace, folder):
    """The calls of a trace from the one that opens folder on, each as (name, number among its
    namesakes, counted from 1 as strace's when= counts them)."""
    counts, calls, opened = {}, [], False
    for line in trace.splitlines():
        match = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
        if not match:
            continue
        name = match.group(1)
        counts[name] = counts.get(name, 0) + 1
        opened = opened or '"%s"' % folder in line
        if opened and name not in NOT_SWEPT:
            calls.append((name, counts[name]))
    return calls


def reached(fault, run, call):
    if fault.power_cut:
        return " --- stopped by SIGSTOP ---" in run.trace
    if "signal=" in fault.inject:
        signame = fault.inject.split("=")[1].split(":")[0]
        return "--- %s " % signame in run.trace or "+++ killed by %s" % signame in run.trace
    return "(INJECTED)" in run.trace


# --- Checks ---------------------------------------------------------------------------------------

def check_run(run, fault, call, credit):
    """What the faulted run itself must have done: a status and messages among the documented
    ones, an end, a coherent report."""
    if not run.ended:
        return ["the run did not end within %d s" % NEVER_ENDS]
    problems = [] if run.status in fault.status else ["status %d" % run.status]
    # Where writes are refused, the message may be lost: the status alone says failure.
    problems += check_message(run.status, run.err, credit, call[0] in ("write", "writev"))
    return problems + check_report(run.status, run.out)


def check_case(pairling, place, scratch, fault, call, credit):
    """Runs one case and returns what went wrong (empty when all held), or None where the run
    never reached the call."""
    folder = os.path.join(place.root, "case")
    make_folder(folder)
    name, number = call
    injection = "%s:%s" % (name, fault.inject.format(n=number))
    held, cut = None, []
    if fault.power_cut:
        def held():
            cut.append(True)
            place.cut_power()
    run = run_pairling(pairling, folder, scratch, [injection], held)
    # A file system cut off answers EIO to everything, the folder's clearing too, until mounted
    # again.
    if cut:
        place.remount()
    if not reached(fault, run, call) or (fault.power_cut and not cut):
        shutil.rmtree(folder)
        return None
    reported = reported_sources(run.out)
    # The removal of a temporary may itself be the call that failed, and asked again failed again
    # (a refusal) or was never asked again (a failed run): the next run clears it. A run that
    # ends 0 has asked again for a removal that failed once, and leaves nothing of its own.
    removal_failed = name in ("unlinkat", "unlink") and run.status != 0
    temporaries_allowed = fault.ends_run or fault.refuses or removal_failed
    problems = check_run(run, fault, call, credit) + check_folder(folder, reported,
                                                                  temporaries_allowed)
    clean = run_pairling(pairling, folder, scratch)
    problems += check_next_run(clean.status, clean.out, clean.err, folder, reported)
    shutil.rmtree(folder)
    return problems


# --- The sweep ------------------------------------------------------------------------------------

def sweep(pairling, place, scratch, credit, faults):
    folder = os.path.join(place.root, "case")
    runs = []
    for _ in range(2):
        make_folder(folder)
        runs.append(run_pairling(pairling, folder, scratch))
        shutil.rmtree(folder)
        if runs[-1].status != 0:
            print("%s: the untouched run failed: %r" % (place.kind, runs[-1].err))
            return False
    calls = calls_from_folder_open(runs[0].trace, folder)
    # A call counted in one run must be the same call in the next, or the cases miss their moments.
    again = calls_from_folder_open(runs[1].trace, folder)
    if [c[0] for c in again] != [c[0] for c in calls]:
        counts = lambda cs: {n: sum(1 for c in cs if c[0] == n) for n, _ in cs}
        first_counts, second_counts = counts(calls), counts(again)
        varied = sorted(n for n in set(first_counts) | set(second_counts)
                        if first_counts.get(n) != second_counts.get(n))
        print("FAILED %s: two untouched runs made other calls (%s): no moment is repeatable" %
              (place.kind, ", ".join("%s %d then %d" % (n, first_counts.get(n, 0),
                                                       second_counts.get(n, 0)) for n in varied)
               or "the same calls in another order"))
        return False
    started = time.monotonic()
    ok = True
    for fault in faults:
        if fault.power_cut and not place.can_cut_power:
            continue
        cases = [c for c in calls if fault.calls is None or c[0] in fault.calls]
        results = [(call, check_case(pairling, place, scratch, fault, call, credit))
                   for call in cases]
        ok = report_cases(place.kind, fault.name, results) and ok
    print("%s: %d calls swept in %.0f s" % (place.kind, len(calls), time.monotonic() - started))
    return ok


def arguments_and_only(args):
    """The arguments but for --only TEXT, and TEXT ("" without it)."""
    args = list(args)
    if "--only" not in args[:-1]:
        return args, ""
    at = args.index("--only")
    only = args[at + 1]
    del args[at:at + 2]
    return args, only


def main():
    args, only = arguments_and_only(sys.argv[1:])
    faults = [f for f in FAULTS if only in f.name]
    if len(args) < 2 or not faults:
        print(__doc__, file=sys.stderr)
        return 2
    # Ended from outside, the sweep still unmounts and removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    pairling = os.path.abspath(args[0])
    if shutil.which("strace") is None:
        print("fault sweep: needs strace", file=sys.stderr)
        return 77
    no_argument = subprocess.run([pairling], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
    credit = no_argument.stderr.split("\n")[1]
    ok, unswept = True, 0
    for kind in args[1:]:
        scratch = tempfile.mkdtemp(prefix="pairling-sweep-")
        place = None
        try:
            place = Place(kind, scratch)
        except (RuntimeError, OSError, KeyError) as why:
            print("%s: NOT swept: %s" % (kind, why))
            unswept += 1
        try:
            if place:
                ok = sweep(pairling, place, scratch, credit, faults) and ok
        finally:
            if place:
                place.close()
            shutil.rmtree(scratch)
    if not ok:
        return 1
    return 77 if unswept else 0


if __name__ == "__main__":
    sys.exit(main())
