#!/usr/bin/python3
"""A slow device for the tests and benchmarks: mounts ROOT at MOUNTPOINT through FUSE, passing
every call through, but writing at no more than RATE bytes a second, as an SD card or a USB
stick does; with LATER_RATE and AFTER, at LATER_RATE once AFTER bytes were written, as a card
does once its fast cache is full. Runs in the foreground until unmounted; SIGUSR1 lifts the
limit, so that what a driver still holds for the device is written at once when it is stopped.

    throttled_fs.py ROOT MOUNTPOINT RATE [LATER_RATE AFTER]
"""
import errno
import os
import signal
import sys
import time

import fusepy


class Throttled(fusepy.Operations):
    def __init__(self, root, rate, later_rate=None, after=0):
        self.root = root
        self.rate = rate
        self.later_rate = later_rate or rate
        self.after = after
        self.written = 0

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
                "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        # The pace of the device: the write returns once the device would have taken it.
        rate = self.rate if self.written < self.after else self.later_rate
        if rate > 0:
            time.sleep(len(data) / rate)
        self.written += len(data)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self._path(path))


def main():
    if len(sys.argv) not in (4, 6):
        sys.exit(__doc__)
    root, mountpoint, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
    later = (float(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) == 6 else (None, 0)
    throttled = Throttled(root, rate, *later)

    def unlimited(_signal, _frame):
        throttled.rate = throttled.later_rate = 0

    signal.signal(signal.SIGUSR1, unlimited)
    fusepy.FUSE(throttled, mountpoint, foreground=True, nothreads=True)


if __name__ == "__main__":
    main()
