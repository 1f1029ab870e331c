#!/usr/bin/env python3
"""End-to-end cases: the built binary, run in a fresh directory per case.

    end_to_end.py --list     the names of the cases
    end_to_end.py CASE...    runs them; exits 77 when one is skipped, with the reason

Each row gives the setup, the arguments, the exit status, the whole standard error
and the destination directory afterwards; every case also checks that nothing outside
the destination directory changed. In the templates {s} is the source, {d} the
destination directory, {r} the case's directory and {prog} the binary as invoked.
"""

import errno
import os
import resource
import signal
import socket
import struct
import sys

from e2e_harness import (FAULT_LIBRARY, Failure, PausedAtTheLock, PipeFed, SignalSent, Skip, StandardInput, case, describe,
                         expect_equal, fault_env, mode_of, moment, old_content, require_descriptors_as_given,
                         require_fault_library, require_mounts, require_nobody, require_root,
                         require_signals_reach_the_tool, run_cases, run_during, snapshot_outside)

OLD = "old"        # a copy as the setup wrote it
SOURCE = "source"  # a copy with the source's bytes
DIR = "dir"        # any directory
USAGE = "usage: {prog} <source> <dest_dir> <prefix> <maxnum>\n"
COPIED = "Copied '{s}' -> '{d}/%s'\n"
IO_ERROR = "Error copying '{s}' -> '{d}/%s': Input/output error\n"


def copies(*names, **files):
    """The expected destination: old copies by number or name, and other entries."""
    expected = {(f"data_{n:02d}" if isinstance(n, int) else n): OLD for n in names}
    expected.update(files)
    return expected


class Row:
    """One case: what to set up, the arguments, and the status, standard error and
    destination expected; `needs` says what the machine must allow for it. `during`
    lists what happens while the run goes on (a pipe fed, the run paused at its lock
    while a name is swapped, a signal sent); `preexec` runs in the tool's process
    before it starts (a limit set, a descriptor closed). Nothing outside the
    destination may change once the setup and what happens during the run are done."""

    def __init__(self, name, args, status, stderr, files, setup=None, check=None, needs=(),
                 small_fs=None, env=None, during=(), preexec=None):
        self.name, self.args, self.status, self.stderr, self.files = name, args, status, stderr, files
        self.setup, self.check, self.needs = setup, check, needs
        self.as_nobody, self.small_fs, self.env = require_nobody in needs, small_fs, env
        self.during, self.preexec = during, preexec
        self.__name__ = name
        case(self)
        if any(happening.in_background for happening in during):
            moment(self)

    def __call__(self, box):
        for need in self.needs:
            need()
        if self.setup:
            self.setup(box)
        fields = dict(s=box.source, d=box.dest, r=box.root, prog=box.prog, fault=FAULT_LIBRARY)
        args = [a.format(**fields) for a in self.args]
        env = {k: v.format(**fields) for k, v in (self.env or {}).items()}
        outside = {}

        def settled():
            outside["before"] = snapshot_outside(box)
        status, err = run_during(box, args, self.during, env=env, preexec_fn=self.preexec, as_nobody=self.as_nobody,
                                 small_fs=self.small_fs, settled=settled)
        expect_equal("exit status", status, self.status)
        expect_equal("standard error", err, self.stderr.format(**fields))
        expect_equal("destination", describe(box.dest_real), resolve(self.files, box))
        expect_equal("files outside the destination", snapshot_outside(box), outside["before"])
        if self.check:
            self.check(box)


def resolve(expected, box, name=None):
    if callable(expected):
        return expected(box)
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


def chown_group_nobody(name):
    return lambda box: os.chown(box.path(name), 0, 65534)


ADM_GROUP = 4  # Debian's adm, a group of root's own


def owned(name, uid, gid, mode):
    """Makes name a directory if nothing stands there, then gives it the owner,
    group and bits."""
    def setup(box):
        if not os.path.lexists(box.path(name)):
            os.makedirs(box.path(name))
        os.chown(box.path(name), uid, gid)
        os.chmod(box.path(name), mode)
    return setup


