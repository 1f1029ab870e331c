#!/usr/bin/env python3
"""End-to-end cases: the built binary, run in a fresh directory per case.

    end_to_end.py --list     the names of the cases
    end_to_end.py CASE...    runs them; exits 77 when one is skipped, with the reason

Each row gives the setup, the arguments, the exit status, the whole standard error
and the destination directory afterwards; every case also checks that nothing outside
the destination directory changed. In the templates {s} is the source, {d} the
destination directory, {r} the case's directory and {prog} the binary as invoked.
"""

import contextlib
import errno
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

from e2e_harness import (FAULT_LIBRARY, LAUNCHER, TOOL_ENV, Failure, Skip, describe, feeding, hold_lock,
                         mode_of, old_content, require_fault_library, require_root, require_mounts, require_nobody,
                         run_cases, run_command, snapshot_outside, waiting_for_lock)

OLD = "old"        # a copy as the setup wrote it
SOURCE = "source"  # a copy with the source's bytes
DIR = "dir"        # any directory
USAGE = "usage: {prog} <source> <dest_dir> <prefix> <maxnum>\n"
COPIED = "Copied '{s}' -> '{d}/%s'\n"


def copies(*names, **files):
    """The expected destination: old copies by number or name, and other entries."""
    expected = {(f"data_{n:02d}" if isinstance(n, int) else n): OLD for n in names}
    expected.update(files)
    return expected


class Row:
    """One case: what to set up, the arguments, and the status, standard error and
    destination expected; `needs` says what the machine must allow for it."""

    def __init__(self, name, args, status, stderr, files, setup=None, check=None, needs=(),
                 small_fs=None, env=None):
        self.name, self.args, self.status, self.stderr, self.files = name, args, status, stderr, files
        self.setup, self.check, self.needs = setup, check, needs
        self.as_nobody, self.small_fs, self.env = require_nobody in needs, small_fs, env

    def __call__(self, box):
        for need in self.needs:
            need()
        if self.setup:
            self.setup(box)
        before = snapshot_outside(box)
        fields = dict(s=box.source, d=box.dest, r=box.root, prog=box.prog, fault=FAULT_LIBRARY)
        args = [a.format(**fields) for a in self.args]
        env = {k: v.format(**fields) for k, v in (self.env or {}).items()}
        status, err = box.run(args, as_nobody=self.as_nobody, small_fs=self.small_fs, env=env)
        expect_equal("exit status", status, self.status)
        expect_equal("standard error", err, self.stderr.format(**fields))
        expect_equal("destination", describe(box.dest_real), resolve(self.files, box))
        expect_equal("files outside the destination", snapshot_outside(box), before)
        if self.check:
            self.check(box)


def resolve(expected, box, name=None):
    if isinstance(expected, dict):
        return {n: resolve(v, box, n) for n, v in expected.items()}
    if expected == OLD:
        return old_content(name)
    if expected == SOURCE:
        return box.source_content
    if expected == DIR:
        return {}
    if isinstance(expected, tuple):
        return tuple(part.format(r=box.root, d=box.dest) for part in expected)
    return expected


def expect_equal(what, actual, expected):
    if actual == expected:
        return
    if isinstance(actual, dict) and isinstance(expected, dict):
        lines = [f"  {name}: expected {short(expected.get(name))}, found {short(actual.get(name))}"
                 for name in sorted(set(actual) | set(expected)) if actual.get(name) != expected.get(name)]
        raise Failure(f"{what}:\n" + "\n".join(lines))
    raise Failure(f"{what}:\n  expected {short(expected)}\n  actual   {short(actual)}")


def short(value):
    text = repr(value)
    return text if len(text) <= 200 else text[:200] + f"... ({len(value)} long)"


# Setups -------------------------------------------------------------------------------

def with_copies(*names, prefix="data"):
    return lambda box: box.copies(*names, prefix=prefix)


def then(*setups):
    def run_all(box):
        for setup in setups:
            setup(box)
    return run_all


def make_dir(name, mode=0o755):
    def setup(box):
        os.makedirs(box.path(name), exist_ok=True)
        os.chmod(box.path(name), mode)
    return setup


def make_link(name, target):
    def setup(box):
        os.makedirs(os.path.dirname(box.path(name)), exist_ok=True)
        os.symlink(target.format(r=box.root, d=box.dest), box.path(name))
    return setup


def make_fifo(name):
    return lambda box: os.mkfifo(box.path(name))


def make_file(name, content=b"keep\n", mode=0o644):
    return lambda box: box.write(box.path(name), content, mode)


def make_socket(name):
    def setup(box):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(box.path(name))
    return setup


def chown_nobody(name):
    return lambda box: os.chown(box.path(name), 65534, 65534)


def source_mode(mode):
    return lambda box: os.chmod(box.source, mode)


def source_dir(mode):
    def setup(box):
        os.remove(box.source)
        os.mkdir(box.source, mode)
        os.chmod(box.source, mode)
    return setup


def source_content(content):
    def setup(box):
        box.write(box.source, content)
        box.source_content = content
    return setup


def proc_version(box):
    with open("/proc/version", "rb") as f:
        box.source_content = f.read()


# Files that report size 0 but hold text: cgroup2, then cgroup1, then securityfs.
CGROUP_FILE = next((f for f in ("/sys/fs/cgroup/cgroup.controllers", "/sys/fs/cgroup/unified/cgroup.controllers",
                                "/sys/fs/cgroup/cpu/cpu.shares", "/sys/kernel/security/lsm") if os.path.exists(f)),
                   "/sys/fs/cgroup/cgroup.controllers")


def cgroup_file(box):
    """A cgroup2 file reports size 0 but holds text."""
    if not os.path.exists(CGROUP_FILE) or os.stat(CGROUP_FILE).st_size != 0:
        raise Skip(f"{CGROUP_FILE} is missing or reports a size")
    with open(CGROUP_FILE, "rb") as f:
        box.source_content = f.read()
    if not box.source_content:
        raise Skip(f"{CGROUP_FILE} holds nothing here")


def dest_is(path):
    def setup(box):
        box.dest_real = box.path(path)
    return setup


def expect_mode(name, mode):
    def check(box):
        expect_equal(f"mode of {name}", oct(mode_of(os.path.join(box.dest_real, name))), oct(mode))
    return check


# A sanitized binary takes a preload library only when told that its runtime need not come first.
PRELOAD_WITH_ASAN = {"ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")}


