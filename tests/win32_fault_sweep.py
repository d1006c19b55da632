#!/usr/bin/python3
"""Every Windows call of a pairling run, failed with each of the errors a Windows user meets, or
the process ended there, in turn, under wine.

    win32_fault_sweep.py PAIRLING_WITH_FAULTS [--only TEXT] [--jobs N]

PAIRLING_WITH_FAULTS is the test build of pairling whose table of Windows calls can fail any one
of them (build/windows64/tests/pairling_with_faults.exe, or build/windows/... for the 32-bit
one). The folder of the system calls' sweep (sweep_checks.FIXTURE) is copied by an untouched
run, twice, to count the calls of each entry of the table and to see that a run makes the same
calls each time; then, for every call of every entry, a fresh copy of the folder is run again
with that call failed (FAULTS) or the process ended there, and what the run and the next,
untouched one leave is checked (check_case). A case whose run never came to its call fails.
--only TEXT sweeps only the faults whose name holds TEXT ("SHARING", "ended"); --jobs N runs N
cases at once (one for each processor by default). Runs the programs with wine64 (WINE
overrides it) in the WINEPREFIX given, which must have been made (wine64 wineboot), so that the
user's own is never touched. Ends with 0 when every case held, 1 when one did not, 77 when wine
cannot run the program.
"""

import concurrent.futures
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from sweep_checks import (FAILURE, TEMPORARY, check_folder, check_message, check_next_run,
                          check_report, make_folder, report_cases, reported_sources)


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    action: str  # the Windows error's number, or "end"
    status: tuple  # the statuses the run may end with, as wine's loader gives them
    ends_run: bool = False  # the process ends there: a temporary may stay for the next run


def error(name, number):
    # A run that fails ends with -1; one whose failure was waited out or did not matter, with 0.
    return Fault("fails with " + name, str(number), (0, FAILURE))


FAULTS = [
    error("ERROR_DISK_FULL", 112),
    error("ERROR_ACCESS_DENIED", 5),
    error("ERROR_SHARING_VIOLATION", 32),
    error("ERROR_LOCK_VIOLATION", 33),
    error("ERROR_NETNAME_DELETED", 64),
    error("ERROR_IO_DEVICE", 1117),
    # As Task Manager ends it (TerminateProcess, status 1).
    Fault("ended there", "end", (1,), ends_run=True),
]


@dataclasses.dataclass(frozen=True)
class Setup:
    """What the sweep's folder holds besides the common fixture."""
    name: str
    # A temporary of a run on this machine whose process is gone: the run judges it by its owner
    # and its process, and removes it.
    dead_run_temporary: bool = False
    # b.szs readable by its owner alone: its partner is given its access list, and must never be
    # readable by others.
    private_archive: bool = False
    # The drive answers as a mapped network drive (the test build's PAIRLING_REMOTE_DRIVES): the
    # archives are copied at once, on a few threads, as on a share.
    share: bool = False


SETUPS = [Setup("the folder"),
          Setup("the folder with a dead run's temporary and a private archive",
                dead_run_temporary=True, private_archive=True),
          Setup("the folder as a share's, copies in flight, with a private archive",
                private_archive=True, share=True)]
PRIVATE = "b.szs"
# A process ID no wine process has: OpenProcess finds no such process.
GONE_PID = 4000000

# How long a run may take before it counts as one that never ends: a run of the folder takes a
# fraction of a second under wine.
NEVER_ENDS = 60


@dataclasses.dataclass
class Run:
    status: int
    out: str
    err: str
    ended: bool = True


