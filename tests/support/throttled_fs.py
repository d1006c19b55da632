#!/usr/bin/python3
"""A slow device for the tests and benchmarks: mounts ROOT at MOUNTPOINT through FUSE, passing
every call through, but writing at no more than RATE bytes a second, as an SD card or a USB
stick does. Runs in the foreground until unmounted.

    throttled_fs.py ROOT MOUNTPOINT RATE
"""
import errno
import os
import sys
import time

import fusepy


class Throttled(fusepy.Operations):
    def __init__(self, root, rate):
        self.root = root
        self.rate = rate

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
        time.sleep(len(data) / self.rate)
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
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    root, mountpoint, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
    fusepy.FUSE(Throttled(root, rate), mountpoint, foreground=True, nothreads=True)


if __name__ == "__main__":
    main()
