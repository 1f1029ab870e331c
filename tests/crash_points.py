#!/usr/bin/env python3
"""Every state a power cut can leave, on the emulated ARM machine: each run of the static
ARM binary is recorded write by write, and the disk is rebuilt at every crash point and
checked, the way file-system crash-consistency work does.

    crash_points.py --list     the cases
    crash_points.py CASE...    runs them; exits 77 where the emulator or the kit is missing

Record: the data disk is put behind qemu's blklogwrites driver, which logs every write,
discard and flush of the guest (the disk passes discards down: discard=unmap, and ext4
is mounted with discard). One boot makes six older copies of each kind of
source, syncs, then for each source writes a mark to the end of the disk (outside the
filesystem), runs the tool once, and writes a second mark.

Rebuild: tests/replay_log.py writes the disk as it stood after every flush from the
first mark on: only what the device had been told to keep, where a snapshot of a live
disk keeps every write it received (qemu's virtio-blk sends no FUA writes). The ext4
and f2fs cases also check states between two flushes, in which any subset of the
writes since the last flush reached the disk: in every epoch from the one that holds
the first mark to the one after the last flush, every subset of a small epoch, or all
but one, only one and the first n in order, and random subsets. Each state is judged
at the latest moment it can exist, just before the next flush completes: a state
whose epoch holds a run's end is held to the rule for after it.

Check: one more boot attaches the states as disks, many at a time, mounts each (the
filesystem's own recovery runs: f2fs roll-forward, the ext4 journal) and lists what
each destination holds. In every state the older copies the run did not prune are
intact, the new name is absent or holds the whole source with its bits, and no other
name is there; from the second mark of a run on, its copy is whole. A copy named from
the start (the byte copy of a pipe, a regular copy on FAT) may be seen partial before
that: those states are counted and reported, not failed.

Flush errors: blkdebug under the data disk fails the guest's flushes with EIO once a
chosen point is passed; the run must then fail with "Input/output error", and after a
clean reboot the older copies are intact and no new copy is there.
"""

import os
import socket
import sys

from device_suite import Machine
from e2e_harness import Failure, expect_equal, run_cases, sh
from replay_log import Log, Rebuilder, plan

DISK_SIZE = 256 << 20
FS_SIZE = 240 << 20  # the filesystem; the end of the disk holds the marks
MARK_BLOCK = (248 << 20) // 4096
OLD_SIZE = 64 << 10
STATES_PER_BOOT = 24
CHECK_SECONDS = 600

