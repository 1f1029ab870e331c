#!/usr/bin/env python3
"""Rebuilds a disk as it stood at each crash point, from the log of qemu's blklogwrites
driver, which records every write, flush and FUA write the guest made, in order.

    replay_log.py LOG BASE OUT [--from-mark TEXT]
                  writes OUT/state_NNN.img for every flush and FUA write (from the
                  write that begins with TEXT, if given) and prints one line per state

The log is dm-log-writes' format: a superblock sector, then per entry a sector holding
(sector, nr_sectors, flags, data_len) as little-endian 64-bit numbers, followed by the
data of a write. A state at a flush holds every write logged before it and nothing
after: only what the device had been told to keep.
"""

import os
import random
import shutil
import struct
import sys

MAGIC = 0x6a736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


class Entry:
    def __init__(self, index, sector, sectors, flags, data_at):
        self.index, self.sector, self.sectors, self.flags, self.data_at = index, sector, sectors, flags, data_at

    @property
    def is_write(self):
        return self.sectors > 0 and not self.flags & (DISCARD | MARK)

    @property
    def is_crash_point(self):
        return bool(self.flags & FLUSH) or (self.is_write and bool(self.flags & FUA))


class Log:
    """The entries of one log, their data read from it on demand."""

    def __init__(self, path):
        self.file = open(path, "rb")
        magic, version, count, self.sector_size = struct.unpack("<QQQI", self.file.read(28))
        if magic != MAGIC:
            raise ValueError(f"{path} is not a blklogwrites log")
        self.entries = []
        at = self.sector_size
        size = os.path.getsize(path)
        # The superblock's count is written at flushes; the entries after the last one follow it.
        while at + self.sector_size <= size:
            self.file.seek(at)
            sector, sectors, flags, _ = struct.unpack("<QQQQ", self.file.read(32))
            if sector == sectors == flags == 0 and len(self.entries) >= count:
                break
            data_at = at + self.sector_size
            self.entries.append(Entry(len(self.entries), sector, sectors, flags, data_at))
            at = data_at + (sectors * self.sector_size if self.entries[-1].is_write else 0)

    def data(self, entry):
        self.file.seek(entry.data_at)
        return self.file.read(entry.sectors * self.sector_size)

    def apply(self, entry, image):
        if entry.is_write:
            image.seek(entry.sector * self.sector_size)
            image.write(self.data(entry))

    def mark_index(self, text):
        """The index of the first write whose data begins with text."""
        for entry in self.entries:
            if entry.is_write and self.data(entry).startswith(text):
                return entry.index
        raise ValueError(f"no write begins with {text!r}")


def copy_image(source, target):
    shutil.copyfile(source, target)


class State:
    """One crash state: every write up to entry `prefix`, then the writes in `extra`
    (a subset of those sent before the next flush). `index` is the moment of the crash."""

    def __init__(self, prefix, index, how, extra=()):
        self.prefix, self.index, self.how, self.extra = prefix, index, how, list(extra)


def plan(log, start=0, samples=0, seed=1):
    """The states from entry `start` on: one after every flush and every FUA write, and
    up to `samples` between two flushes, each holding a random subset of the writes
    sent since the last one (the device may keep any of them, in any order)."""
    states, intervals, pending, last_flush = [], [], [], None
    for entry in log.entries:
        if entry.is_write:
            pending.append(entry)
        if entry.index < start or not entry.is_crash_point:
            continue
        states.append(State(entry.index, entry.index, "flush" if entry.flags & FLUSH else "fua"))
        if entry.flags & FLUSH:
            if last_flush is not None and len(pending) > 1:
                intervals.append((last_flush, pending))
            last_flush, pending = entry.index, []
    intervals.sort(key=lambda interval: -len(interval[1]))
    rng = random.Random(seed)
    for number in range(samples if intervals else 0):
        flushed, writes = intervals[number % len(intervals)]
        chosen = [entry for entry in writes if rng.random() < 0.5]
        # The crash came after the last of these writes was sent, before the flush that follows them.
        states.append(State(flushed, writes[-1].index, f"subset of {len(chosen)}/{len(writes)}", chosen))
    return states


class Rebuilder:
    """Writes state images in order of their prefixes, keeping one image that moves
    forward through the log, so each state costs a copy and its own extra writes."""

    def __init__(self, log, base, work):
        self.log, self.work, self.at = log, work, -1
        copy_image(base, work)

    def write(self, state, path):
        if state.prefix < self.at:
            raise ValueError("states must come in order of their prefixes")
        with open(self.work, "r+b") as image:
            for entry in self.log.entries[self.at + 1:state.prefix + 1]:
                self.log.apply(entry, image)
        self.at = state.prefix
        copy_image(self.work, path)
        with open(path, "r+b") as image:
            for entry in state.extra:
                self.log.apply(entry, image)


def main(argv):
    log_path, base, out = argv[1:4]
    log = Log(log_path)
    start = log.mark_index(argv[argv.index("--from-mark") + 1].encode()) if "--from-mark" in argv else 0
    os.makedirs(out, exist_ok=True)
    states = sorted(plan(log, start), key=lambda state: state.prefix)
    rebuilder = Rebuilder(log, base, os.path.join(out, "work.img"))
    for number, state in enumerate(states):
        rebuilder.write(state, os.path.join(out, f"state_{number:03d}.img"))
        print(f"state_{number:03d}.img entry {state.index} {state.how}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
