#!/usr/bin/env python3
"""End-to-end cases: large, sparse and changing sources, and how a copy is made.

    e2e_large_and_changing_files.py --list     the names of the cases
    e2e_large_and_changing_files.py CASE...    runs them; exits 77 when one is skipped, with the reason
"""

import errno
import os
import re
import shutil
import subprocess
import sys

from e2e_harness import (LAUNCHER, TOOL_ENV, Failure, HeldRun, Skip, case, describe, expect_equal, expect_run,
                         fault_env, held_run, mode_of, moment, old_content, require_fault_library, require_mounts,
                         require_signals_reach_the_tool, require_unsanitized, run_cases, run_command, strace_of,
                         traced_calls, traced_run, unnamed_copy_size, wait_ended)


@case
def large_sparse_source(box):
    """A source beyond 2 GiB, copied whole by the copy of a regular file on every build."""
    size = (5 << 29) + 4096  # 2.5 GiB and a page
    if os.statvfs(box.root).f_bavail * os.statvfs(box.root).f_frsize < 3 * size:
        raise Skip("not enough free space for a 2.5 GiB copy")
    tail = b"end of a large source\n"
    with open(box.source, "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)
    status, err = box.run([box.source, box.dest, "data", "3"], timeout=100)
    expect_equal("exit status", status, 0)
    expect_equal("standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_01'\n")
    copy = os.path.join(box.dest, "data_01")
    expect_equal("size of the copy", os.path.getsize(copy), size)
    # The holes stay holes: a dense copy would take the whole 2.5 GiB.
    if os.stat(copy).st_blocks * 512 > 16 << 20:
        raise Failure(f"the copy takes {os.stat(copy).st_blocks * 512} bytes on disk")
    with open(copy, "rb") as f:
        f.seek(size - len(tail))
        expect_equal("end of the copy", f.read(), tail)


@case
def fallback_has_large_file_support(box):
    """On the 32-bit build the fallback's descriptors are opened for files beyond 2 GiB;
    the emulator's system-call trace shows the flag."""
    if os.path.basename(LAUNCHER[0] if LAUNCHER else "") != "qemu-arm":
        raise Skip("needs the ARM build under qemu-arm, whose trace shows the open flags")
    done = subprocess.run([*LAUNCHER, "-strace", box.prog, "/dev/null", box.dest, "data", "3"],
                          cwd=box.root, capture_output=True, timeout=90)
    # The source is read through its handle, reopened from /proc/self/fd.
    opens = [line for line in done.stderr.decode(errors="replace").splitlines()
             if "openat(" in line and ("/proc/self/fd/" in line or "data_01" in line)]
    expect_equal("fallback opens", len(opens), 2)
    for line in opens:
        if "O_LARGEFILE" not in line:
            raise Failure(f"opened without large-file support: {line}")
    expect_equal("destination", describe(box.dest), {"data_01": b""})


@moment
@case
def source_shrinks_during_the_copy(box):
    """The source is cut to 4 KiB while its first copy call waits (strace holds it):
    the run ends with the data there is, and does not spin at the old size."""
    data = os.urandom(1 << 20) * 64
    box.write(box.source, data)
    status, err = held_run(box, [box.source, box.dest, "data", "3"], "copy_file_range,sendfile",
                           lambda: os.truncate(box.source, 4096))
    expect_equal("status", status, 0)
    expect_equal("standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_01'\n")
    copy = describe(os.path.join(box.dest, "data_01"))
    if not data.startswith(copy) or len(copy) < 4096:
        raise Failure(f"the copy holds {len(copy)} bytes that are not the start of the source")


@case
def regular_copy_through_every_method(box):
    """A regular file copied with copy_file_range and sendfile interrupted once before
    every call, then with copy_file_range refused (EXDEV, as across filesystems) and
    then sendfile too (EINVAL): each time the copy is whole and reported made."""
    require_fault_library()
    data = bytes(range(256)) * 4096
    box.write(box.source, data)
    runs = [{"ROTCOPY_INTERRUPT_COPIES_ON": "source", "ROTCOPY_INTERRUPT_READS_ON": "source"},
            {"ROTCOPY_REFUSE_COPY_FILE_RANGE": str(errno.EXDEV)},
            {"ROTCOPY_REFUSE_COPY_FILE_RANGE": str(errno.EXDEV), "ROTCOPY_REFUSE_SENDFILE": str(errno.EINVAL),
             "ROTCOPY_INTERRUPT_READS_ON": "source", "ROTCOPY_INTERRUPT_WRITES_ON": "data_03"}]
    for number, settings in enumerate(runs, start=1):
        status, err = box.run([box.source, box.dest, "data", "9"], env=fault_env(**settings))
        expect_equal(f"status with {settings}", status, 0)
        expect_equal(f"standard error with {settings}", err,
                     f"Copied '{box.source}' -> '{box.dest}/data_{number:02d}'\n")
        expect_equal(f"copy with {settings}", describe(os.path.join(box.dest, f"data_{number:02d}")), data)


@case
def copies_without_proc(box):
    """Where /proc is not mounted, a regular source is opened by its name again, and
    taken only while the name leads to the file looked up."""
    require_mounts()
    if LAUNCHER:
        raise Skip("the emulator and valgrind need /proc themselves")
    require_unsanitized(box, "/proc")
    box.copies(1)
    script = 'umount -l /proc && exec "$@"'
    status, err, out = run_command(["unshare", "-m", "sh", "-c", script, "sh",
                                    *box.command([box.source, box.dest, "data", "3"])], box.root, TOOL_ENV)
    expect_run(box, (status, err), 0,
               f"Copied '{box.source}' -> '{box.dest}/data_02'\n",
               {"data_01": old_content("data_01"), "data_02": box.source_content})


@case
def proc_that_is_not_the_kernels(box):
    """A tmpfs over /proc whose self/fd entries are an ordinary user's links to a
    private file of root's: the reopened descriptor is not the source looked up, so
    nothing is read through it, and nothing is pruned."""
    require_mounts()
    if LAUNCHER:
        raise Skip("the emulator and valgrind need /proc themselves")
    require_unsanitized(box, "/proc")
    secret = box.write(box.path("secret"), b"root's secret\n", 0o600)
    box.copies(1)
    script = ('mount -t tmpfs tmpfs /proc && mkdir -p /proc/self/fd && '
              'for n in $(seq 0 63); do ln -s "$0" /proc/self/fd/$n; done && '
              'chown -h 65534:65534 /proc/self/fd/* && exec "$@"')
    status, err, out = run_command(["unshare", "-m", "sh", "-c", script, secret,
                                    *box.command([box.source, box.dest, "data", "1"])], box.root, TOOL_ENV)
    expect_run(box, (status, err), 1,
               f"Error copying '{box.source}' -> '{box.dest}/data_02': No such file or directory\n",
               {"data_01": old_content("data_01")})


@case
def directory_bits_under_every_umask(box):
    """A directory copy takes the source's bits exactly, set-group-ID and sticky bits
    too, whatever the umask."""
    number = 0
    for bits in (0o777, 0o2775, 0o1777, 0o750):
        for umask in (0o022, 0o077):
            number += 1
            source = box.path(f"dir_{number}")
            os.mkdir(source)
            os.chmod(source, bits)
            # A directory copy is not a copy the scan counts, so each goes to a directory of its own.
            dest = box.path(f"dest_{number}")
            status, err = box.run([source, dest, "data", "3"], preexec_fn=lambda u=umask: os.umask(u))
            expect_equal("status", status, 0)
            expect_equal(f"bits of a {oct(bits)} directory under umask {oct(umask)}",
                         oct(mode_of(os.path.join(dest, "data_01"))), oct(bits))


MiB = 1 << 20


def killed_at(when_killed):
    """SIGKILL at one moment of a 64 MiB copy, held there by strace: before any data,
    after two of its chunks, with the data whole but not yet linked under its name,
    and once linked, before the directory's flush. A name of a copy never holds
    anything but the whole source: the older copies stay, and the new name is absent
    or whole."""
    def unnamed(size_ok):
        return lambda box, pid: (size := unnamed_copy_size(pid, box.dest)) is not None and size_ok(size)
    syscall, when, ready = {
        "before_any_data": ("copy_file_range", 1, unnamed(lambda size: size == 0)),
        "after_two_chunks": ("copy_file_range", 3, unnamed(lambda size: size >= 16 * MiB)),
        "before_the_link": ("linkat", 1, unnamed(lambda size: size == 64 * MiB)),
        # The second flush is the directory's, once the copy is named.
        "after_the_link": ("fsync", 2, lambda box, pid: os.path.exists(os.path.join(box.dest, "data_03"))),
    }[when_killed]

    def check(box):
        require_signals_reach_the_tool()
        data = os.urandom(MiB) * 64
        box.write(box.source, data)
        box.copies(1, 2)
        with HeldRun(box, [box.source, box.dest, "data", "5"], syscall, when=when) as run:
            run.wait_held(lambda pid: ready(box, pid))
            run.kill()
            wait_ended(run.tool)
        left = describe(box.dest)
        expected = {"data_01": old_content("data_01"), "data_02": old_content("data_02")}
        if when_killed == "after_the_link":
            expected["data_03"] = data
        expect_equal("what the killed run left", left, expected)
    check.__name__ = f"killed_{when_killed}"
    return check


for killed in ("before_any_data", "after_two_chunks", "before_the_link", "after_the_link"):
    case(moment(killed_at(killed)))


def traced_copy(box, options):
    """Copies the source under strace with `options`; returns the trace's lines."""
    log = box.path("strace.log")
    status, err = traced_run(box, options, [box.source, box.dest, "data", "9"])
    expect_equal("status and standard error", (status, err), (0, f"Copied '{box.source}' -> '{box.dest}/data_01'\n"))
    expect_equal("the copy", describe(os.path.join(box.dest, "data_01")), box.source_content)
    with open(log, errors="replace") as f:
        return f.read().splitlines()


@case
def read_only_copy_linked_while_its_owner_may_write(box):
    """A 0444 source's copy: the kernel's protected_hardlinks asks root for
    CAP_DAC_OVERRIDE to link a file its owner may not write, so the copy is linked
    through /proc (never by its descriptor, which asks for CAP_DAC_READ_SEARCH) at
    0644, then given 0444 and flushed."""
    os.chmod(box.source, 0o444)
    lines = traced_copy(box, ["-e", "trace=fchmod,linkat,fsync"])
    # Each line starts with its process ID, or "[pid N]" where qemu runs threads of its own.
    calls = [call for line in lines if (call := re.sub(r"^(\[pid +\d+\] |\d+ +)", "", line))
             .startswith(("fchmod(", "linkat(", "fsync("))]
    links = [i for i, line in enumerate(calls) if line.startswith("linkat(")]
    if len(links) != 1 or "/proc/self/fd/" not in calls[links[0]] or "AT_EMPTY_PATH" in calls[links[0]]:
        raise Failure(f"the copy was not linked once, through /proc: {calls}")
    link = links[0]
    before = [line for line in calls[:link] if line.startswith("fchmod(")]
    after = calls[link + 1:]
    expect_equal("the bits at the link", before[-1:] and before[-1].split(", ")[1].split(")")[0], "0644")
    expect_equal("the calls after the link", [line.split(", ")[1].split(")")[0] if line.startswith("fchmod(")
                                             else line.split("(")[0] for line in after][:2], ["0444", "fsync"])
    expect_equal("the copy's bits", oct(mode_of(os.path.join(box.dest, "data_01"))), oct(0o444))


@case
def no_clone_asked_where_extents_cannot_be_shared(box):
    """A regular copy onto a filesystem that cannot share extents (a tmpfs, as ext4,
    f2fs, FAT and FUSE cannot) asks for no FICLONE, which Android's policy denies
    every domain (strace); the storage matrix's xfs shows the clone asked and taken
    where extents can be shared."""
    require_mounts()
    os.mkdir(box.dest)
    status, err = box.run([box.source, box.dest, "data", "9"], small_fs="4M", wrapper=strace_of(box, "ioctl"))
    expect_equal("status and standard error", (status, err), (0, f"Copied '{box.source}' -> '{box.dest}/data_01'\n"))
    expect_equal("the copy", describe(os.path.join(box.dest, "data_01")), box.source_content)
    with open(box.path("strace.log")) as f:
        expect_equal("FICLONE asked", [line for line in f if "FICLONE" in line or "0x40049409" in line], [])


@case
def copy_call_that_copies_nothing_before_the_end(box):
    """copy_file_range returning 0 before the end of input (as for a pseudo-file) ends
    nothing: a read settles it, and the copy is whole."""
    box.source_content = os.urandom(3 * MiB)
    box.write(box.source, box.source_content)
    lines = traced_copy(box, ["-e", "trace=copy_file_range", "-e", "inject=copy_file_range:retval=0:when=1"])
    if not any("copy_file_range(" in line and line.endswith("= 0 (INJECTED)") for line in lines):
        raise Failure("the trace holds no copy_file_range that was made to copy nothing")


@case
def sendfile_moves_the_bytes(box):
    """Where copy_file_range is refused, sendfile moves the bytes, from the source to
    the copy."""
    box.source_content = os.urandom(3 * MiB)
    box.write(box.source, box.source_content)
    lines = traced_copy(box, ["-e", "trace=copy_file_range,sendfile,sendfile64",
                              "-e", "inject=copy_file_range:error=EXDEV"])
    moved = sum(int(line.rsplit("=", 1)[1].split()[0]) for line in lines
                if "sendfile" in line and "= " in line and not line.rsplit("=", 1)[1].strip().startswith("-"))
    expect_equal("bytes moved by sendfile", moved, len(box.source_content))


@case
def source_that_ends_in_a_hole(box):
    """A source whose last 64 MiB are a hole: the copy ends in the same hole, with the
    source's size and without the space."""
    head = os.urandom(MiB)
    with open(box.source, "wb") as f:
        f.write(head)
        f.truncate(65 * MiB)
    box.source_content = head + bytes(64 * MiB)
    status, err = box.run([box.source, box.dest, "data", "3"])
    expect_run(box, (status, err), 0, f"Copied '{box.source}' -> '{box.dest}/data_01'\n",
               {"data_01": box.source_content})
    blocks = os.stat(os.path.join(box.dest, "data_01")).st_blocks * 512
    if blocks > 4 * MiB:
        raise Failure(f"the copy takes {blocks >> 20} MiB on disk: its hole was written out")


@moment
@case
def sparse_source_that_grows_after_its_extents(box):
    """A source of 4 KiB of data and a 64 MiB hole gains 23 bytes once its extents
    are copied (strace holds the copy's ftruncate to the hole's end): the copy reads
    on from there to its end of input, and holds them."""
    head, grown = os.urandom(4096), b"written while it copied\n"[:23]
    with open(box.source, "wb") as f:
        f.write(head)
        f.truncate(64 * MiB)

    def grow():
        with open(box.source, "ab") as f:
            f.write(grown)
    status, err = held_run(box, [box.source, box.dest, "data", "3"], "ftruncate", grow)
    expect_run(box, (status, err), 0, f"Copied '{box.source}' -> '{box.dest}/data_01'\n",
               {"data_01": head + bytes(64 * MiB - 4096) + grown})


@moment
@case
def sparse_source_that_shrinks_after_its_extents(box):
    """A source of a 32 MiB hole, 4 KiB of data and a hole to 64 MiB is cut to 16 MiB
    once its data extent is copied (strace holds the look for the next extent): the
    copy keeps what it read, up to the end of that extent."""
    head = os.urandom(4096)
    with open(box.source, "wb") as f:
        f.seek(32 * MiB)
        f.write(head)
        f.truncate(64 * MiB)
    args = [box.source, box.dest, "data", "3"]
    looks = [when for name, when, line in traced_calls(box, args) if name == "lseek" and "SEEK_DATA" in line]
    expect_equal("looks for an extent", len(looks), 2)
    shutil.rmtree(box.dest)

    def shrink():
        os.truncate(box.source, 16 * MiB)
    status, err = held_run(box, args, "lseek", shrink, when=looks[-1],
                           ready=lambda pid: unnamed_copy_size(pid, box.dest) == 32 * MiB + 4096)
    expect_run(box, (status, err), 0, f"Copied '{box.source}' -> '{box.dest}/data_01'\n",
               {"data_01": bytes(32 * MiB) + head})


def source_typed_as_a_directory(suffix):
    """A link to a directory typed with a trailing slash or dot: it names the
    directory, through the link, and is copied as one."""
    def check(box):
        os.remove(box.source)
        os.mkdir(box.source, 0o750)
        os.chmod(box.source, 0o750)
        os.symlink("source", box.path("link"))
        source = box.path("link") + suffix
        status, err = box.run([source, box.dest, "data", "3"])
        expect_run(box, (status, err), 0, f"Copied '{source}' -> '{box.dest}/data_01'\n", {"data_01": {}})
        expect_equal("bits", oct(mode_of(os.path.join(box.dest, "data_01"))), oct(0o750))
    check.__name__ = f"directory_source_typed_with_{'a_trailing_slash' if suffix == '/' else 'a_trailing_dot'}"
    return check


case(source_typed_as_a_directory("/"))
case(source_typed_as_a_directory("/."))


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
