#!/usr/bin/env python3
"""Crash-state snapshots: what a power cut right after a run leaves on the device.

    crash_state.py --list     the filesystems
    crash_state.py FS...      runs each; exits 77 when it cannot run here, with the reason

A filesystem image is attached to a loop device and mounted in a private mount
namespace. The tool runs once; at once, with no sync, the backing image is copied:
the copy holds only what the device had received, as a disk does when the power goes.
The copy is then mounted read-only (its journal or log replayed) and checked. The
method is calibrated first on the same filesystem: a file written without a sync must
be missing from an immediate snapshot, and a synced one present.
"""

import os
import subprocess
import sys

from e2e_harness import Failure, Skip, describe, need, private_mount_namespace, run_cases, sh

IMAGE_SIZE = "320M"  # the smallest xfs that mkfs.xfs makes
COPY_SIZE = 200 << 10
OLDER = 6

FILESYSTEMS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"]}
# A snapshot has the same UUID as the image still mounted, which xfs refuses unless told.
SNAPSHOT_OPTIONS = {"ext4": "ro", "xfs": "ro,nouuid"}


class Image:
    """A filesystem image on a loop device, mounted at `mnt`."""

    def __init__(self, box, fs, name):
        self.path = box.path(f"{name}.img")
        self.mnt = box.path(name)
        os.mkdir(self.mnt)
        sh("truncate", "-s", IMAGE_SIZE, self.path)
        sh(*FILESYSTEMS[fs], self.path)
        self.device = sh("losetup", "--find", "--show", self.path)
        self.mounted = False
        try:
            sh("mount", self.device, self.mnt)
            self.mounted = True
        except Skip:
            self.close()
            raise

    def snapshot(self, box, fs, name):
        """The image as the device holds it now; mounted read-only, its log replayed."""
        copy = box.path(f"{name}.img")
        sh("cp", "--sparse=always", self.path, copy)
        return Snapshot(copy, box.path(name), SNAPSHOT_OPTIONS[fs])

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], capture_output=True)
        subprocess.run(["losetup", "--detach", self.device], capture_output=True)


class Snapshot(Image):
    def __init__(self, path, mnt, options):
        self.path, self.mnt = path, mnt
        os.mkdir(mnt)
        self.device = sh("losetup", "--find", "--show", path)
        self.mounted = False
        try:
            # A writable device, so a read-only mount still replays the journal.
            sh("mount", "-o", options, self.device, mnt)
            self.mounted = True
        except Skip:
            self.close()
            raise


def write(path, data, flush):
    with open(path, "wb") as f:
        f.write(data)
        if flush:
            f.flush()
            os.fsync(f.fileno())


def calibrate(box, fs):
    image = Image(box, fs, "calibration")
    try:
        write(os.path.join(image.mnt, "unsynced"), b"u" * COPY_SIZE, flush=False)
        write(os.path.join(image.mnt, "synced"), b"s" * COPY_SIZE, flush=True)
        snapshot = image.snapshot(box, fs, "calibration-snapshot")
        try:
            unsynced = describe(os.path.join(snapshot.mnt, "unsynced"))
            synced = describe(os.path.join(snapshot.mnt, "synced"))
        finally:
            snapshot.close()
    finally:
        image.close()
    if synced != b"s" * COPY_SIZE:
        raise Skip(f"an immediate snapshot of {fs} lacks a file that was synced: the method shows nothing here")
    if unsynced == b"u" * COPY_SIZE:
        raise Skip(f"an immediate snapshot of {fs} holds a file never synced: the method shows nothing here")


def check_filesystem(box, fs):
    need(FILESYSTEMS[fs][0], "losetup")
    private_mount_namespace()
    calibrate(box, fs)
    image = Image(box, fs, "device")
    try:
        logs = os.path.join(image.mnt, "logs")
        os.mkdir(logs)
        older = {f"data_{n:02d}": bytes([n]) * COPY_SIZE for n in range(1, OLDER + 1)}
        for name, data in older.items():
            write(os.path.join(logs, name), data, flush=False)
        os.sync()
        source = box.write(box.path("crash.txt"), os.urandom(COPY_SIZE))
        with open(source, "rb") as f:
            content = f.read()
        status, err = box.run([source, logs, "data", str(OLDER - 1)])
        snapshot = image.snapshot(box, fs, "device-snapshot")
        try:
            left = describe(os.path.join(snapshot.mnt, "logs"))
        finally:
            snapshot.close()
    finally:
        image.close()
    if (status, err) != (0, f"Copied '{source}' -> '{logs}/data_{OLDER + 1:02d}'\n"):
        raise Failure(f"the run itself failed: status {status}, standard error {err!r}")
    expected = {name: data for name, data in older.items() if name != "data_01"}
    expected[f"data_{OLDER + 1:02d}"] = content
    if left != expected:
        def size(data):
            return "nothing" if data is None else f"{len(data)} bytes"
        lines = [f"  {name}: expected {size(expected.get(name))}, found {size(left.get(name))}"
                 for name in sorted(set(left) | set(expected)) if left.get(name) != expected.get(name)]
        raise Failure("after a power cut right after the run:\n" + "\n".join(lines))


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, {fs: lambda box, fs=fs: check_filesystem(box, fs) for fs in FILESYSTEMS}))