def default_acl_for_nobody(name):
    """Makes the directory name with a default ACL that lets uid 65534 read and run
    what is made in it (setfacl -d -m u:65534:rx)."""
    def entry(tag, perm, uid=0xFFFFFFFF):
        return struct.pack("<HHI", tag, perm, uid)
    acl = struct.pack("<I", 2) + entry(0x01, 7) + entry(0x02, 5, 65534) + entry(0x04, 5) + entry(0x10, 5) + \
        entry(0x20, 5)

    def setup(box):
        os.makedirs(box.path(name), exist_ok=True)
        try:
            os.setxattr(box.path(name), "system.posix_acl_default", acl)
        except OSError as e:
            raise Skip(f"this filesystem takes no ACL: {e.strerror}") from None
    return setup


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


def standard_input_named(path):
    def setup(box):
        if not os.path.exists(os.path.dirname(path)):
            raise Skip(f"{path} is not on this machine")
    return setup


def dest_is(path):
    def setup(box):
        box.dest_real = box.path(path)
    return setup


def expect_mode(name, mode):
    def check(box):
        expect_equal(f"mode of {name}", oct(mode_of(os.path.join(box.dest_real, name))), oct(mode))
    return check


def expect_group(name, gid):
    def check(box):
        expect_equal(f"group of {name}", os.lstat(os.path.join(box.dest_real, name)).st_gid, gid)
    return check


def expect_no_acl(name):
    def check(box):
        try:
            os.getxattr(os.path.join(box.dest_real, name), "system.posix_acl_access")
        except OSError as e:
            if e.errno in (errno.ENODATA, errno.EOPNOTSUPP):
                return
            raise
        raise Failure(f"{name} carries an access ACL")
    return check


def expect_modes(modes):
    """The modes of entries under the sandbox's root."""
    def check(box):
        expect_equal("modes", {name: oct(mode_of(box.path(name))) for name in modes},
                     {name: oct(mode) for name, mode in modes.items()})
    return check


def expect_links(name, count):
    def check(box):
        expect_equal(f"links of {name}", os.stat(box.path(name)).st_nlink, count)
    return check


def private_secret(box):
    os.mkdir(box.path("private"), 0o700)
    box.write(box.path("private", "secret"), b"root's secret\n", 0o600)


# What the tool's process does before it starts.

def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


FILE_SIZE_LIMIT = 64 << 10


def file_size_limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def standard_input_closed():
    os.close(0)


# What changes while the run waits for its lock.

SAVED_AGAIN = b"saved again\n"


def source_replaced_by_a_link(box):
    os.symlink(box.path("private", "secret"), box.path("swap"))
    os.rename(box.path("swap"), box.source)


def source_saved_by_a_rename(box):
    box.write(box.path("source.tmp"), SAVED_AGAIN)
    os.rename(box.path("source.tmp"), box.source)


def source_rewritten(box):
    # Held open, the old file keeps its inode number, so the new one cannot reuse it.
    box.held.append(open(box.source, "rb"))
    os.remove(box.source)
    box.write(box.source, SAVED_AGAIN)


def source_removed(box):
    os.remove(box.source)


def pipe_replaced_by_a_link(box):
    os.remove(box.path("pipe"))
    os.symlink("source", box.path("pipe"))


# The table ------------------------------------------------------------------------------

