"""Types Ctrl-C into a console running pairling.exe under wine, at several moments of a copy of
large archives, and checks what each run leaves: no temporary file, and every partner it reported
present and equal to its source.

    windows_ctrl_c.py WINE64 PAIRLING_EXE SCRATCH

Exits 0 when every run left what it should, 1 (saying what) otherwise. The moments are spread
over the copy; wherever one lands, the checks hold.
"""
import os
import pty
import re
import select
import shutil
import sys
import time

ARCHIVES = 3
ARCHIVE_BYTES = 128 * 1024 * 1024
# Fractions of the time an uninterrupted run takes to its summary, wine's start included.
MOMENTS = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95]


def run_until_ctrl_c(wine64, exe, folder, moment=None):
    """Runs exe on folder in a console of its own, types Ctrl-C moment seconds in (never when
    moment is None); returns its output, without the console's echo of Ctrl-C, and the seconds
    it took to write its summary (None without one)."""
    env = dict(os.environ, WINEDEBUG="-all")
    pid, console = pty.fork()
    if pid == 0:
        os.execve(wine64, [wine64, exe, "Z:" + folder.replace("/", "\\")], env)
    output = b""
    summary_after = None
    started = time.monotonic()
    typed = False
    while True:
        if moment is not None and not typed and time.monotonic() - started >= moment:
            os.write(console, b"\x03")
            typed = True
        ready, _, _ = select.select([console], [], [], 0.05)
        if ready:
            try:
                data = os.read(console, 4096)
            except OSError:  # the console is gone with the program
                break
            if not data:
                break
            output += data
            if summary_after is None and b"szs files have been copied." in output:
                summary_after = time.monotonic() - started
    os.waitpid(pid, 0)
    os.close(console)
    # Without the console's own control sequences (the cursor hidden and shown).
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode(errors="replace"))
    return text.replace("^C", ""), summary_after


def main():
    wine64, exe, scratch = sys.argv[1:4]
    folder = os.path.join(scratch, "archives")
    os.makedirs(folder)
    block = os.urandom(1024 * 1024)
    for i in range(ARCHIVES):
        with open(os.path.join(folder, f"a{i}.szs"), "wb") as f:
            for _ in range(ARCHIVE_BYTES // len(block)):
                f.write(block[i:] + block[:i])
    # Timed the second time, once wine and the archives are in memory, as the runs below find them.
    for _ in range(2):
        whole_run, took = run_until_ctrl_c(wine64, exe, folder)
        if f"{ARCHIVES} szs files have been copied." not in whole_run:
            print(f"an uninterrupted run wrote: {whole_run!r}", file=sys.stderr)
            return 1
        for name in os.listdir(folder):
            if name.endswith("_d.szs"):
                os.remove(os.path.join(folder, name))
    print(f"an uninterrupted run wrote its summary {took:.1f} s in")
    faults = []
    for fraction in MOMENTS:
        moment = round(fraction * took, 2)
        output, _ = run_until_ctrl_c(wine64, exe, folder, moment)
        names = sorted(os.listdir(folder))
        temporaries = [n for n in names if n.startswith(".pairling-") and n.endswith(".tmp")]
        reported = [line.split()[0] for line in output.splitlines()
                    if " has been copied from " in line]
        partners = [n for n in names if n.endswith("_d.szs")]
        print(f"Ctrl-C {moment} s in: {len(reported)} partners reported, {len(partners)} present, "
              f"{len(temporaries)} temporary files left")
        if temporaries:
            faults.append(f"Ctrl-C {moment} s in left {temporaries}")
        for partner in reported:
            source = partner[: -len("_d.szs")] + ".szs"
            path = os.path.join(folder, partner)
            if not os.path.exists(path) or not filecmp(path, os.path.join(folder, source)):
                faults.append(f"Ctrl-C {moment} s in: reported {partner} is not whole")
        for name in temporaries + partners:
            os.remove(os.path.join(folder, name))
    shutil.rmtree(folder)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


def filecmp(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


if __name__ == "__main__":
    sys.exit(main())
