"""What the fault sweeps (fault_sweep.py for the system calls, win32_fault_sweep.py for the
Windows build's calls) copy, and what they check a faulted run and the next one left."""

import os
import re

# What the folder holds: an empty archive, a small one, one of several pieces sent to storage as
# it is copied (1 MiB each, until a run has measured 8 MiB: so its calls are the same every time),
# one whose partner exists already (with other bytes), and a file that is no archive.
FIXTURE = {
    "a.szs": b"",
    "b.szs": os.urandom(3000),
    "c.szs": os.urandom(4 * 1024 * 1024 + 100_000),
    "d.szs": b"d",
    "d_d.szs": b"an older partner, never replaced",
    "notes.txt": b"not an archive",
}
ARCHIVES = ["a.szs", "b.szs", "c.szs"]  # those that need a partner
TEMPORARY = ".pairling-"  # how a temporary's name begins

MESSAGES = [r"error: no argument", r"error: .+ is not a directory", r"error: file name is too big",
            r"error:fail to copy (%s)" % "|".join(re.escape(a) for a in ARCHIVES),
            r"error: cannot write to standard output", r"error: out of memory"]
# What a run says on standard error while it waits for a source that another program holds.
NOTES = re.compile(r"^waiting for (?:the share's server to open (%s)|(%s), which another program "
                   r"holds)\n" % (("|".join(re.escape(a) for a in ARCHIVES),) * 2), re.M)
REPORT_LINE = re.compile(r"(.+) has been copied from (.+)")
SUMMARY = re.compile(r"(\d+) szs files have been copied\.")
FAILURE = 255  # pairling's -1, as a shell and wine's loader show it


def make_folder(path):
    """The folder at path, on stable storage, so that a power cut takes nothing of it."""
    os.mkdir(path)
    for name, data in FIXTURE.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    for directory in (path, os.path.dirname(path)):
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def entries(folder):
    return sorted(os.listdir(folder))


def content(folder, name):
    """The bytes of folder's file name, or None where it cannot be read."""
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def report_of(out):
    """The report's lines (a match each, None for a line of no partner) and its summary's count
    (None without one)."""
    lines = out.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    summary = None
    if lines and SUMMARY.fullmatch(lines[-1]):
        summary = int(SUMMARY.fullmatch(lines.pop()).group(1))
    return [REPORT_LINE.fullmatch(line) for line in lines], summary


def reported_sources(out):
    lines, _ = report_of(out)
    return {line.group(2) for line in lines if line}


def check_message(status, err, credit, may_be_lost=False):
    """A failed run's standard error is one documented message and the credit line (or nothing,
    where may_be_lost); any other run's is empty. Either may follow notes of sources waited for."""
    err = NOTES.sub("", err)
    if status != FAILURE:
        return ["standard error holds %r" % err] if err else []
    message = re.fullmatch(r"(.*)\n%s\n" % re.escape(credit), err, re.S)
    if (may_be_lost and err == "") or (message and
                                       any(re.fullmatch(m, message.group(1)) for m in MESSAGES)):
        return []
    return ["standard error is no documented message: %r" % err]


def check_report(status, out):
    """Standard output names partners of the archives only, and a summary that counts them where
    the run completed, none where it failed."""
    problems = []
    lines, summary = report_of(out)
    if any(line is None or line.group(2) not in ARCHIVES or
           line.group(1) != line.group(2)[:-4] + "_d.szs" for line in lines):
        problems.append("standard output holds a line of no partner: %r" % out)
    if status == 0 and summary is None:
        problems.append("a complete run without its summary: %r" % out)
    if summary is not None and summary != len(lines):
        problems.append("a summary that counts other lines: %r" % out)
    # An interruption after the summary's write ends a complete run with its own status.
    if status == FAILURE and summary is not None:
        problems.append("a failed run with a summary: %r" % out)
    return problems


def check_folder(folder, reported, temporaries_allowed):
    """What the folder must hold at any moment: sources unchanged, every partner present whole
    (the older one untouched), every reported one there, and no temporary unless allowed."""
    problems = []
    names = entries(folder)
    for name, data in FIXTURE.items():
        if name not in names or content(folder, name) != data:
            problems.append("%s changed" % name)
    for source in ARCHIVES:
        partner = source[:-4] + "_d.szs"
        if partner in names and content(folder, partner) != FIXTURE[source]:
            problems.append("%s is not whole" % partner)
        elif partner in names and not os.stat(os.path.join(folder, partner)).st_mode & 0o400:
            problems.append("%s cannot be read by its owner" % partner)
        elif partner not in names and source in reported:
            problems.append("%s was reported and is gone" % partner)
    known = set(FIXTURE) | {a[:-4] + "_d.szs" for a in ARCHIVES}
    for name in names:
        if name.startswith(TEMPORARY):
            if not temporaries_allowed:
                problems.append("temporary %s left" % name)
        elif name not in known:
            problems.append("stray entry %s" % name)
    return problems


def check_next_run(status, out, err, folder, reported):
    """A clean run after the faulted one completes the job, reports only what the faulted run did
    not, and leaves no temporary."""
    problems = []
    if status != 0 or err:
        problems.append("the next run failed: %d %r" % (status, err))
    again = reported & reported_sources(out)
    if again:
        problems.append("reported twice: %s" % sorted(again))
    problems += ["after the next run: " + p for p in check_folder(folder, reported, False)]
    missing = [a for a in ARCHIVES if a[:-4] + "_d.szs" not in entries(folder)]
    if missing:
        problems.append("after the next run no partner of %s" % missing)
    return problems


def report_cases(where, fault, results):
    """Prints each failed case of fault at where and a line of counts; results are (call,
    problems) pairs, problems None where the run never came to its call. Returns whether every
    case held."""
    held = missed = 0
    for call, problems in results:
        if problems is None:
            missed += 1
            print("FAILED %s, %s at %s #%d: the run never came to that call" % (where, fault, *call))
        elif problems:
            print("FAILED %s, %s at %s #%d:" % (where, fault, *call))
            for problem in problems:
                print("    " + problem)
        else:
            held += 1
    print("%s: %s: %d cases, %d held, %d failed, %d not reached" %
          (where, fault, len(results), held, len(results) - held - missed, missed), flush=True)
    return held == len(results)