S, D = "{s}", "{d}"
LONG_PREFIX = "p" * 252  # with "_100" one byte too long for a file name
PIPE = "{r}/pipe"
PIPE_DATA = bytes(range(256)) * 41
LIMITED_DATA = bytes(range(256)) * (FILE_SIZE_LIMIT >> 6)  # four times the limit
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
    # Made as mkdir -p makes them: 0777 less the umask.
    Row("destination_parents_take_the_umask", [S, "{r}/a/b/c", "data", "3"], 0,
        "Copied '{s}' -> '{r}/a/b/c/data_01'\n", {"data_01": SOURCE}, setup=dest_is("a/b/c"),
        preexec=lambda: os.umask(0o002), check=expect_modes({"a": 0o775, "a/b": 0o775, "a/b/c": 0o775})),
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
    Row("empty_prefix_is_checked_before_the_destination", [S, "{r}/a/b", "", "3"], 255,
        "error: prefix '' cannot be empty\n", None, setup=dest_is("a")),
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
    # Where no rename can keep from replacing (a kernel without renameat2, FUSE without
    # rename2), a staged link is linked into place and a directory made in place.
    *[Row(f"{kind}_copy_placed_without_renameat2_{errno.errorcode[e].lower()}", [f"{{r}}/{source}", D, "data", "3"], 0,
          f"Copied '{{r}}/{source}' -> '{{d}}/data_01'\n", {"data_01": files}, setup=setup,
          needs=[require_fault_library], env=fault_env(ROTCOPY_REFUSE_RENAMEAT2=str(e)))
      for kind, source, files, setup in (("link", "link", ("link", "source"), make_link("link", "source")),
                                         ("directory", "srcdir", DIR, make_dir("srcdir")))
      for e in (errno.ENOSYS, errno.EINVAL)],
    # An empty staging directory a killed run left is cleared, and the copy is staged.
    Row("empty_leftover_staging_before_a_link_copy", ["{r}/link", D, "data", "3"], 0,
        "Copied '{r}/link' -> '{d}/data_01'\n", {"data_01": ("link", "source")},
        setup=then(make_link("link", "source"), make_dir("dest/.data_01.staging", 0o700))),
    Row("empty_leftover_staging_before_a_directory_copy", ["{r}/srcdir", D, "data", "3"], 0,
        "Copied '{r}/srcdir' -> '{d}/data_01'\n", {"data_01": DIR},
        setup=then(make_dir("srcdir"), make_dir("dest/.data_01.staging", 0o700))),
    # In a set-group-ID directory a run's staging directory takes the bit as it is
    # made (02700): a leftover of that kind is the run's own too.
    Row("empty_leftover_staging_in_a_set_group_id_directory", ["{r}/srcdir", D, "data", "3"], 0,
        "Copied '{r}/srcdir' -> '{d}/data_01'\n", {"data_01": DIR},
        setup=then(make_dir("srcdir"), make_dir("dest", 0o2755), make_dir("dest/.data_01.staging", 0o2700))),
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
    # A socket can never be opened: it is refused unopened, as a kind no copy can be
    # made of ("Function not implemented"), before anything is pruned.
    Row("socket_source_refused_before_pruning", ["{r}/socket", D, "data", "1"], 1,
        "Error copying '{r}/socket' -> '{d}/data_03': Function not implemented\n", copies(1, 2),
        setup=then(with_copies(1, 2), make_socket("socket"))),
    Row("fallback_close_that_fails", ["/dev/null", D, "data", "3"], 1,
        "Error copying '/dev/null' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_CLOSE_OF="data_01")),

    # A copy is reported made only once it, and then the directory, are flushed. A
    # regular copy is flushed while it has no name yet. A flush that fails once, as a
    # failing device's can, is reported, not hidden by a second copy that works.
    Row("flush_of_the_copy_fails", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': Input/output error\n", copies(2),
        setup=with_copies(1, 2), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="(unnamed)", ROTCOPY_FSYNC_FAILURES="1")),
    Row("flush_of_the_directory_fails", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': Input/output error\n", copies(2),
        setup=with_copies(1, 2), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest")),
    Row("flush_of_a_pipe_copy_fails", ["/dev/null", D, "data", "3"], 1,
        "Error copying '/dev/null' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="data_01")),
    Row("flush_of_a_pipe_copys_directory_fails", ["/dev/null", D, "data", "3"], 1,
        "Error copying '/dev/null' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest")),
    Row("flush_of_a_directory_copy_fails", ["{r}/srcdir", D, "data", "3"], 1,
        "Error copying '{r}/srcdir' -> '{d}/data_01': Input/output error\n", {},
        setup=make_dir("srcdir"), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="data_01")),
    Row("flush_of_a_link_copys_directory_fails", ["{r}/link", D, "data", "3"], 1,
        "Error copying '{r}/link' -> '{d}/data_01': Input/output error\n", {},
        setup=make_link("link", "source"), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest")),
    # A failure of the storage that comes once is reported, never hidden by the byte
    # copy, which a link copy would otherwise fall back to (and which would work).
    *[Row(f"storage_fails_once_at_a_link_copys_flush_{errno.errorcode[e].lower()}", ["{r}/link", D, "data", "3"], 1,
          f"Error copying '{{r}}/link' -> '{{d}}/data_01': {os.strerror(e)}\n", {},
          setup=make_link("link", "source"), needs=[require_fault_library],
          env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest", ROTCOPY_FSYNC_ERROR=str(e), ROTCOPY_FSYNC_FAILURES="1"))
      for e in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS, errno.EIO)],
    *[Row(f"filesystem_that_cannot_flush_{errno.errorcode[e].lower()}", [S, D, "data", "3"], 0,
          COPIED % "data_01", {"data_01": SOURCE}, needs=[require_fault_library],
          env=fault_env(ROTCOPY_FAIL_FSYNC_OF="(unnamed)", ROTCOPY_FSYNC_ERROR=str(e)))
      for e in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP)],
    # A failed close can mean the data never reached the file: nothing is left.
    Row("close_of_a_regular_copy_fails", [S, D, "data", "3"], 1,
        "Error copying '{s}' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library], env=fault_env(ROTCOPY_FAIL_CLOSE_OF="data_01")),
    Row("close_of_a_named_regular_copy_fails", [S, D, "data", "3"], 1,
        "Error copying '{s}' -> '{d}/data_01': Input/output error\n", {},
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_CLOSE_OF="data_01", ROTCOPY_REFUSE_TMPFILE=str(errno.EOPNOTSUPP))),
    # A regular copy has no fallback: a failure that refuses no method fails it.
    Row("link_of_a_regular_copy_fails", [S, D, "data", "3"], 1,
        "Error copying '{s}' -> '{d}/data_01': Too many links\n", {},
        needs=[require_fault_library], env=fault_env(ROTCOPY_REFUSE_LINKAT=str(errno.EMLINK))),
    # Its bits that cannot be given fail it: no copy stays with the unnamed file's 0600.
    Row("copy_of_a_644_source_given_its_bits_fails", [S, D, "data", "3"], 1, IO_ERROR % "data_01", {},
        needs=[require_fault_library], env=fault_env(ROTCOPY_FAIL_FCHMOD_OF="(unnamed)")),

    # Where no unnamed file can be made or linked, the copy is named from the start.
    *[Row(f"unnamed_file_refused_{what}", [S, D, "data", "3"], 0, COPIED % "data_02",
          copies(1, data_02=SOURCE), setup=with_copies(1), needs=[require_fault_library],
          env=fault_env(**{setting: str(e)}))
      for what, setting, e in (("at_its_open", "ROTCOPY_REFUSE_TMPFILE", errno.EOPNOTSUPP),
                               ("by_an_old_kernel", "ROTCOPY_REFUSE_TMPFILE", errno.EISDIR),
                               ("at_its_link", "ROTCOPY_REFUSE_LINKAT", errno.ENOENT),
                               # An enforcing SELinux policy without the link permission.
                               ("at_its_link_by_a_policy", "ROTCOPY_REFUSE_LINKAT", errno.EACCES),
                               ("at_its_link_as_not_permitted", "ROTCOPY_REFUSE_LINKAT", errno.EPERM))],
    # The unnamed file is linked through /proc, which asks for no capability; by its
    # descriptor only where there is no /proc (a named copy, whose flush by that name
    # fails, would fail the run); and where /proc links another file (it is not the
    # kernel's), that link is removed and the copy is named from the start: no other
    # file of root's appears under the copy's name.
    Row("unnamed_file_linked_by_its_descriptor_without_proc", [S, D, "data", "3"], 0, COPIED % "data_02",
        copies(1, data_02=SOURCE), setup=with_copies(1), needs=[require_fault_library],
        env=fault_env(ROTCOPY_WITHOUT_PROC="1", ROTCOPY_FAIL_FSYNC_OF="data_02")),
    Row("unnamed_file_linked_to_another_file_by_proc", [S, D, "data", "3"], 0, COPIED % "data_02",
        copies(1, data_02=SOURCE), setup=then(private_secret, with_copies(1)), needs=[require_fault_library],
        env=fault_env(ROTCOPY_PROC_LINKS_TO="{r}/private/secret"), check=expect_links("private/secret", 1)),

    # A copy whose bits deny its owner reading or writing is linked with both added
    # (protected_hardlinks asks for no capability then), given its bits, and flushed
    # again: a failure of either fails the copy and removes it. Where the owner may
    # read and write, the copy is flushed once, before its link.
    *[Row(f"copy_of_a_{bits:o}_source_{what}", [S, D, "data", "3"], status, stderr, files,
          setup=then(source_mode(bits), with_copies(1)), needs=[require_fault_library], env=fault_env(**{setting: "data_02"}),
          check=expect_mode("data_02", bits) if status == 0 else None)
      for bits, what, setting, status, stderr, files in (
          (0o444, "given_its_bits_after_the_link_fails", "ROTCOPY_FAIL_FCHMOD_OF", 1, IO_ERROR % "data_02", copies(1)),
          (0o400, "flushed_after_its_bits_fails", "ROTCOPY_FAIL_FSYNC_OF", 1, IO_ERROR % "data_02", copies(1)),
          (0o644, "flushed_only_before_its_link", "ROTCOPY_FAIL_FSYNC_OF", 0, COPIED % "data_02",
           copies(1, data_02=SOURCE)))],
    *[Row(f"copy_of_a_{bits:o}_source_keeps_its_bits", [S, D, "data", "3"], 0, COPIED % "data_01",
          {"data_01": SOURCE}, setup=source_mode(bits), check=expect_mode("data_01", bits))
      for bits in (0o444, 0o400, 0o555, 0o4555)],

    # A copy that fails after its entry was made: the entry goes before the fallback
    # makes its own, and one that cannot be removed is named.
    # A link copy is never retried as the bytes it leads to: the copy keeps its kind.
    Row("link_copy_never_retried_by_the_fallback", ["{r}/link", D, "data", "3"], 1,
        "Error copying '{r}/link' -> '{d}/data_01': Operation not permitted\n", {},
        setup=then(make_file("secret", b"private\n", 0o600), make_link("link", "secret")),
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest", ROTCOPY_FSYNC_ERROR=str(errno.EPERM), ROTCOPY_FSYNC_FAILURES="1")),
    Row("partial_copy_that_cannot_be_removed", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': Input/output error\n"
        "warning: unable to delete '{d}/data_03' : Read-only file system\n",
        copies(2, data_03=SOURCE), setup=with_copies(1, 2), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FSYNC_OF="dest", ROTCOPY_FAIL_UNLINKAT_OF="data_03",
                      ROTCOPY_UNLINKAT_ERROR=str(errno.EROFS))),
    Row("directory_copy_that_cannot_be_opened", ["{r}/srcdir", D, "data", "3"], 1,
        "Error copying '{r}/srcdir' -> '{d}/data_01': Too many open files\n", {},
        setup=make_dir("srcdir"), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_OPEN_OF="data_01", ROTCOPY_OPEN_ERROR=str(errno.EMFILE))),

    # Set-user-ID and set-group-ID bits stay only on a copy with the source's owner.
    Row("set_id_bits_of_another_owner_are_dropped", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=then(chown_nobody("source"), source_mode(0o6755)),
        check=expect_mode("data_01", 0o755), needs=[lambda: require_root("give the source another owner")]),
    Row("set_group_id_of_another_group_is_dropped", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=then(chown_group_nobody("source"), source_mode(0o2755)),
        check=expect_mode("data_01", 0o755), needs=[lambda: require_root("give the source another group")]),
    Row("set_id_bits_of_the_same_owner_stay", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=source_mode(0o6755), check=expect_mode("data_01", 0o6755)),
    # A set-group-ID directory of another group, or a default ACL naming another
    # user, hands the copy access the source does not give: as root, the copy
    # takes the source's group and loses the inherited ACL, and so keeps its
    # set-ID bits, as the source's owner and group have them.
    Row("set_user_id_into_a_directory_of_another_group", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=then(owned("source", 0, ADM_GROUP, 0o4750), owned("dest", 0, 65534, 0o2775)),
        check=then(expect_mode("data_01", 0o4750), expect_group("data_01", ADM_GROUP)),
        needs=[lambda: require_root("give the directory another group")]),
    Row("set_id_bits_where_an_acl_names_another_user", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=then(source_mode(0o6750), default_acl_for_nobody("dest")),
        check=then(expect_mode("data_01", 0o6750), expect_no_acl("data_01")),
        needs=[lambda: require_root("be the run that takes the ACL back")]),
    # An ACL that cannot be read may name anyone: the copy keeps only its owner's bits.
    Row("set_user_id_source_whose_acl_cannot_be_read", [S, D, "data", "3"], 0, COPIED % "data_01",
        {"data_01": SOURCE}, setup=source_mode(0o4755), check=expect_mode("data_01", 0o700),
        needs=[require_fault_library], env=fault_env(ROTCOPY_FAIL_FGETXATTR_OF="source")),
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
        env=fault_env(ROTCOPY_FAIL_READDIR_AFTER="2")),
    Row("lock_refused_by_the_filesystem", [S, D, "data", "3"], 0, COPIED % "data_02",
        copies(1, data_02=SOURCE), setup=with_copies(1), needs=[require_fault_library],
        env=fault_env(ROTCOPY_FAIL_FLOCK=str(errno.EOPNOTSUPP))),

    # A full filesystem leaves no partial copy and keeps the older ones.
    Row("full_filesystem_regular_copy", [S, D, "data", "5"], 1,
        "Error copying '{s}' -> '{d}/data_03': No space left on device\n", copies(1, 2),
        setup=then(with_copies(1, 2), source_content(b"x" * (1 << 20))),
        needs=[require_mounts], small_fs="256k"),
    Row("full_filesystem_read_and_write", [S, D, "data", "5"], 1,
        "Error copying '{s}' -> '{d}/data_03': No space left on device\n", copies(1, 2),
        setup=then(with_copies(1, 2), source_content(b"x" * (1 << 20))),
        needs=[require_mounts, require_fault_library], small_fs="256k",
        env=fault_env(ROTCOPY_REFUSE_COPY_FILE_RANGE=str(errno.EXDEV), ROTCOPY_REFUSE_SENDFILE=str(errno.EINVAL))),
    Row("full_filesystem_endless_source", ["/dev/zero", D, "data", "5"], 1,
        "Error copying '/dev/zero' -> '{d}/data_03': No space left on device\n", copies(1, 2),
        setup=with_copies(1, 2), needs=[require_mounts], small_fs="256k"),

    # Pipes: the byte copy reads them to their end, through interrupted calls.
    Row("pipe_source", [PIPE, D, "data", "3"], 0, "", {"data_01": PIPE_DATA},
        setup=make_fifo("pipe"), during=[PipeFed("pipe", PIPE_DATA)]),
    Row("interrupted_reads_and_writes", [PIPE, D, "data", "3"], 0, "", {"data_01": PIPE_DATA},
        setup=make_fifo("pipe"), during=[PipeFed("pipe", PIPE_DATA)], needs=[require_fault_library],
        env=fault_env(ROTCOPY_INTERRUPT_READS_ON="pipe", ROTCOPY_INTERRUPT_WRITES_ON="data_01")),
    # A destination that takes at most 10 bytes a write, as a FUSE filesystem may: the
    # rest of each chunk is written after it, for the byte copy and for the regular
    # copy's last method alike.
    Row("short_writes_of_the_byte_copy", [PIPE, D, "data", "3"], 0, "", {"data_01": PIPE_DATA},
        setup=make_fifo("pipe"), during=[PipeFed("pipe", PIPE_DATA)], needs=[require_fault_library],
        env=fault_env(ROTCOPY_SHORT_WRITES_ON="data_01")),
    Row("short_writes_of_a_regular_copy", [S, D, "data", "3"], 0, COPIED % "data_01", {"data_01": SOURCE},
        needs=[require_fault_library],
        env=fault_env(ROTCOPY_SHORT_WRITES_ON="(unnamed)", ROTCOPY_REFUSE_COPY_FILE_RANGE=str(errno.EXDEV),
                      ROTCOPY_REFUSE_SENDFILE=str(errno.EINVAL))),

    # A run stopped by a signal while it copies a pipe: what it created is removed,
    # older copies stay, and it ends by that very signal.
    *[Row(f"stopped_by_{signal.Signals(signum).name.lower()}", [PIPE, D, "data", "5"], -signum, "", copies(1, 2),
          setup=then(with_copies(1, 2), make_fifo("pipe")), during=[SignalSent(signum, "pipe", "data_03")],
          preexec=no_core_dumps, needs=[require_signals_reach_the_tool])
      for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)],

    # Past the file-size limit the copy fails with its error, not SIGXFSZ, and no
    # partial copy is left.
    Row("file_size_limit_regular_source", [S, D, "data", "3"], 1,
        "Error copying '{s}' -> '{d}/data_02': File too large\n", copies(1),
        setup=then(with_copies(1), source_content(LIMITED_DATA)), preexec=file_size_limited),
    Row("file_size_limit_fifo_source", [PIPE, D, "data", "3"], 1,
        "Error copying '{r}/pipe' -> '{d}/data_02': File too large\n", copies(1),
        setup=then(with_copies(1), make_fifo("pipe")), during=[PipeFed("pipe", LIMITED_DATA)],
        preexec=file_size_limited),

    # A source whose links end at one of the run's descriptors is what the descriptor
    # holds: a pipe's data, by the byte copy, all of it (its writer is never killed by
    # SIGPIPE), or a regular file copied as one, with its bits, never a link to a
    # number that means nothing after the run.
    *[Row(f"standard_input_{what}_as_{spelling}", [path, D, "data", "3"], 0, stderr.replace("{p}", path), files,
          setup=then(source_mode(0o640), standard_input_named(path)), during=[StandardInput(**given)], check=check)
      for spelling, path in (("dev_stdin", "/dev/stdin"), ("proc_self_fd", "/proc/self/fd/0"), ("dev_fd", "/dev/fd/0"))
      for what, given, stderr, files, check in (
          ("pipe", dict(data=PIPE_DATA), "", {"data_01": PIPE_DATA}, expect_mode("data_01", 0o600)),
          ("regular_file", dict(name="source"), "Copied '{p}' -> '{d}/data_01'\n", {"data_01": SOURCE},
           expect_mode("data_01", 0o640)),
          ("null_device", dict(name="/dev/null"), "", {"data_01": b""}, expect_mode("data_01", 0o666)))],
    # SELinux's null device, which the kernel puts in place of a descriptor the policy
    # does not let the run inherit (a pipe of another domain's): none of the caller's
    # data, so no copy is made of it, and nothing is pruned.
    Row("standard_input_taken_away_by_the_policy", ["/dev/stdin", D, "data", "1"], 1,
        "Error copying '/dev/stdin' -> '{d}/data_03': Permission denied\n", copies(1, 2), setup=with_copies(1, 2),
        during=[StandardInput(name="/dev/null")], needs=[require_fault_library],
        env=fault_env(ROTCOPY_ON_SELINUXFS="null")),
    Row("standard_input_pipe_longer_than_the_pipe_holds", ["/dev/stdin", D, "data", "3"], 0, "",
        {"data_01": PIPE_DATA * 400}, during=[StandardInput(data=PIPE_DATA * 400)]),
    # Closed, it is no source: the run's own first handle, under its number, is not
    # taken for it.
    Row("standard_input_closed_as_the_source", ["/dev/stdin", D, "data", "3"], 255,
        "error: /dev/stdin does not exist\n", copies(1), setup=with_copies(1), preexec=standard_input_closed,
        needs=[require_descriptors_as_given]),

    # Started with standard input closed, the run still locks its directory (the case
    # holds the lock and sees it wait) and makes its copy.
    Row("standard_input_closed_device_source", ["/dev/null", D, "data", "3"], 0, "", {"data_01": b""},
        setup=make_dir("dest"), during=[PausedAtTheLock()], preexec=standard_input_closed),
    Row("standard_input_closed_pipe_source", [PIPE, D, "data", "3"], 0, "", {"data_01": PIPE_DATA},
        setup=then(make_dir("dest"), make_fifo("pipe")), during=[PipeFed("pipe", PIPE_DATA), PausedAtTheLock()],
        preexec=standard_input_closed),
    Row("standard_input_closed_regular_source", [S, D, "data", "3"], 0, COPIED % "data_01", {"data_01": SOURCE},
        setup=make_dir("dest"), during=[PausedAtTheLock()], preexec=standard_input_closed),

    # After the checks, while the run waits for its lock, the source is replaced by a
    # link to a private file of root's, or saved again the way writers do (a temporary
    # name and a rename, or a removal and a new file), or removed. What the path leads
    # to at the copy step's lookup is copied: a link as a link, so no byte of the
    # private file; a new file's bytes.
    Row("source_replaced_by_a_link_at_the_lock", [S, D, "data", "1"], 0, COPIED % "data_02",
        copies(1, data_02=("link", "{r}/private/secret")), setup=then(private_secret, with_copies(1)),
        during=[PausedAtTheLock(source_replaced_by_a_link)]),
    Row("source_rename_at_the_lock", [S, D, "data", "1"], 0, COPIED % "data_02", copies(1, data_02=SAVED_AGAIN),
        setup=with_copies(1), during=[PausedAtTheLock(source_saved_by_a_rename)]),
    Row("source_rewrite_at_the_lock", [S, D, "data", "1"], 0, COPIED % "data_02", copies(1, data_02=SAVED_AGAIN),
        setup=with_copies(1), during=[PausedAtTheLock(source_rewritten)]),
    Row("pipe_replaced_by_a_link_at_the_lock", [PIPE, D, "data", "3"], 0, "Copied '{r}/pipe' -> '{d}/data_01'\n",
        {"data_01": ("link", "source")}, setup=then(make_fifo("pipe"), make_dir("dest")),
        during=[PausedAtTheLock(pipe_replaced_by_a_link)]),
    # A run that cannot reach or read its source deletes nothing.
    Row("source_vanishes_after_the_checks", [S, D, "data", "1"], 1,
        "Error copying '{s}' -> '{d}/data_03': No such file or directory\n", copies(1, 2),
        setup=with_copies(1, 2), during=[PausedAtTheLock(source_removed)]),
    Row("source_the_user_cannot_read", ["{r}/secret", D, "data", "1"], 1,
        "Error copying '{r}/secret' -> '{d}/data_03': Permission denied\n", copies(1, 2),
        setup=then(make_file("secret", mode=0o600), with_copies(1, 2), make_dir("dest", 0o777)),
        needs=[require_nobody]),
]


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