def windows_path(path):
    """path as the wine program sees it, through the drive that maps the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# The runs that wine did not start (it ended them with 1, before the program began), each run
# again once: seen about once in several thousand runs under load, before any of pairling's code.
not_started = []


def run_pairling(wine, program, folder, environment, setup=None):
    """Runs program on folder under wine with environment added, as setup asks; returns the run and
    the counts of its calls (empty where it did not end as a program ends)."""
    counts = folder + ".counts"
    if setup is not None and setup.share:
        environment = dict(environment, PAIRLING_REMOTE_DRIVES="1")
    env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8", **environment,
               PAIRLING_CALL_COUNTS=windows_path(counts))
    for name in ("PAIRLING_FAULT", "PAIRLING_FAULT_MARK", "PAIRLING_REMOTE_DRIVES"):
        if name not in environment:
            env.pop(name, None)
    for attempt in range(2):
        run = subprocess.Popen([wine, program, windows_path(folder)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            out, err = run.communicate(timeout=NEVER_ENDS)
            ended = True
        except subprocess.TimeoutExpired:
            run.kill()  # the loader wine started for this run, by its ID
            out, err = run.communicate()
            ended = False
        # The program makes the file as it begins.
        if os.path.exists(counts) or attempt == 1 or run.returncode == 0:
            break
        not_started.append("%s (%d, %r)" % (os.path.basename(folder), run.returncode, err[-200:]))
    calls = {}
    if os.path.exists(counts):
        with open(counts) as f:
            calls = {entry: int(n) for entry, n in (line.split() for line in f if line.strip())}
        os.remove(counts)
    text = lambda data: data.decode("utf-8", "replace").replace("\r\n", "\n")
    return Run(run.returncode, text(out), text(err), ended), calls


def make_case(folder, setup, host):
    """A fresh folder for setup, host being this machine's mark in temporary names."""
    make_folder(folder)
    if setup.private_archive:
        os.chmod(os.path.join(folder, PRIVATE), 0o600)
    if setup.dead_run_temporary:
        name = "%s%s-%d-%016x.tmp" % (TEMPORARY, host, GONE_PID, 0x5eed)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"what a dead run was copying")


def host_mark(wine, program, scratch):
    """This machine's mark in the temporaries pairling makes, from one it was making when ended;
    None where none was seen."""
    folder = os.path.join(scratch, "host")
    make_folder(folder)
    mark = folder + ".mark"
    run_pairling(wine, program, folder, {"PAIRLING_FAULT": "WriteFile:1:end",
                                         "PAIRLING_FAULT_MARK": windows_path(mark)})
    shutil.rmtree(folder)
    if not os.path.exists(mark):
        return None
    with open(mark, "rb") as f:
        target = f.read().decode("utf-8", "replace")
    os.remove(mark)
    found = re.search(re.escape(TEMPORARY) + r"([0-9a-f]+)-", target)
    return found.group(1) if found else None


def call_counts(wine, program, scratch, name, setup, host):
    """The calls of each entry that an untouched run of a fresh folder makes."""
    folder = os.path.join(scratch, name)
    make_case(folder, setup, host)
    run, calls = run_pairling(wine, program, folder, {}, setup)
    shutil.rmtree(folder)
    return (calls if run.status == 0 and calls else None), run


# --- Checks ---------------------------------------------------------------------------------------

def check_run(run, fault, credit, waited_out):
    """What the faulted run itself must have done: a documented status and message, an end, a
    coherent report; where the fault was a moment's hold on its own new file, complete."""
    if not run.ended:
        return ["the run did not end within %d s" % NEVER_ENDS]
    problems = []
    if run.status not in ((0,) if waited_out else fault.status):
        problems.append("status %d%s" % (run.status, ", where a moment's hold on the run's own "
                                         "new file is waited out" if waited_out else ""))
    return problems + check_message(run.status, run.err, credit) + check_report(run.status, run.out)


def check_private(folder, setup):
    """A private archive's partner is readable by nobody else, whenever it is there."""
    partner = os.path.join(folder, PRIVATE[:-4] + "_d.szs")
    if setup.private_archive and os.path.exists(partner) and os.stat(partner).st_mode & 0o004:
        return ["%s, of a private archive, is readable by others" % os.path.basename(partner)]
    return []


def check_case(wine, program, scratch, setup, host, fault, call, credit):
    """Runs one case in a folder of its own and returns what went wrong (empty when all held), or
    None where the run never reached the call."""
    entry, number = call
    folder = os.path.join(scratch, "%d-%s-%d-%s" % (SETUPS.index(setup), entry, number,
                                                    fault.action))
    mark = folder + ".mark"
    make_case(folder, setup, host)
    run, _ = run_pairling(wine, program, folder, {
        "PAIRLING_FAULT": "%s:%d:%s" % (entry, number, fault.action),
        "PAIRLING_FAULT_MARK": windows_path(mark)}, setup)
    if not os.path.exists(mark):
        shutil.rmtree(folder)
        return None
    with open(mark, "rb") as f:
        target, _, setting = f.read().decode("utf-8", "replace").partition("\n")
    os.remove(mark)
    # A moment's hold on the run's own new file (a scanner that opened it) is waited out.
    waited_out = fault.action == "32" and TEMPORARY in target
    # The removal of a temporary's name may itself be the call that failed: the next run clears it.
    removal = TEMPORARY in target and setting == "FileDispositionInfo 1"
    reported = reported_sources(run.out)
    problems = check_run(run, fault, credit, waited_out)
    # The dead run's temporary goes only where each step of judging and removing it succeeds.
    problems += check_folder(folder, reported, fault.ends_run or setup.dead_run_temporary or
                             (removal and not waited_out))
    problems += check_private(folder, setup)
    clean, calls = run_pairling(wine, program, folder, {}, setup)
    problems += check_next_run(clean.status, clean.out, clean.err, folder, reported)
    problems += ["after the next run: " + p for p in check_private(folder, setup)]
    if clean.status != 0 and not calls:
        problems.append("the next run ended before its program did (no count of its calls)")
    if problems:
        problems.insert(0, "the call was made on %s%s" % (target or "no file",
                                                        setting and " (%s)" % setting))
    shutil.rmtree(folder)
    return problems


