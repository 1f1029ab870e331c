#!/usr/bin/env python3
"""Rebuilds a disk as it stood at each crash point, from the log of qemu's blklogwrites
driver, which records every write, flush and FUA write the guest made, in order.

    replay_log.py LOG BASE OUT [--from-mark TEXT]
                  writes OUT/state_NNN.img for every flush and FUA write (from the
                  write that begins with TEXT, if given) and prints one line per state

The log is dm-log-writes' format: a superblock sector, then per entry a sector holding
(sector, nr_sectors, flags, data_len) as little-endian 64-bit numbers, followed by the
data of a write. A discard is logged with no data and replayed as zeros. A state at a
flush holds every write logged before it and nothing after: only what the device had
been told to keep. qemu 7.2's blklogwrites logs every write with flags 0, and
virtio-blk sends no FUA, so the crash points are the flushes alone.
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
    def is_discard(self):
        return self.sectors > 0 and bool(self.flags & DISCARD)

    @property
    def changes_the_disk(self):
        return self.is_write or self.is_discard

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
        if entry.changes_the_disk:
            image.seek(entry.sector * self.sector_size)
            # A discarded range reads back as zeros, as the guest's disk (unmap) gives it.
            image.write(self.data(entry) if entry.is_write else bytes(entry.sectors * self.sector_size))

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
    (some of those sent before the next flush). `index` is the latest moment the
    state can exist: just before the next flush completes (or the end of the log),
    since the device may keep nothing more until then."""

    def __init__(self, prefix, index, how, extra=()):
        self.prefix, self.index, self.how, self.extra = prefix, index, how, list(extra)


# An epoch of at most this many writes has every subset of them checked; a larger
# one has all but one, only one and the first n in order, each at this many places
# spread over it, and its share of the random subsets.
EVERY_SUBSET_UP_TO = 4
SPREAD = 4


def epochs(log):
    """Each epoch: the flush that opens it (-1 before the first), the writes and
    discards after it, and the entry that closes it (the next flush, or the end of
    the log)."""
    found, opened, pending = [], -1, []
    for entry in log.entries:
        if entry.changes_the_disk:
            pending.append(entry)
        if entry.is_crash_point:
            found.append((opened, pending, entry.index))
            opened, pending = entry.index, []
    found.append((opened, pending, len(log.entries)))
    return found


def spread(count):
    """Up to SPREAD positions in range(count), first and last included."""
    if count <= SPREAD:
        return list(range(count))
    return sorted({round(n * (count - 1) / (SPREAD - 1)) for n in range(SPREAD)})


def subsets(writes):
    """The systematic subsets of one epoch's writes, each with what it is."""
    count = len(writes)
    if count <= EVERY_SUBSET_UP_TO:
        for bits in range(1, (1 << count) - 1):
            yield f"writes {bits:0{count}b} of {count}", [w for n, w in enumerate(writes) if bits >> n & 1]
        return
    for n in spread(count):
        yield f"all but write {n + 1} of {count}", writes[:n] + writes[n + 1:]
        yield f"only write {n + 1} of {count}", [writes[n]]
    for n in spread(count - 1):
        yield f"the first {n + 1} of {count} in order", writes[:n + 1]


def plan(log, start=0, samples=0, seed=1):
    """The states from entry `start` on: one at every flush and, with `samples`, the
    states between two flushes in every epoch that reaches past `start` (the one
    that holds `start`, and the one after the last flush, included), in which any
    subset of the writes sent since the last flush may have reached the disk: the
    systematic subsets of each, and `samples` random ones in all, the largest epochs
    first. The epoch after the last flush also gives its whole: the disk as the run
    left it."""
    states, sampled = [], []
    for opened, writes, closed in epochs(log):
        if closed <= start:
            continue
        # The latest moment such a state can exist: just before the next flush completes.
        moment = closed - 1
        if opened >= start:
            states.append(State(opened, moment, "flush"))
        if not samples or not writes:
            continue
        if closed == len(log.entries):
            states.append(State(opened, moment, "every write after the last flush", writes))
        states += [State(opened, moment, how, chosen) for how, chosen in subsets(writes)]
        sampled.append((opened, writes, moment))
    sampled.sort(key=lambda epoch: -len(epoch[1]))
    rng = random.Random(seed)
    for number in range(samples if sampled else 0):
        opened, writes, moment = sampled[number % len(sampled)]
        chosen = [entry for entry in writes if rng.random() < 0.5]
        states.append(State(opened, moment, f"random subset of {len(chosen)}/{len(writes)}", chosen))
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
