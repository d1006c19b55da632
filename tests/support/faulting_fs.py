#!/usr/bin/python3
"""A share that fails for the sweep: mounts ROOT at MOUNTPOINT through FUSE (no block device, so
pairling takes it for a share's client and makes its copies at once), passing every call through,
but for the N-th call of KIND, which fails with FAULT (EIO, ENOSPC, EPERM), or, for "stall", waits
STALL_SECONDS and then goes through, or, for "SIGINT", interrupts the process that made it (as
Ctrl-C does) and then goes through. Counts the calls of each kind, and writes them with whether
the fault was made (and for SIGINT, the counts as it was sent; for a stall, as it ended) as JSON
to COUNTS once unmounted.
Runs in the foreground until unmounted.

    faulting_fs.py ROOT MOUNTPOINT COUNTS [KIND N FAULT]
"""
import errno
import json
import os
import signal
import sys
import time

import fusepy

KINDS = ("create", "open", "read", "write", "flush", "fsync", "release", "link", "rename",
         "unlink", "rmdir", "mkdir", "getattr", "chmod", "truncate")
FAULTS = {"EIO": errno.EIO, "ENOSPC": errno.ENOSPC, "EPERM": errno.EPERM, "stall": None,
          "SIGINT": None}
# Long enough that a run which waits on the call shows it, short enough for a sweep of many.
STALL_SECONDS = 2


class Faulting(fusepy.Operations):
    use_ns = True

    def __init__(self, root, counts_path, kind=None, number=0, fault=None):
        self.root = root
        self.counts_path = counts_path
        self.kind, self.number, self.fault = kind, number, fault
        self.counts = dict.fromkeys(KINDS, 0)
        self.faulted = False
        self.at_signal = None
        self.after_stall = None

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _call(self, kind):
        """Counts a call of kind; raises the fault where it is the chosen one."""
        self.counts[kind] += 1
        if kind != self.kind or self.counts[kind] != self.number:
            return
        if self.fault == "SIGINT":
            # The process of the thread that made the call (a kernel worker of its ring, or the
            # run itself), while the call is under way.
            try:
                os.kill(fusepy.fuse_get_context()[2], signal.SIGINT)
            except (ProcessLookupError, PermissionError):
                return
            self.faulted = True
            self.at_signal = dict(self.counts)
            return
        self.faulted = True
        if FAULTS[self.fault] is None:
            time.sleep(STALL_SECONDS)
            self.after_stall = dict(self.counts)
            return
        raise fusepy.FuseOSError(FAULTS[self.fault])

    def destroy(self, path):
        with open(self.counts_path, "w") as f:
            json.dump({"counts": self.counts, "faulted": self.faulted,
                       "at_signal": self.at_signal, "after_stall": self.after_stall}, f)

    def getattr(self, path, fh=None):
        self._call("getattr")
        st = os.fstat(fh) if fh is not None else os.lstat(self._path(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks", "st_atime_ns",
                "st_mtime_ns", "st_ctime_ns")
        attrs = {key: getattr(st, key) for key in keys}
        for time_key in ("st_atime", "st_mtime", "st_ctime"):
            attrs[time_key] = attrs.pop(time_key + "_ns")
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def create(self, path, mode, fi=None):
        self._call("create")
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        self._call("open")
        return os.open(self._path(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC))

    def read(self, path, size, offset, fh):
        self._call("read")
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self._call("write")
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        self._call("truncate")
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._path(path), length)

    def chmod(self, path, mode):
        self._call("chmod")
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), ns=times)

    def fsync(self, path, datasync, fh):
        self._call("fsync")
        os.fsync(fh)

    def flush(self, path, fh):
        self._call("flush")
        os.close(os.dup(fh))

    def release(self, path, fh):
        os.close(fh)
        self._call("release")

    def link(self, target, source):
        self._call("link")
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        self._call("rename")
        os.rename(self._path(old), self._path(new))

    def unlink(self, path):
        self._call("unlink")
        os.unlink(self._path(path))

    def mkdir(self, path, mode):
        self._call("mkdir")
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        self._call("rmdir")
        os.rmdir(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))


def main():
    if len(sys.argv) not in (4, 7) or (len(sys.argv) == 7 and (sys.argv[4] not in KINDS or
                                                                sys.argv[6] not in FAULTS)):
        sys.exit(__doc__)
    root, mountpoint, counts = sys.argv[1:4]
    fault = (sys.argv[4], int(sys.argv[5]), sys.argv[6]) if len(sys.argv) == 7 else ()
    # Writes of up to 128 KiB, as a share's client sends them. No cache of names or attributes
    # in the kernel, and no hidden names for files removed while open: each call of a run
    # reaches the folder the same way every run, so that a count taken in one run names the
    # same moment in the next.
    fusepy.FUSE(Faulting(root, counts, *fault), mountpoint, foreground=True, nothreads=True,
                big_writes=True, hard_remove=True, entry_timeout=0, attr_timeout=0,
                negative_timeout=0)


if __name__ == "__main__":
    main()