# The table ------------------------------------------------------------------------------

S, D = "{s}", "{d}"
LONG_PREFIX = "p" * 252  # with "_100" one byte too long for a file name
ROWS = [
    # Argument count and the checks, in their order.
    Row("usage_no_arguments", [], 255, USAGE, None),
    Row("usage_three_arguments", [S, D, "data"], 255, USAGE, None),
    Row("usage_five_arguments", [S, D, "data", "3", "x"], 255, USAGE, None),
    Row("missing_source_is_the_first_check", ["{r}/missing", D, "", "0"], 255,
        "error: {r}/missing does not exist\n", None),
    Row("unreadable_source_counts_as_missing", ["{r}/private/file", D, "data", "3"], 255,
        "error: {r}/private/file does not exist\n", None,
        setup=then(make_dir("private", 0o700), make_file("private/file")), needs=[require_nobody]),
    Row("dangling_link_source_is_missing", ["{r}/link", D, "data", "3"], 255,
        "error: {r}/link does not exist\n", None, setup=make_link("link", "nowhere")),
    Row("empty_prefix", [S, D, "", "0"], 255, "error: prefix '' cannot be empty\n", None),
    Row("maxnum_zero", [S, D, "data", "0"], 255, "error: maxnum '0' should be >= 1\n", None),
    Row("maxnum_word", [S, D, "data", "abc"], 255, "error: maxnum '0' should be >= 1\n", None),
    Row("maxnum_empty", [S, D, "data", ""], 255, "error: maxnum '0' should be >= 1\n", None),
    Row("maxnum_negative", [S, D, "data", "-2"], 255, "error: maxnum '-2' should be >= 1\n", None),
    Row("maxnum_below_32_bits_saturates", [S, D, "data", "-99999999999"], 255,
        "error: maxnum '-2147483648' should be >= 1\n", None),
    Row("maxnum_above_32_bits_saturates", [S, D, "data", "99999999999"], 0, COPIED % "data_04",
        copies(1, 2, 3, data_04=SOURCE), setup=with_copies(1, 2, 3)),
    Row("maxnum_reads_leading_digits", [S, D, "data", " +3abc"], 0, COPIED % "data_05",
        copies(2, 3, 4, data_05=SOURCE), setup=with_copies(1, 2, 3, 4)),
    Row("destination_parents_are_created", [S, "{r}/a/b/c", "data", "3"], 0,
        "Copied '{s}' -> '{r}/a/b/c/data_01'\n", {"data_01": SOURCE}, setup=dest_is("a/b/c")),
    Row("destination_is_a_file", [S, D, "data", "3"], 255, "error: could not create dir: {d}\n",
        b"keep\n", setup=make_file("dest")),
    Row("destination_is_empty", [S, "", "data", "3"], 255, "error: could not create dir: \n", None),
    Row("destination_is_a_dangling_link", [S, D, "data", "3"], 255,
        "error: could not create dir: {d}\n", ("link", "{r}/nowhere"), setup=make_link("dest", "{r}/nowhere")),
    Row("destination_link_to_a_directory", [S, D, "data", "1"], 0, COPIED % "data_03",
        copies(2, data_03=SOURCE),
        setup=then(make_dir("real"), make_link("dest", "{r}/real"), dest_is("real"), with_copies(1, 2))),
    Row("destination_with_trailing_slash", [S, "{d}/", "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}),
    Row("copies_keep_the_destination_as_typed", [S, "{d}//", "data", "1"], 0,
        "warning: unable to delete '{d}//data_01' : Operation not permitted\n"
        "warning: unable to delete '{d}//data_02' : Operation not permitted\n"
        "Copied '{s}' -> '{d}//data_04'\n",
        copies(1, 2, 3, data_04=SOURCE), setup=then(with_copies(1, 2, 3), make_dir("dest", 0o1777)),
        needs=[require_nobody]),

    # Rotation: numbering and pruning.
    Row("worked_example", [S, D, "data", "3"], 0, COPIED % "data_05",
        copies(2, 3, 4, data_05=SOURCE), setup=with_copies(1, 2, 3, 4)),
    Row("numbers_keep_their_gaps", [S, D, "data", "5"], 0, COPIED % "data_10",
        copies(2, 9, data_10=SOURCE), setup=with_copies(2, 9)),
    Row("lowest_copies_pruned_first", [S, D, "data", "3"], 0, COPIED % "data_06",
        copies(3, 4, 5, data_06=SOURCE), setup=with_copies(1, 2, 3, 4, 5)),
    Row("nothing_pruned_within_maxnum", [S, D, "data", "5"], 0, COPIED % "data_04",
        copies(1, 2, 3, data_04=SOURCE), setup=with_copies(1, 2, 3)),
    Row("copy_zero_is_pruned_first", [S, D, "data", "1"], 0, COPIED % "data_02",
        copies(1, data_02=SOURCE), setup=with_copies("data_0", 1)),
    Row("three_digit_numbers", [S, D, "data", "9"], 0, COPIED % "data_101",
        copies("data_7", "data_99", "data_100", data_101=SOURCE), setup=with_copies("data_7", "data_99", "data_100")),
    Row("look_alikes_are_never_touched", [S, D, "data", "1"], 0, COPIED % "data_04",
        copies(3, "data_", "data_12a", "data_12.bak", "data-12", "Data_12", "xdata_12", "data_1_2",
               data_07=DIR, data_04=SOURCE),
        setup=then(with_copies(1, 2, 3, "data_", "data_12a", "data_12.bak", "data-12", "Data_12",
                               "xdata_12", "data_1_2"), make_dir("dest/data_07"))),
    Row("pruning_a_link_copy_keeps_its_target", [S, D, "data", "1"], 0, COPIED % "data_03",
        copies(2, data_03=SOURCE),
        setup=then(with_copies(2), make_file("target"), make_link("dest/data_01", "{r}/target"))),
    Row("percent_in_prefix", [S, D, "a%d%s", "3"], 0, COPIED % "a%d%s_02",
        copies("a%d%s_01", **{"a%d%s_02": SOURCE}), setup=with_copies("a%d%s_01")),
    Row("prefix_with_leading_slash_is_refused", [S, D, "/x", "3"], 255,
        "error: prefix '/x' cannot contain '/'\n", None),
    Row("prefix_into_a_subdirectory_is_refused", [S, D, "sub/data", "3"], 255,
        "error: prefix 'sub/data' cannot contain '/'\n", None),
    Row("prefix_into_the_parent_is_refused", [S, D, "../data", "3"], 255,
        "error: prefix '../data' cannot contain '/'\n", None),
    Row("empty_prefix_is_checked_before_the_slash", [S, D, "", "0"], 255,
        "error: prefix '' cannot be empty\n", None),
    Row("slash_in_prefix_is_checked_before_maxnum", [S, D, "a/b", "0"], 255,
        "error: prefix 'a/b' cannot contain '/'\n", None),

    # Prefixes are matched literally.
    Row("prefix_plus_recognises_its_own_names", [S, D, "a+b", "3"], 0, COPIED % "a+b_02",
        copies("a+b_01", **{"a+b_02": SOURCE}), setup=with_copies("a+b_01")),
    Row("prefix_dot_is_not_a_wildcard", [S, D, "a.b", "1"], 0, COPIED % "a.b_03",
        copies("a.b_02", "aXb_01", "aXb_07", **{"a.b_03": SOURCE}),
        setup=with_copies("a.b_01", "a.b_02", "aXb_01", "aXb_07")),
    Row("prefix_parenthesis", [S, D, "(x", "3"], 0, COPIED % "(x_02", copies("(x_01", **{"(x_02": SOURCE}),
        setup=with_copies("(x_01")),

    # Numbers near the 32-bit limit.
    Row("number_beyond_32_bits_is_not_a_copy", [S, D, "data", "1"], 0, COPIED % "data_06",
        copies(5, "data_2147483648", "data_99999999999", data_06=SOURCE),
        setup=with_copies(4, 5, "data_2147483648", "data_99999999999")),
    Row("highest_number_named_in_full", [S, D, "data", "1"], 0, COPIED % "data_2147483647",
        copies("data_2147483646", data_2147483647=SOURCE), setup=with_copies("data_2147483646")),
    Row("no_number_left", [S, D, "data", "1"], 255,
        "error: no copy number is left after '{d}/data_2147483647'\n",
        copies(1, 2, "data_2147483647"), setup=with_copies(1, 2, "data_2147483647")),

    # Each kind of source.
    Row("regular_source_keeps_permission_bits", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=source_mode(0o640), check=expect_mode("data_01", 0o640)),
    Row("empty_source", [S, D, "data", "3"], 0, COPIED % "data_01", {"data_01": b""},
        setup=source_content(b"")),
    Row("directory_source_gives_an_empty_directory", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": DIR}, setup=then(source_dir(0o750), make_file("source/inside")),
        check=expect_mode("data_01", 0o750)),
    Row("link_source_copied_as_a_link", ["{r}/link", D, "data", "3"], 0,
        "Copied '{r}/link' -> '{d}/data_01'\n", {"data_01": ("link", "source")},
        setup=make_link("link", "source")),
    Row("stdin_is_a_link", ["/dev/stdin", D, "data", "3"], 0,
        "Copied '/dev/stdin' -> '{d}/data_01'\n", {"data_01": ("link", os.readlink("/dev/stdin"))}),
    Row("character_device_by_the_fallback", ["/dev/null", D, "data", "3"], 0, "", {"data_01": b""},
        check=expect_mode("data_01", 0o666)),
    Row("proc_file_copied_whole", ["/proc/version", D, "data", "3"], 0,
        "Copied '/proc/version' -> '{d}/data_01'\n", {"data_01": SOURCE}, setup=proc_version),

    # A name already standing under the new number, or one that cannot be made:
    # nothing is deleted, nothing changes, status 1.
    Row("directory_under_the_new_name", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': File exists\n",
        copies(1, 2, data_03={"inside": b"keep\n"}),
        setup=then(with_copies(1, 2), make_dir("dest/data_03"), make_file("dest/data_03/inside"))),
    Row("fifo_under_the_new_name", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': File exists\n", copies(1, 2, data_03="fifo"),
        setup=then(with_copies(1, 2), make_fifo("dest/data_03"))),
    Row("dangling_link_under_the_new_name", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': File exists\n",
        copies(1, 2, data_03=("link", "../outside/target")),
        setup=then(with_copies(1, 2), make_dir("outside"), make_link("dest/data_03", "../outside/target"))),
    Row("link_to_a_directory_under_the_new_name", [S, D, "data", "3"], 1,
        "Error copying '{s}' -> '{d}/data_01': File exists\n", {"data_01": ("link", "../outside")},
        setup=then(make_dir("outside"), make_link("dest/data_01", "../outside"))),
    Row("device_source_and_a_directory_under_the_new_name", ["/dev/null", D, "data", "1"], 1,
        "Error copying '/dev/null' -> '{d}/data_03': File exists\n", copies(1, 2, data_03=DIR),
        setup=then(with_copies(1, 2), make_dir("dest/data_03"))),
    Row("name_too_long_to_be_made", [S, D, LONG_PREFIX, "1"], 1,
        f"Error copying '{{s}}' -> '{{d}}/{LONG_PREFIX}_100': File name too long\n",
        copies(f"{LONG_PREFIX}_98", f"{LONG_PREFIX}_99"),
        setup=with_copies(f"{LONG_PREFIX}_98", f"{LONG_PREFIX}_99")),

    # When the library refuses the source's kind, the fallback's own error is the reason.
    Row("socket_source_gives_the_open_error", ["{r}/socket", D, "data", "3"], 1,
        "Error copying '{r}/socket' -> '{d}/data_01': No such device or address\n", {},
        setup=make_socket("socket")),
    Row("fallback_close_that_fails", ["/dev/null", D, "data", "3"], 1,
        "Error copying '/dev/null' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_CLOSE_OF": "data_01", **PRELOAD_WITH_ASAN}),

    # A copy is reported made only once it, and then the directory, are flushed.
    Row("flush_of_the_copy_fails", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': Input/output error\n", copies(2),
        setup=with_copies(1, 2), needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_FSYNC_OF": "data_03", **PRELOAD_WITH_ASAN}),
    Row("flush_of_the_directory_fails", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': Input/output error\n", copies(2),
        setup=with_copies(1, 2), needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_FSYNC_OF": "dest", **PRELOAD_WITH_ASAN}),
    Row("flush_of_a_pipe_copy_fails", ["/dev/null", D, "data", "3"], 1,
        "Error copying '/dev/null' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_FSYNC_OF": "data_01", **PRELOAD_WITH_ASAN}),
    Row("filesystem_that_cannot_flush", [S, D, "data", "3"], 0, COPIED % "data_01", {"data_01": SOURCE},
        needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_FSYNC_OF": "data_01", "ROTCOPY_FSYNC_ERROR": str(errno.EINVAL),
             **PRELOAD_WITH_ASAN}),

    # Set-user-ID and set-group-ID bits stay only on a copy with the source's owner.
    Row("set_id_bits_of_another_owner_are_dropped", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=then(chown_nobody("source"), source_mode(0o6755)),
        check=expect_mode("data_01", 0o755), needs=[lambda: require_root("give the source another owner")]),
    Row("set_id_bits_of_the_same_owner_stay", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=source_mode(0o6755), check=expect_mode("data_01", 0o6755)),
    Row("pseudo_file_reporting_no_size_copied_whole", [CGROUP_FILE, D, "data", "3"], 0,
        f"Copied '{CGROUP_FILE}' -> '{{d}}/data_01'\n", {"data_01": SOURCE}, setup=cgroup_file),

    # The source is never deleted by pruning.
    Row("source_is_the_copy_being_pruned", ["{d}/data_01", D, "data", "2"], 0,
        "warning: unable to delete '{d}/data_01' : it is the source of this copy\n"
        "Copied '{d}/data_01' -> '{d}/data_04'\n",
        copies(1, 2, 3, data_04=old_content("data_01")), setup=with_copies(1, 2, 3)),
    Row("source_links_to_the_copy_being_pruned", ["{r}/link", D, "data", "1"], 0,
        "warning: unable to delete '{d}/data_01' : it is the source of this copy\n"
        "Copied '{r}/link' -> '{d}/data_03'\n",
        copies(1, 2, data_03=("link", "dest/data_01")),
        setup=then(with_copies(1, 2), make_link("link", "dest/data_01"))),

    Row("copy_that_links_to_the_source", [S, D, "data", "1"], 0,
        "warning: unable to delete '{d}/data_01' : it is the source of this copy\n" + COPIED % "data_03",
        copies(2, data_01=("link", "../source"), data_03=SOURCE),
        setup=then(with_copies(2), make_link("dest/data_01", "../source"))),

    # Deletions and listings that fail.
    Row("copies_that_cannot_be_deleted", [S, D, "data", "1"], 0,
        "warning: unable to delete '{d}/data_01' : Operation not permitted\n" + COPIED % "data_03",
        copies(1, 2, data_03=SOURCE), setup=then(with_copies(1, 2), make_dir("dest", 0o1777)),
        needs=[require_nobody]),
    Row("unwritable_destination", [S, D, "data", "1"], 1,
        "warning: unable to delete '{d}/data_01' : Permission denied\n"
        "Error copying '{s}' -> '{d}/data_03': Permission denied\n",
        copies(1, 2), setup=then(with_copies(1, 2), make_dir("dest", 0o555)), needs=[require_nobody]),
    Row("unlistable_destination", [S, D, "data", "1"], 255,
        "error: could not list dir: {d}: Permission denied\n",
        copies(1, 2), setup=then(with_copies(1, 2), make_dir("dest", 0o333)), needs=[require_nobody]),
    Row("listing_fails_part_way", [S, D, "data", "1"], 255,
        "error: could not list dir: {d}: Input/output error\n", copies(1, 2, 3, 4),
        setup=with_copies(1, 2, 3, 4), needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_READDIR_AFTER": "2", **PRELOAD_WITH_ASAN}),
    Row("lock_refused_by_the_filesystem", [S, D, "data", "3"], 0, COPIED % "data_02",
        copies(1, data_02=SOURCE), setup=with_copies(1), needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_FLOCK": str(errno.EOPNOTSUPP), **PRELOAD_WITH_ASAN}),
    Row("name_cannot_be_allocated", [S, D, "data", "1"], 255, "error: out of memory\n",
        copies(1, 2), setup=with_copies(1, 2), needs=[require_fault_library],
        env={"LD_PRELOAD": "{fault}", "ROTCOPY_FAIL_VASPRINTF": "1", **PRELOAD_WITH_ASAN}),

    # A full filesystem leaves no partial copy and keeps the older ones.
    Row("full_filesystem_library_copy", [S, D, "data", "5"], 1,
        "Error copying '{s}' -> '{d}/data_03': No space left on device\n", copies(1, 2),
        setup=then(with_copies(1, 2), source_content(b"x" * (1 << 20))),
        needs=[require_mounts], small_fs="256k"),
    Row("full_filesystem_endless_source", ["/dev/zero", D, "data", "5"], 1,
        "Error copying '/dev/zero' -> '{d}/data_03': No space left on device\n", copies(1, 2),
        setup=with_copies(1, 2), needs=[require_mounts], small_fs="256k"),
]


# Cases that need more than one run -------------------------------------------------------

def pipe_source(box):
    """A named pipe fed by another process: the fallback reads it to its end."""
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    data = bytes(range(256)) * 41
    with feeding(box, fifo, data):
        status, err = box.run([fifo, box.dest, "data", "3"])
    expect_equal("exit status", status, 0)
    expect_equal("standard error", err, "")
    expect_equal("destination", describe(box.dest), {"data_01": data})


def killed_run(box):
    """A run killed part-way through a slow pipe: older copies stay whole, and the next
    run counts the partial copy as a copy and numbers past it."""
    box.copies(1, 2)
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    tool = box.start([fifo, box.dest, "data", "2"])
    partial = os.path.join(box.dest, "data_03")
    with open(fifo, "wb", buffering=0) as feeder:
        feeder.write(b"first part\n" * 20)
        if not wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0):
            tool.kill()
            raise Failure("the run never started writing its copy")
        os.kill(tool.pid, signal.SIGKILL)
        tool.wait()
    tool.stderr.close()
    expect_equal("killed run's status", tool.returncode, -signal.SIGKILL)
    left = describe(box.dest)
    expect_equal("older copies", {n: left[n] for n in ("data_01", "data_02")},
                 {n: old_content(n) for n in ("data_01", "data_02")})
    if not (b"first part\n" * 20).startswith(left["data_03"]):
        raise Failure(f"the partial copy holds bytes never written: {left['data_03']!r}")
    status, err = box.run([box.source, box.dest, "data", "2"])
    expect_equal("next run's status", status, 0)
    expect_equal("next run's standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_04'\n")
    expect_equal("after the next run", sorted(describe(box.dest)), ["data_02", "data_03", "data_04"])


def concurrent_runs(box):
    """Runs started together take their turns: distinct numbers, all succeed."""
    runs, maxnum = 24, 5
    procs = [box.start([box.source, box.dest, "data", str(maxnum)]) for _ in range(runs)]
    numbers = []
    for proc in procs:
        err = proc.communicate(timeout=600)[1].decode()
        expect_equal("status of each run", proc.returncode, 0)
        prefix = f"Copied '{box.source}' -> '{box.dest}/data_"
        if not err.startswith(prefix) or err.count("\n") != 1:
            raise Failure(f"unexpected standard error: {err!r}")
        numbers.append(int(err[len(prefix):].rstrip("'\n")))
    expect_equal("numbers used", sorted(numbers), list(range(1, runs + 1)))
    left = describe(box.dest)
    if len(left) > maxnum + 1:
        raise Failure(f"{len(left)} copies remain: {sorted(left)}")
    expect_equal("remaining copies", left, {f"data_{n:02d}": box.source_content for n in range(runs - len(left) + 1, runs + 1)})


def large_sparse_source(box):
    """A source beyond 2 GiB, copied whole by the library copy on every build."""
    size = (5 << 29) + 4096  # 2.5 GiB and a page
    if os.statvfs(box.root).f_bavail * os.statvfs(box.root).f_frsize < 3 * size:
        raise Skip("not enough free space for a 2.5 GiB copy")
    tail = b"end of a large source\n"
    with open(box.source, "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)
    status, err = box.run([box.source, box.dest, "data", "3"], timeout=600)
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


def fallback_has_large_file_support(box):
    """On the 32-bit build the fallback's descriptors are opened for files beyond 2 GiB;
    the emulator's system-call trace shows the flag."""
    if os.path.basename(LAUNCHER[0] if LAUNCHER else "") != "qemu-arm":
        raise Skip("needs the ARM build under qemu-arm, whose trace shows the open flags")
    done = subprocess.run([*LAUNCHER, "-strace", box.prog, "/dev/null", box.dest, "data", "3"],
                          cwd=box.root, capture_output=True, timeout=120)
    # The source is read through its handle, reopened from /proc/self/fd.
    opens = [line for line in done.stderr.decode(errors="replace").splitlines()
             if "openat(" in line and ("/proc/self/fd/" in line or "data_01" in line)]
    expect_equal("fallback opens", len(opens), 2)
    for line in opens:
        if "O_LARGEFILE" not in line:
            raise Failure(f"opened without large-file support: {line}")
    expect_equal("destination", describe(box.dest), {"data_01": b""})


def feed_slowly(box, fifo, first=b"first part\n" * 20):
    """Opens fifo for writing once the tool reads it and writes `first`; the caller
    closes the returned file to end the input."""
    feeder = open(fifo, "wb", buffering=0)
    feeder.write(first)
    return feeder


def started_copy(box, name):
    path = os.path.join(box.dest, name)
    return wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0)


def stopped_by(signum):
    """A run stopped by a signal while it copies a pipe: what it created is removed,
    older copies stay, and it ends by that very signal."""
    def case(box):
        require_signals_reach_the_tool()
        box.copies(1, 2)
        fifo = box.path("pipe")
        os.mkfifo(fifo)
        tool = box.start([fifo, box.dest, "data", "5"], preexec_fn=no_core_dumps)
        with feed_slowly(box, fifo):
            if not started_copy(box, "data_03"):
                tool.kill()
                raise Failure("the run never started writing its copy")
            tool.send_signal(signum)
            tool.wait(timeout=60)
        err = without_emulator_report(tool.stderr.read().decode())
        tool.stderr.close()
        expect_equal("status", tool.returncode, -signum)
        expect_equal("standard error", err, "")
        expect_equal("destination", describe(box.dest), {n: old_content(n) for n in ("data_01", "data_02")})
    case.__name__ = f"stopped_by_{signal.Signals(signum).name.lower()}"
    return case


def without_emulator_report(err):
    """qemu-user reports a core-dumping signal that ends its program on standard error
    itself; that line is the emulator's, not the tool's."""
    return "".join(line for line in err.splitlines(keepends=True)
                   if not line.startswith("qemu: uncaught target signal"))


def require_signals_reach_the_tool():
    if LAUNCHER and os.path.basename(LAUNCHER[0]) == "valgrind-launcher":
        raise Skip("the valgrind launcher is a script: a signal sent to it never reaches the tool")


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def file_size_limit(kind):
    """Past the file-size limit the copy fails with its error, not SIGXFSZ, and no
    partial copy is left."""
    def case(box):
        box.copies(1)
        limit = 64 << 10
        data = bytes(range(256)) * (1 << 10)  # four times the limit
        source = box.source
        box.write(source, data)
        feeder = contextlib.nullcontext()
        if kind == "fifo":
            source = box.path("pipe")
            os.mkfifo(source)
            feeder = feeding(box, source, data)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        with feeder:
            status, err = box.run([source, box.dest, "data", "3"], preexec_fn=limited)
        expect_equal("status", status, 1)
        expect_equal("standard error", err, f"Error copying '{source}' -> '{box.dest}/data_02': File too large\n")
        expect_equal("destination", describe(box.dest), {"data_01": old_content("data_01")})
    case.__name__ = f"file_size_limit_{kind}_source"
    return case


def closed_standard_error(box):
    """A caller that stopped reading standard error does not turn a made copy into a
    death by SIGPIPE."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(box.command([box.source, box.dest, "data", "3"]), cwd=box.root, env=TOOL_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end, timeout=120)
    finally:
        os.close(write_end)
    expect_equal("status", done.returncode, 0)
    expect_equal("destination", describe(box.dest), {"data_01": box.source_content})


def lock_held_past_the_bound(timer):
    """Another process holding the lock longer than 10 s: the run warns and copies.
    Without a timer (setitimer failing) it still waits 10 s at most, trying every few
    milliseconds."""
    def case(box):
        env = None
        if not timer:
            require_fault_library()
            env = fault_env(ROTCOPY_FAIL_SETITIMER="1")
        box.copies(1)
        holder = hold_lock(box.dest)
        try:
            start = time.monotonic()
            status, err = box.run([box.source, box.dest, "data", "3"], env=env, timeout=60)
            waited = time.monotonic() - start
        finally:
            os.close(holder)
        expect_equal("status", status, 0)
        expect_equal("standard error", err,
                     f"warning: unable to lock '{box.dest}' : held by another process for 10 s\n"
                     f"Copied '{box.source}' -> '{box.dest}/data_02'\n")
        expect_equal("destination", describe(box.dest),
                     {"data_01": old_content("data_01"), "data_02": box.source_content})
        if waited < 9:
            raise Failure(f"the run waited only {waited:.1f} s for the lock")
    case.__name__ = "lock_held_past_the_bound" if timer else "lock_bounded_without_a_timer"
    return case


def copies_without_proc(box):
    """Where /proc is not mounted, a regular source is opened by its name again, and
    taken only while the name leads to the file looked up."""
    require_mounts()
    if LAUNCHER:
        raise Skip("the emulator and valgrind need /proc themselves")
    with open(box.prog, "rb") as f:
        if b"__asan_init" in f.read():
            raise Skip("the sanitizer's runtime needs /proc itself")
    box.copies(1)
    script = 'umount -l /proc && exec "$@"'
    status, err, out = run_command(["unshare", "-m", "sh", "-c", script, "sh",
                                    *box.command([box.source, box.dest, "data", "3"])], box.root, TOOL_ENV)
    expect_equal("status", status, 0)
    expect_equal("standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_02'\n")
    expect_equal("destination", describe(box.dest), {"data_01": old_content("data_01"), "data_02": box.source_content})


def pipe_copy_holds_up_no_run(box):
    """A run copying a pipe lets go of the lock once its file exists: a second run
    numbers past that file and finishes while the first still reads."""
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    first = box.start([fifo, box.dest, "data", "5"])
    try:
        if not wait_for(lambda: os.path.exists(os.path.join(box.dest, "data_01"))):
            raise Failure("the pipe's copy never appeared")
        with feed_slowly(box, fifo) as feeder:
            status, err = box.run([box.source, box.dest, "data", "5"], timeout=60)
            expect_equal("second run's status", status, 0)
            expect_equal("second run's standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_02'\n")
            expect_equal("first run still copying", first.poll(), None)
            feeder.write(b"rest\n")
        first.wait(timeout=60)
        expect_equal("first run's status", first.returncode, 0)
        expect_equal("first run's standard error", first.stderr.read().decode(), "")
    finally:
        first.kill()
        first.wait()
        first.stderr.close()
    expect_equal("destination", describe(box.dest),
                 {"data_01": b"first part\n" * 20 + b"rest\n", "data_02": box.source_content})


def path_swapped_while_waiting(box):
    """The directory is moved away while the run waits for its lock and a link to
    another locked directory put in its place: the run works in the directory it
    opened, and its 10 s are 10 s in all, not restarted by the swap."""
    os.mkdir(box.dest)
    holders = [hold_lock(box.dest)]
    tool = box.start([box.source, box.dest, "data", "3"])
    try:
        start = time.monotonic()
        if not wait_for(lambda: waiting_for_lock(box.dest)):
            raise Failure("the run never waited for the lock")
        moved, other = box.path("moved"), box.path("other")
        os.rename(box.dest, moved)
        os.mkdir(other)
        holders.append(hold_lock(other))
        os.symlink("other", box.dest)
        err = tool.communicate(timeout=60)[1].decode()
        waited = time.monotonic() - start
    finally:
        for fd in holders:
            os.close(fd)
        tool.kill()
        tool.wait()
    expect_equal("status", tool.returncode, 0)
    expect_equal("standard error", err, f"warning: unable to lock '{box.dest}' : held by another process for 10 s\n"
                                        f"Copied '{box.source}' -> '{box.dest}/data_01'\n")
    expect_equal("directory worked in", describe(moved), {"data_01": box.source_content})
    expect_equal("directory the path names now", describe(other), {})
    if waited > 15:
        raise Failure(f"the run waited {waited:.1f} s for the lock: the swap restarted the wait")


def paused_at_the_lock(box, args, meanwhile=lambda: None, preexec_fn=None):
    """Runs the tool while holding its lock, does `meanwhile` once the run waits, and
    lets go; returns (status, standard error)."""
    holder = hold_lock(box.dest)
    tool = box.start(args, preexec_fn=preexec_fn)
    try:
        if not wait_for(lambda: waiting_for_lock(box.dest)):
            raise Failure("the run never waited for the lock")
        meanwhile()
        os.close(holder)
        holder = None
        err = tool.communicate(timeout=60)[1].decode()
    finally:
        if holder is not None:
            os.close(holder)
        end_tool(tool)
    return tool.returncode, err


def source_vanishes_after_the_checks(box):
    box.copies(1)
    status, err = paused_at_the_lock(box, [box.source, box.dest, "data", "3"], lambda: os.remove(box.source))
    expect_equal("status", status, 1)
    expect_equal("standard error", err,
                 f"Error copying '{box.source}' -> '{box.dest}/data_02': No such file or directory\n")
    expect_equal("destination", describe(box.dest), {"data_01": old_content("data_01")})


def source_swapped_for_a_link(box):
    """A pipe replaced by a link to a private file between the fallback's checks and
    its open of the source: the fallback refuses to follow it."""
    require_fault_library()
    fifo, secret = box.path("pipe"), box.write(box.path("secret"), b"private\n", 0o600)
    os.mkfifo(fifo)
    os.symlink(secret, box.path("swap"))
    env = {"LD_PRELOAD": FAULT_LIBRARY, "ROTCOPY_SWAP_AFTER": "data_01", "ROTCOPY_SWAP_FROM": box.path("swap"),
           "ROTCOPY_SWAP_TO": fifo, **PRELOAD_WITH_ASAN}
    status, err = box.run([fifo, box.dest, "data", "3"], env=env)
    expect_equal("status", status, 1)
    expect_equal("standard error", err,
                 f"Error copying '{fifo}' -> '{box.dest}/data_01': Too many levels of symbolic links\n")
    expect_equal("destination", describe(box.dest), {})


def interrupted_reads_and_writes(box):
    """Reads and writes interrupted by a signal are tried again: the copy is whole."""
    require_fault_library()
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    data = bytes(range(256)) * 4
    with feeding(box, fifo, data):
        status, err = box.run([fifo, box.dest, "data", "3"],
                              env={"LD_PRELOAD": FAULT_LIBRARY, "ROTCOPY_INTERRUPT_READS_ON": "pipe",
                                   "ROTCOPY_INTERRUPT_WRITES_ON": "data_01", **PRELOAD_WITH_ASAN})
    expect_equal("status", status, 0)
    expect_equal("standard error", err, "")
    expect_equal("destination", describe(box.dest), {"data_01": data})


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
        expect_equal(f"standard error with {settings}", err, f"Copied '{box.source}' -> '{box.dest}/data_{number:02d}'\n")
        expect_equal(f"copy with {settings}", describe(os.path.join(box.dest, f"data_{number:02d}")), data)


def pipe_writer_left_alone(box):
    """When the copy cannot be made, the pipe is never opened, so its writer is not
    killed and its data is still there for a later reader."""
    require_nobody()
    os.mkdir(box.dest)
    os.chmod(box.dest, 0o555)
    fifo = box.path("pipe")
    os.mkfifo(fifo, 0o644)
    writer = subprocess.Popen(["sh", "-c", 'printf "kept\\n" > "$0"', fifo])
    try:
        status, err = box.run([fifo, box.dest, "data", "3"], as_nobody=True)
        expect_equal("status", status, 1)
        expect_equal("standard error", err, f"Error copying '{fifo}' -> '{box.dest}/data_01': Permission denied\n")
        expect_equal("writer after the run", writer.poll(), None)
        with open(fifo, "rb") as f:
            expect_equal("what the writer wrote", f.read(), b"kept\n")
        expect_equal("writer's status", writer.wait(timeout=60), 0)
    finally:
        writer.kill()
        writer.wait()


# Hostile users: a destination or source that an ordinary user can swap ----------------------

def destination_swapped_at_the_lock(what):
    """An ordinary user owns the parent of the destination. While the run waits for
    its lock, the user moves the destination (or its parent) away and puts a link
    to a victim directory of root's in its place: the run deletes and copies only in
    the directory it opened, and the victim is untouched."""
    def case(box):
        require_nobody()
        os.makedirs(box.path("parent"))
        os.chown(box.path("parent"), 65534, 65534)
        box.dest = box.path("parent", "dest")
        box.copies(1, 2, 3, 4)
        victim = box.path("victimparent", "dest")
        for n in (1, 2, 3, 4):
            box.write(os.path.join(victim, f"data_{n:02d}"), b"root's own\n")
        victim_before = describe(box.path("victimparent"))

        def swap():
            if what == "directory":
                os.rename(box.dest, box.path("parent", "moved"))
                os.symlink(victim, box.dest)
            else:
                os.rename(box.path("parent"), box.path("moved"))
                os.symlink(box.path("victimparent"), box.path("parent"))
        status, err = paused_at_the_lock(box, [box.source, box.dest, "data", "2"], swap)
        expect_equal("status", status, 0)
        expect_equal("standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_05'\n")
        worked_in = box.path("parent", "moved") if what == "directory" else box.path("moved", "dest")
        expect_equal("directory worked in", describe(worked_in),
                     {"data_03": old_content("data_03"), "data_04": old_content("data_04"),
                      "data_05": box.source_content})
        expect_equal("victim directory", describe(box.path("victimparent")), victim_before)
    case.__name__ = f"destination_{what}_swapped_at_the_lock"
    return case


def fault_env(**settings):
    return {"LD_PRELOAD": FAULT_LIBRARY, **settings, **PRELOAD_WITH_ASAN}


def foreign_file_appears_at_the_new_name(box):
    """A file put under the new name after the run checked it: the copy fails with
    "File exists" and that file, not the run's, stays as it was."""
    require_fault_library()
    theirs = box.write(box.path("theirs"), b"theirs\n")
    os.mkdir(box.dest)
    status, err = box.run([box.source, box.dest, "data", "3"], env=fault_env(
        ROTCOPY_SWAP_BEFORE="data_01", ROTCOPY_SWAP_FROM=theirs, ROTCOPY_SWAP_TO=os.path.join(box.dest, "data_01")))
    expect_equal("status", status, 1)
    expect_equal("standard error", err, f"Error copying '{box.source}' -> '{box.dest}/data_01': File exists\n")
    expect_equal("destination", describe(box.dest), {"data_01": b"theirs\n"})


def source_replaced_before_its_lookup(how, by):
    """After the checks, the source is replaced by a link to a private file of root's
    or by another file: by the fault library's swap right before the lookup (shared
    builds) or while the run waits for its lock (any build). The run takes the source
    only while its path leads to the file checked: nothing is copied, so no copy holds
    a byte the source did not hold when the run began."""
    def case(box):
        os.mkdir(box.path("private"), 0o700)
        secret = box.write(box.path("private", "secret"), b"root's secret\n", 0o600)
        if by == "link":
            os.symlink(secret, box.path("swap"))
        else:
            box.write(box.path("swap"), b"planted by another user\n")
        args = [box.source, box.dest, "data", "3"]
        if how == "at_the_lookup":
            require_fault_library()
            status, err = box.run(args, env=fault_env(ROTCOPY_SWAP_BEFORE="source", ROTCOPY_SWAP_FROM=box.path("swap"),
                                                      ROTCOPY_SWAP_TO=box.source))
        else:
            os.mkdir(box.dest)
            status, err = paused_at_the_lock(box, args, lambda: os.rename(box.path("swap"), box.source))
        expect_equal("status", status, 1)
        expect_equal("standard error", err,
                     f"Error copying '{box.source}' -> '{box.dest}/data_01': No such file or directory\n")
        expect_equal("destination", describe(box.dest), {})
    case.__name__ = f"source_replaced_by_a_{by}_{how}"
    return case


# Signals ---------------------------------------------------------------------------------

def stopped_by_repeated_signals(box):
    """A burst of SIGTERMs during a long copy, to the tool alone and, as timeout(1)
    sends them, to the tool and then its whole group: each run ends by SIGTERM and
    leaves no partial copy. A second signal that came between the first one's delivery
    and its handler's mask found the default action and killed the run with its copy
    left; a burst of 50 lands in that moment every time (20 of 20 runs before the mend)."""
    require_signals_reach_the_tool()
    with open(box.source, "wb") as f:
        for _ in range(64):
            f.write(bytes(4 << 20))  # 256 MiB of data, no holes, so the copy takes a while
    for attempt in range(6):
        group = attempt % 2 == 1
        tool = box.start([box.source, box.dest, "data", "5"], preexec_fn=os.setpgrp if group else None)
        try:
            if not started_copy(box, "data_01"):
                raise Failure("the run never started writing its copy")
            with contextlib.suppress(ProcessLookupError):
                for _ in range(25):
                    os.kill(tool.pid, signal.SIGTERM)
                    os.kill(-tool.pid if group else tool.pid, signal.SIGTERM)
            tool.wait(timeout=60)
        finally:
            end_tool(tool)
        expect_equal(f"status of run {attempt}", tool.returncode, -signal.SIGTERM)
        expect_equal(f"destination after run {attempt}", describe(box.dest), {})


def ignored_signal_stays_ignored(how):
    """A signal the caller ignores (SIGHUP under nohup; SIGINT and SIGQUIT for a
    background job of sh) changes nothing: the pipe copy finishes whole."""
    def case(box):
        require_signals_reach_the_tool()
        fifo = box.path("pipe")
        os.mkfifo(fifo)
        if how == "nohup":
            signals = [signal.SIGHUP]
            tool = box.start([fifo, box.dest, "data", "3"],
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
            pid = lambda: tool.pid
        else:
            signals = [signal.SIGINT, signal.SIGQUIT]
            tool = subprocess.Popen(["sh", "-c", '"$@" & wait $!', "sh", *box.command([fifo, box.dest, "data", "3"])],
                                    cwd=box.root, env=TOOL_ENV, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            pid = lambda: child_of(tool.pid)
        try:
            with feed_slowly(box, fifo) as feeder:
                if not started_copy(box, "data_01"):
                    raise Failure("the run never started writing its copy")
                for signum in signals:
                    os.kill(pid(), signum)
                time.sleep(0.2)
                feeder.write(b"rest\n")
            err = tool.communicate(timeout=60)[1].decode()
        finally:
            end_tool(tool)
        expect_equal("status", tool.returncode, 0)
        expect_equal("standard error", err, "")
        expect_equal("destination", describe(box.dest), {"data_01": b"first part\n" * 20 + b"rest\n"})
    case.__name__ = f"ignored_signals_of_{how}"
    return case


def child_of(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise Failure("the shell never started the tool")


def end_tool(tool):
    """Ends a tool that a case expected to finish or die, by its PID, if it did not."""
    if tool.poll() is None:
        tool.kill()
    tool.wait()
    if tool.stderr:
        tool.stderr.close()


# Standard input closed: descriptor 0 is the first a run opens ---------------------------

def standard_input_closed(kind):
    """Started with standard input closed, the run still locks its directory (the
    case holds the lock and sees it wait) and makes its copy."""
    def case(box):
        os.mkdir(box.dest)
        source, feeder = box.source, contextlib.nullcontext()
        if kind == "device":
            source, box.source_content = "/dev/null", b""
        elif kind == "pipe":
            source = box.path("pipe")
            os.mkfifo(source)
            feeder = feeding(box, source, box.source_content)
        with feeder:
            status, err = paused_at_the_lock(box, [source, box.dest, "data", "3"], preexec_fn=lambda: os.close(0))
        expect_equal("status", status, 0)
        expect_equal("standard error", err, "" if kind != "regular" else f"Copied '{source}' -> '{box.dest}/data_01'\n")
        expect_equal("destination", describe(box.dest), {"data_01": box.source_content})
    case.__name__ = f"standard_input_closed_{kind}_source"
    return case


# Sources that change or report the wrong size -------------------------------------------

def source_shrinks_during_the_copy(box):
    """The source is cut to 4 KiB while its first copy call waits (strace delays it):
    the run ends with the data there is, and does not spin at the old size."""
    if shutil.which("strace") is None:
        raise Skip("strace is missing (scripts/setup installs it)")
    require_signals_reach_the_tool()
    data = os.urandom(1 << 20) * 64
    box.write(box.source, data)
    log = box.path("strace.log")
    tool = subprocess.Popen(["strace", "-f", "-qq", "-o", log, "-e", "trace=copy_file_range,sendfile,read",
                             "-e", "inject=copy_file_range,sendfile:delay_enter=1500000:when=1",
                             *box.command([box.source, box.dest, "data", "3"])],
                            cwd=box.root, env=dict(TOOL_ENV, ASAN_OPTIONS="detect_leaks=0"),  # no leak check under ptrace
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        def copying():
            with open(log, errors="replace") as f:
                return any(("copy_file_range(" in l or "sendfile(" in l) and "resumed" not in l for l in f)
        if not wait_for(lambda: os.path.exists(log) and copying()):
            raise Failure("the run never made a copy call")
        os.truncate(box.source, 4096)
        try:
            err = tool.communicate(timeout=60)[1].decode()
        except subprocess.TimeoutExpired:
            raise Failure("the run was still copying 60 s after the source shrank") from None
    finally:
        # Killing strace alone would leave the tool running, detached.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(tool.pid, signal.SIGKILL)
        end_tool(tool)
    expect_equal("status", tool.returncode, 0)
    expect_equal("standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_01'\n")
    copy = describe(os.path.join(box.dest, "data_01"))
    if not data.startswith(copy) or len(copy) < 4096:
        raise Failure(f"the copy holds {len(copy)} bytes that are not the start of the source")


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


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


CASES = {row.name: row for row in ROWS}
CASES.update({f.__name__: f for f in (
    pipe_source, killed_run, concurrent_runs, large_sparse_source, fallback_has_large_file_support,
    *(stopped_by(s) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)),
    file_size_limit("regular"), file_size_limit("fifo"), closed_standard_error, lock_held_past_the_bound(timer=True),
    pipe_copy_holds_up_no_run, path_swapped_while_waiting, source_vanishes_after_the_checks,
    source_swapped_for_a_link, interrupted_reads_and_writes, regular_copy_through_every_method,
    pipe_writer_left_alone,
    destination_swapped_at_the_lock("directory"), destination_swapped_at_the_lock("parent"),
    foreign_file_appears_at_the_new_name, source_replaced_before_its_lookup("at_the_lookup", "link"),
    source_replaced_before_its_lookup("at_the_lock", "link"), source_replaced_before_its_lookup("at_the_lock", "file"),
    stopped_by_repeated_signals,
    ignored_signal_stays_ignored("nohup"), ignored_signal_stays_ignored("background_job"),
    standard_input_closed("device"), standard_input_closed("pipe"), standard_input_closed("regular"),
    source_shrinks_during_the_copy, directory_bits_under_every_umask, lock_held_past_the_bound(timer=False),
    copies_without_proc)})


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES))