# --- The sweep ------------------------------------------------------------------------------------

def sweep(wine, program, scratch, credit, faults, jobs):
    host = host_mark(wine, program, scratch)
    if host is None:
        print("FAILED: a run ended as it wrote its first copy left no temporary to see")
        return False
    ok = True
    for setup in SETUPS:
        ok = sweep_setup(wine, program, scratch, credit, faults, jobs, setup, host) and ok
    if not_started:
        print("%d runs that wine ended with no program begun, run again: %s" %
              (len(not_started), "; ".join(not_started)))
    return ok


def sweep_setup(wine, program, scratch, credit, faults, jobs, setup, host):
    first, run = call_counts(wine, program, scratch, "untouched", setup, host)
    if first is None:
        print("FAILED %s: the untouched run failed: %d %r" % (setup.name, run.status, run.err))
        return False
    # A call counted in one run must be the same call in the next, or the cases miss their moments.
    second, run = call_counts(wine, program, scratch, "untouched-again", setup, host)
    if second != first:
        varied = sorted(e for e in first if second is None or first[e] != second.get(e))
        print("FAILED %s: two untouched runs made other calls (%s): no moment is repeatable" %
              (setup.name, ", ".join("%s %d then %s" % (e, first[e], second.get(e) if second
                                                          else "?") for e in varied)))
        return False
    calls = [(entry, n) for entry, count in first.items() for n in range(1, count + 1)]
    print("%s: %d calls of %d entries: %s" % (setup.name, len(calls),
                                             sum(1 for c in first.values() if c),
                                             ", ".join("%s %d" % (e, c)
                                                       for e, c in first.items() if c)),
          flush=True)
    started = time.monotonic()
    ok = True
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for fault in faults:
            results = list(pool.map(
                lambda call: (call, check_case(wine, program, scratch, setup, host, fault, call,
                                               credit)),
                calls))
            ok = report_cases(setup.name, fault.name, results) and ok
    print("%s: %d cases in %.0f s" % (setup.name, len(calls) * len(faults),
                                      time.monotonic() - started))
    return ok


def main():
    args = sys.argv[1:]
    options = {"--only": "", "--jobs": str(os.cpu_count() or 1)}
    for option in options:
        if option in args[:-1]:
            at = args.index(option)
            options[option] = args[at + 1]
            del args[at:at + 2]
    faults = [f for f in FAULTS if options["--only"] in f.name]
    if len(args) != 1 or not faults or not options["--jobs"].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(args[0])
    wine = os.environ.get("WINE") or shutil.which("wine64") or "/usr/lib/wine/wine64"
    # Never the user's own prefix, which wine would otherwise make or change.
    prefix = os.environ.get("WINEPREFIX", "")
    if not prefix or not os.path.isdir(os.path.join(prefix, "drive_c")):
        print("Windows fault sweep NOT run: WINEPREFIX names no wine prefix made for it (%r)" %
              prefix)
        return 77
    scratch = tempfile.mkdtemp(prefix="pairling-win32-sweep-")
    try:
        no_argument = subprocess.run([wine, program], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     env=dict(os.environ, WINEDEBUG="-all"))
        lines = no_argument.stderr.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
        if no_argument.returncode != FAILURE or lines[0] != "error: no argument":
            print("Windows fault sweep NOT run: %s cannot run %s: %d %r" %
                  (wine, program, no_argument.returncode, no_argument.stderr[-300:]))
            return 77
        ok = sweep(wine, program, scratch, lines[1], faults, int(options["--jobs"]))
    finally:
        shutil.rmtree(scratch)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