FILESYSTEMS = {
    "f2fs": (["mkfs.f2fs", "-q", "-f"], lambda image: [image, str(FS_SIZE // 512)]),
    "ext4": (["mkfs.ext4", "-q", "-F"], lambda image: [image, f"{FS_SIZE >> 20}M"]),
    "fat": (["mkfs.vfat"], lambda image: [image, str(FS_SIZE >> 10)]),
}
FAT_MODULES = ["fat", "vfat", "nls_cp437", "nls_iso8859_1", "nls_utf8", "nls_ascii"]

# The sources of each case: a kind's name, and the shell that makes it in the guest
# (its path is /tmp/<kind>). A regular source of a few hundred KiB, a large one, a
# pipe, a directory, a link, and a read-only one, whose copy is linked while its owner
# may write it and only then given its bits. The large one is not a multiple of the 8 MiB chunk
# whose writeback the copy starts as it goes: a tail that only the copy's own flush
# writes shows a missing flush.
SOURCES = {
    "small": "head -c 307200 /dev/urandom > /tmp/small; chmod 0640 /tmp/small",
    "large": "head -c 33759232 /dev/urandom > /tmp/large; chmod 0640 /tmp/large",
    "pipe": "head -c 307200 /dev/urandom > /tmp/pipe.data; mkfifo /tmp/pipe; chmod 0640 /tmp/pipe",
    "directory": "mkdir /tmp/directory; chmod 0750 /tmp/directory",
    "link": "ln -s /tmp/small /tmp/link",
    "readonly": "head -c 307200 /dev/urandom > /tmp/readonly; chmod 0444 /tmp/readonly",
}
CASE_SOURCES = {"f2fs": ["small", "large", "pipe", "directory", "link", "readonly"],
                "ext4": ["small", "large", "directory", "link", "readonly"],
                "fat": ["small", "large"]}
# The source of each kind's next run, made anew in the checking boot: a regular one for
# the regular kinds, so that every state is run on.
NEXT_SOURCE = {"directory": "/tmp/directory", "link": "/tmp/link"}
NEXT_SOURCES = "printf next > /tmp/small; mkdir -p /tmp/directory; ln -sf /tmp/small /tmp/link\n"
# Copies made under their name from the start, which a power cut may leave partial.
NAMED_FIRST = {("f2fs", "pipe"), ("fat", "small"), ("fat", "large")}
SAMPLED = {"ext4": 24, "f2fs": 24}  # random states between two flushes, on top of the systematic ones
# ext4 commits its journal every second, so that a copy spans commits: a copy named
# before it is whole would then be seen partial in a state. It discards freed blocks.
RECORD_OPTIONS = {"ext4": "commit=1,discard"}


def mark(text):
    """The shell that writes a mark past the end of the filesystem, around the page cache."""
    return (f"printf 'ROTCOPY-MARK-{text}' | dd of=/dev/vda bs=4096 seek={MARK_BLOCK} count=1 conv=sync "
            "oflag=direct 2>/dev/null || echo '@@ mark failed'\n")


def record_scenario(kinds):
    lines = ["set -e"]
    for kind in kinds:
        lines.append(SOURCES[kind])
        lines.append(f"mkdir /data/{kind}")
        lines.append(f"for n in 01 02 03 04 05 06; do head -c {OLD_SIZE} /dev/urandom > /data/{kind}/data_$n; done")
    lines.append("sync")
    lines.append("set +e")
    lines.append(LIST_FILES.replace("ROOT", "/data").replace("TAG", "before"))
    lines.append(LIST_FILES.replace("ROOT", "/tmp").replace("TAG", "source"))
    for kind in kinds:
        lines.append(mark(f"A-{kind}").rstrip())
        if kind == "pipe":
            lines.append("(cat /tmp/pipe.data > /tmp/pipe &)")
        lines.append(f"/rotcopy /tmp/{kind} /data/{kind} data 5 2>&1; echo \"@@ run {kind} $?\"")
        lines.append(mark(f"B-{kind}").rstrip())
    return "\n".join(lines) + "\n"


# Lists every entry one level down ROOT, hidden ones too, as
# "@@ TAG <path> <mode in hex> <size> <bits> <md5 or link text>".
LIST_FILES = r'''for f in ROOT/*/* ROOT/*/.[!.]* ROOT/*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  if [ -L "$f" ]; then c=$(readlink "$f"); elif [ -f "$f" ]; then c=$(md5sum < "$f" | cut -d' ' -f1); else c=-; fi
  echo "@@ TAG ${f#ROOT/} $(stat -c '%f %s %a' "$f") $c"
done'''


def check_scenario(fstype, kinds):
    """Lists each state, runs the tool once more on each kind's destination, as the
    next boot's run would, and lists the state again."""
    next_runs = "".join(f"  said=$(/rotcopy {NEXT_SOURCE.get(kind, '/tmp/small')} /m/{kind} data 5 2>&1); "
                        f"echo \"@@ $s next {kind} $? $said\"\n" for kind in kinds)
    return (f"{NEXT_SOURCES}mkdir -p /m\nfor b in /sys/block/vd*; do\n  s=$(cat $b/serial)\n"
            f"  if ! mount -t {fstype} /dev/${{b##*/}} /m 2>/dev/null; then echo \"@@ $s unmountable\"; continue; fi\n"
            + "  " + LIST_FILES.replace("ROOT", "/m").replace("TAG", "$s").replace("\n", "\n  ") + "\n"
            + next_runs
            + "  " + LIST_FILES.replace("ROOT", "/m").replace("TAG", "$s-after").replace("\n", "\n  ") +
            "\n  echo \"@@ $s listed\"\n  umount /m\ndone\n")


class Entry:
    """One listed file: its kind, size, bits, and md5 or link text."""

    def __init__(self, mode_hex, size, bits, content):
        kind = int(mode_hex, 16) & 0o170000
        self.kind = {0o100000: "file", 0o040000: "dir", 0o120000: "link"}.get(kind, "other")
        self.size, self.bits, self.content = int(size), bits, content

    def __eq__(self, other):
        return isinstance(other, Entry) and (self.kind, self.size, self.bits, self.content) == (other.kind, other.size, other.bits, other.content)

    def __repr__(self):
        return f"{self.kind} {self.size} {self.bits} {self.content}"


def listing(lines, tag):
    found = {}
    for line in lines:
        fields = line.split()
        if len(fields) == 7 and fields[:2] == ["@@", tag]:
            found[fields[2]] = Entry(*fields[3:7])
    return found


def machine_for(box, fstype):
    return Machine(box, modules=(FAT_MODULES if fstype == "fat" else []) + ["virtio_pci", "virtio_blk", "f2fs",
                                                                          "ext4", "crc32_generic", "crc32c_generic"],
                   make_disks=False)


def make_disk(box, fstype):
    mkfs, arguments = FILESYSTEMS[fstype]
    image = box.path(f"{fstype}.img")
    with open(image, "wb") as f:
        f.truncate(DISK_SIZE)
    sh(*mkfs, *arguments(image))
    return image


def record(box, machine, fstype, kinds):
    """Boots with the data disk behind blklogwrites; returns the log, the disk as it was
    before the boot, and the guest's output."""
    image = make_disk(box, fstype)
    base = box.path("base.img")
    sh("cp", "--sparse=always", image, base)
    log = box.path("writes.log")
    open(log, "wb").close()
    disks = ["-blockdev", f"driver=file,filename={image},node-name=data-file,cache.direct=off,discard=unmap",
             "-blockdev", f"driver=file,filename={log},node-name=log-file",
             "-blockdev", "driver=blklogwrites,node-name=logged,file=data-file,log=log-file,log-sector-size=512,"
                          "discard=unmap",
             "-device", "virtio-blk-pci,drive=logged,discard=on"]
    out = machine.boot(record_scenario(kinds), disks=disks,
                       mounts=f"/dev/vda /data {fstype_of(fstype)} {RECORD_OPTIONS.get(fstype, '')}\n",
                       seconds=CHECK_SECONDS)
    for kind in kinds:
        if f"@@ run {kind} 0" not in out:
            raise Failure(f"the recorded run of {kind} did not end with status 0:\n" + "\n".join(out[-30:]))
    if "@@ mark failed" in out:
        raise Failure("the guest could not write its marks")
    return log, base, out


def fstype_of(fstype):
    return "vfat" if fstype == "fat" else fstype


def check_states(box, machine, fstype, kinds, log, base, states):
    """Writes the states as images and boots with them as disks, STATES_PER_BOOT at a
    time, removing each batch once it is checked; returns each state's listing, the
    next run's on each kind, and the listing after those."""
    found = {}
    os.makedirs(box.path("states"))
    rebuilder = Rebuilder(log, base, box.path("states", "work.img"))
    for first in range(0, len(states), STATES_PER_BOOT):
        batch = list(enumerate(states[first:first + STATES_PER_BOOT], start=first))
        disks = []
        for number, state in batch:
            path = box.path("states", f"state_{number:03d}.img")
            rebuilder.write(state, path)
            disks += ["-drive", f"file={path},if=none,id=d{number},format=raw,cache=unsafe",
                      "-device", f"virtio-blk-pci,drive=d{number},serial=s{number:03d}"]
        out = machine.boot(check_scenario(fstype_of(fstype), kinds), disks=disks, mounts="", seconds=CHECK_SECONDS)
        for number, _ in batch:
            tag = f"s{number:03d}"
            if f"@@ {tag} unmountable" in out:
                found[number] = None
            elif f"@@ {tag} listed" in out:
                found[number] = NextRun(listing(out, tag), next_runs(out, tag), listing(out, f"{tag}-after"))
            else:
                raise Failure(f"state {number} was never checked:\n" + "\n".join(out[-20:]))
            os.remove(box.path("states", f"state_{number:03d}.img"))
    return found


def crash_points(fstype):
    def case(box):
        kinds = CASE_SOURCES[fstype]
        machine = machine_for(box, fstype)
        log_path, base, out = record(box, machine, fstype, kinds)
        before, sources = listing(out, "before"), listing(out, "source")
        log = Log(log_path)
        marks = {f"{edge}-{kind}": log.mark_index(f"ROTCOPY-MARK-{edge}-{kind}".encode())
                 for kind in kinds for edge in "AB"}
        states = sorted(plan(log, start=marks[f"A-{kinds[0]}"], samples=SAMPLED.get(fstype, 0)),
                        key=lambda state: state.prefix)
        found = check_states(box, machine, fstype, kinds, log, base, states)
        between = sum(1 for state in states if state.how != "flush")
        discards = sum(1 for entry in log.entries if entry.is_discard)
        report = [f"{fstype}: {len(states)} states from the first mark on ({len(states) - between} at flushes, "
                  f"{between} between two flushes; {discards} discards in the log), each checked for every run"]
        failures = []
        for kind in kinds:
            partial = during = fewer = owner_bits = 0
            for number, state in enumerate(states):
                checked = found[number]
                problems, was_partial = judge(fstype, kind, checked and checked.state, before, sources, state.index,
                                              marks)
                problems += judge_next_run(fstype, kind, checked)
                found_state = checked and checked.state
                partial += was_partial
                during += marks[f"A-{kind}"] < state.index <= marks[f"B-{kind}"]
                fewer += one_fewer(kind, found_state)
                copy = found_state.get(f"{kind}/data_07") if found_state else None
                owner_bits += kind == "readonly" and copy is not None and copy.bits == "644"
                failures += [f"state {number} (log entry {state.index}, {state.how}): {kind}: {p}" for p in problems]
            report.append(f"  {kind}: {during} states while the run was under way"
                          + (f", {partial} of them with a partial copy under its name" if partial else "")
                          + (f", {owner_bits} with the copy whole at 0644, before its own bits" if owner_bits else "")
                          + f"; {fewer} with one copy fewer (the pruned one gone, the new one not yet there)")
        report.append(f"  failed: {len(failures)}")
        print("\n".join(report))
        if failures:
            raise Failure("\n".join(failures[:40]) + (f"\n... {len(failures)} in all" if len(failures) > 40 else ""))
    return case


class NextRun:
    """One state as listed, what the next run on each kind said, and the state after."""

    def __init__(self, state, said, after):
        self.state, self.said, self.after = state, said, after


def next_runs(lines, tag):
    """Each kind's next run in the state `tag`: its status and what it printed."""
    said = {}
    for line in lines:
        fields = line.split(" ", 5)
        if len(fields) >= 5 and fields[:3] == ["@@", tag, "next"]:
            said[fields[3]] = (int(fields[4]), fields[5] if len(fields) > 5 else "")
    return said


def copy_number(entry, name):
    """The number of a copy the next run counts (a file, or a link to /tmp/small,
    which the checking boot makes), or None."""
    if not name.startswith("data_") or not name[5:].isdigit():
        return None
    if entry.kind == "file" or (entry.kind == "link" and entry.content == "/tmp/small"):
        return int(name[5:])
    return None


def judge_next_run(fstype, kind, checked):
    """The next run on a state makes its copy, of its source's kind, and leaves no
    staging directory; a directory, never counted, finds its number taken once the
    stopped run's directory stands there ("File exists")."""
    if checked is None:
        return []
    found = {path.split("/", 1)[1]: entry for path, entry in checked.state.items() if path.startswith(f"{kind}/")}
    numbers = [n for n in (copy_number(entry, name) for name, entry in found.items()) if n is not None]
    name = f"data_{max(numbers, default=0) + 1:02d}"
    source = NEXT_SOURCE.get(kind, "/tmp/small")
    copy = f"/m/{kind}/{name}"
    if kind == "directory" and name in found:
        expected = (1, f"Error copying '{source}' -> '{copy}': File exists")
    else:
        expected = (0, f"Copied '{source}' -> '{copy}'")
    said = checked.said.get(kind)
    problems = [] if said == expected else [f"the next run said {said}, expected {expected}"]
    made = checked.after.get(f"{kind}/{name}")
    made_kind = {"directory": "dir", "link": "link"}.get(kind, "file")
    if fstype == "fat" and kind == "link":
        made_kind = "file"
    if made is None or made.kind != made_kind:
        problems.append(f"after the next run, {name} is {made}, not a {made_kind}")
    left = sorted(path for path in checked.after if path.startswith(f"{kind}/."))
    if left:
        problems.append(f"the next run left {left}")
    return [f"next run: {problem}" for problem in problems]


def one_fewer(kind, found):
    """Whether a state holds maxnum copies: the pruned one durably gone before the new
    one exists, which the guarantees allow (a copy reported made is whole; the older
    copies it did not prune are intact)."""
    return found is not None and f"{kind}/data_01" not in found and f"{kind}/data_07" not in found


def judge(fstype, kind, found, before, sources, index, marks):
    """What is wrong with one state for one run, and whether its copy was partial there."""
    if found is None:
        return ["the filesystem cannot be mounted"], False
    problems, partial = [], False
    started, done = index > marks[f"A-{kind}"], index > marks[f"B-{kind}"]
    names = {path.split("/", 1)[1] for path in found if path.startswith(f"{kind}/")}
    for number in range(1, 7):
        name = f"data_{number:02d}"
        now, then = found.get(f"{kind}/{name}"), before[f"{kind}/{name}"]
        if now is None and number == 1 and started:
            continue  # pruned by the run
        if now != then:
            problems.append(f"older copy {name} is {now}, was {then}")
    new = found.get(f"{kind}/data_07")
    whole = sources[kind]
    if kind == "pipe":
        whole = Entry("81a0", sources["pipe.data"].size, "640", sources["pipe.data"].content)
    if kind == "link":
        whole = Entry("a1ff", len("/tmp/small"), "777", "/tmp/small")
    if kind == "directory":
        whole = Entry("41e8", new.size if new else 0, "750", "-")
    if kind == "readonly" and new is not None and new.bits == "644":
        whole = Entry("81a4", whole.size, "644", whole.content)  # cut between the link and the final bits
    if fstype == "fat" and new is not None:
        whole = Entry("81ed" if whole.kind == "file" else "41ed", whole.size, new.bits, whole.content)
    if new is not None and new != whole:
        if (fstype, kind) in NAMED_FIRST and not done and new.kind == whole.kind:
            partial = True
        else:
            problems.append(f"new copy data_07 is {new}, the whole source is {whole}")
    if done and new is None:
        problems.append("the run had reported its copy made, and data_07 is missing")
    # A staging directory may stand in a state: the next run clears it (judge_next_run).
    others = names - {f"data_{n:02d}" for n in range(1, 8)} - {".data_07.staging"}
    if others:
        problems.append(f"other names appeared: {sorted(others)}")
    return problems, partial


# Flush errors ---------------------------------------------------------------------------

# blkdebug's rules: from state 2 on, every flush (or write) fails with EIO. The state
# changes at a zero write, which only the test makes, through the monitor, once the
# guest is ready: a point chosen after the older copies are on the disk.
BLKDEBUG_RULES = """[set-state]
state = "1"
event = "pwritev_zero"
new_state = "2"

[inject-error]
state = "2"
event = "{event}"
errno = "5"
once = "off"
immediately = "off"
"""
EVENTS = {"flushes": "flush_to_disk", "writes": "pwritev"}


def monitor_command(path, command):
    """Sends one command to the emulator's human monitor and returns its answer."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(30)
        sock.connect(path)
        answer = b""
        while not answer.endswith(b"(qemu) "):
            answer += sock.recv(4096)
        sock.sendall(command.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"(qemu) "):
            answer += sock.recv(4096)
    return answer.decode(errors="replace")


def flush_errors(fstype):
    """The device fails the guest's flushes, then in a second run its writes, with EIO
    from the moment the older copies are on it: the run prints "Input/output error",
    exits 1, and after a clean reboot the older copies are intact and no copy is left."""
    def case(box):
        machine = machine_for(box, fstype)
        for what, event in EVENTS.items():
            image = make_disk(box, fstype)
            rules = box.path("blkdebug.conf")
            with open(rules, "w") as f:
                f.write(BLKDEBUG_RULES.format(event=event))
            monitor = box.path("monitor.sock")
            disks = ["-blockdev", f"driver=file,filename={image},node-name=data-file",
                     "-blockdev", f"driver=blkdebug,node-name=failing,image=data-file,config={rules}",
                     "-blockdev", "driver=raw,node-name=data,file=failing",
                     "-device", "virtio-blk-pci,drive=data,share-rw=on",
                     "-monitor", f"unix:{monitor},server=on,wait=off"]
            answers = []

            def arm(line, console):
                if line.startswith("@@ arm"):
                    answers.append(monitor_command(
                        monitor, f'qemu-io failing "write -z {MARK_BLOCK * 4096} 4096"'))
                    console.write(b"go\n")
                    console.flush()
            scenario = ("DIR=/data/logs; mkdir $DIR\n"
                        f"for n in 01 02 03 04 05 06; do head -c {OLD_SIZE} /dev/urandom > $DIR/data_$n; done\n"
                        "head -c 307200 /dev/urandom > /tmp/crash.txt\nsync\n"
                        + LIST_FILES.replace("ROOT", "/data").replace("TAG", "before") +
                        "\necho '@@ arm'\nread go < /dev/console\n"
                        "/rotcopy /tmp/crash.txt $DIR data 5 2>&1; echo \"@@ run $?\"\n")
            out = machine.boot(scenario, disks=disks, mounts=f"/dev/vda /data {fstype_of(fstype)}\n",
                               seconds=CHECK_SECONDS, on_line=arm)
            if not answers:
                raise Failure("the guest never got ready:\n" + "\n".join(out[-20:]))
            copy = "/data/logs/data_07"
            said = [line for line in out if line.startswith(("Copied", "Error copying", "warning:", "@@ run"))]
            expected = [f"Error copying '/tmp/crash.txt' -> '{copy}': Input/output error", "@@ run 1"]
            if said[-2:] != expected or any(line.startswith("Copied") for line in said):
                raise Failure(f"{what} failing: the run said {said}, expected {expected} "
                              f"(monitor: {answers[0].strip()!r})")
            print(f"{fstype}, {what} failing from the mark: " + "; ".join(said))
            before = listing(out, "before")
            after = listing(machine.boot(LIST_FILES.replace("ROOT", "/data").replace("TAG", "after"),
                                         disks=["-drive", f"file={image},if=virtio,format=raw"],
                                         mounts=f"/dev/vda /data {fstype_of(fstype)}\n"), "after")
            expected_after = {name: entry for name, entry in before.items() if name != "logs/data_01"}
            if "logs/data_01" in after:
                expected_after["logs/data_01"] = before["logs/data_01"]
            expect_equal(f"{what} failing: the disk after a clean reboot", after, expected_after)
    return case


CASES = {f"crash_points_{fs}": crash_points(fs) for fs in FILESYSTEMS}
CASES.update({f"flush_errors_{fs}": flush_errors(fs) for fs in ("f2fs", "ext4")})

if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES))
