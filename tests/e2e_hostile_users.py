#!/usr/bin/env python3
"""End-to-end cases: a destination or a source that another user can change while the run is under way.

    e2e_hostile_users.py --list     the names of the cases
    e2e_hostile_users.py CASE...    runs them; exits 77 when one is skipped, with the reason
"""

import contextlib
import errno
import os
import re
import resource
import shutil
import subprocess
import sys

from e2e_harness import (LAUNCHER, NOBODY, ROOT_POWER, TOOL_ENV, Failure, Skip, case, describe, expect_equal,
                         expect_run, fault_env, feeding, held_run, mode_of, moment, need, nobody_may, old_content,
                         paused_at_the_lock, require_fault_library, require_nobody, require_roots_own_run,
                         require_unsanitized, run_cases, run_command, traced_calls, traced_run, under_valgrind_launcher)


def destination_swapped_at_the_lock(what):
    """An ordinary user owns the parent of the destination. While the run waits for
    its lock, the user moves the destination (or its parent) away and puts a link
    to a victim directory of root's in its place: the run deletes and copies only in
    the directory it opened, and the victim is untouched."""
    def check(box):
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
    check.__name__ = f"destination_{what}_swapped_at_the_lock"
    return check


case(moment(destination_swapped_at_the_lock("directory")))
case(moment(destination_swapped_at_the_lock("parent")))


@case
def foreign_file_appears_at_the_new_name(box):
    """A file put under the new name after the run checked it: the copy fails with
    "File exists" and that file, not the run's, stays as it was."""
    require_fault_library()
    theirs = box.write(box.path("theirs"), b"theirs\n")
    os.mkdir(box.dest)
    status, err = box.run([box.source, box.dest, "data", "3"], env=fault_env(
        ROTCOPY_SWAP_BEFORE="data_01", ROTCOPY_SWAP_FROM=theirs, ROTCOPY_SWAP_TO=os.path.join(box.dest, "data_01")))
    expect_run(box, (status, err), 1,
               f"Error copying '{box.source}' -> '{box.dest}/data_01': File exists\n",
               {"data_01": b"theirs\n"})


@case
def source_replaced_by_a_link_at_the_lookup(box):
    """The fault library swaps the source for a link to a private file of root's right
    before the copy step's lookup: the link is copied as a link, so no byte of the
    private file."""
    require_fault_library()
    os.mkdir(box.path("private"), 0o700)
    secret = box.write(box.path("private", "secret"), b"root's secret\n", 0o600)
    box.copies(1)
    os.symlink(secret, box.path("swap"))
    status, err = box.run([box.source, box.dest, "data", "1"], env=fault_env(
        ROTCOPY_SWAP_BEFORE="source", ROTCOPY_SWAP_FROM=box.path("swap"), ROTCOPY_SWAP_TO=box.source))
    expect_run(box, (status, err), 0, f"Copied '{box.source}' -> '{box.dest}/data_02'\n",
               {"data_01": old_content("data_01"), "data_02": ("link", secret)})


def pipe_swapped_after_the_lookup(by):
    """A pipe replaced between the lookup and the fallback's open of it, by a link to
    a private file or by a planted file: the pipe looked up is no longer there, so
    nothing is read, and the fallback's file goes."""
    def check(box):
        require_fault_library()
        fifo, secret = box.path("pipe"), box.write(box.path("secret"), b"private\n", 0o600)
        os.mkfifo(fifo)
        if by == "link":
            os.symlink(secret, box.path("swap"))
        else:
            box.write(box.path("swap"), b"planted\n")
        env = fault_env(ROTCOPY_SWAP_AFTER="data_01", ROTCOPY_SWAP_FROM=box.path("swap"), ROTCOPY_SWAP_TO=fifo)
        status, err = box.run([fifo, box.dest, "data", "3"], env=env)
        reason = "Too many levels of symbolic links" if by == "link" else "No such file or directory"
        expect_run(box, (status, err), 1, f"Error copying '{fifo}' -> '{box.dest}/data_01': {reason}\n", {})
    check.__name__ = f"pipe_swapped_for_a_{by}_after_the_lookup"
    return check


case(pipe_swapped_after_the_lookup("link"))
case(pipe_swapped_after_the_lookup("file"))


@case
def link_target_replaced_where_links_are_refused(box):
    """A link source on a filesystem without links (its copy refused, as on FAT): the
    fallback reads what the link leads to when it opens it, here a file put in the
    target's place after the lookup, and gives the copy that file's bits."""
    require_fault_library()
    target = box.write(box.path("target"), b"looked up\n", 0o644)
    box.write(box.path("swap"), b"put in its place\n", 0o600)
    os.symlink("target", box.path("link"))
    env = fault_env(ROTCOPY_REFUSE_SYMLINKAT=str(errno.EPERM), ROTCOPY_SWAP_AFTER="data_01",
                    ROTCOPY_SWAP_FROM=box.path("swap"), ROTCOPY_SWAP_TO=target)
    status, err = box.run([box.path("link"), box.dest, "data", "3"], env=env)
    expect_run(box, (status, err), 0, "", {"data_01": b"put in its place\n"})
    expect_equal("bits of the copy", oct(mode_of(os.path.join(box.dest, "data_01"))), oct(0o600))


@case
def link_copied_by_its_bytes_is_created_private(box):
    """A link source where links are refused: its byte copy is created 0600 (the
    trace shows the create's mode), since what it leads to, and so its bits, are
    known only once it is opened, and it takes the target's bits only then."""
    require_fault_library()
    box.write(box.path("target"), b"anyone may read this\n", 0o644)
    os.symlink("target", box.path("link"))
    status, err = traced_run(box, ["-e", "trace=openat"], [box.path("link"), box.dest, "data", "3"],
                             env=fault_env(ROTCOPY_REFUSE_SYMLINKAT=str(errno.EPERM)))
    expect_run(box, (status, err), 0, "", {"data_01": b"anyone may read this\n"})
    with open(box.path("strace.log")) as f:
        creates = [re.search(r"O_CREAT.*, (0\d+)\) = \d+$", line) for line in f if '"data_01"' in line]
    expect_equal("the modes the copy was created with", [found[1] for found in creates if found], ["0600"])
    expect_equal("bits of the copy", oct(mode_of(os.path.join(box.dest, "data_01"))), oct(0o644))


# Links of another user's on the paths of a run as root -----------------------------------

def nobodys(path):
    os.lchown(path, 65534, 65534)
    return path


def victim_directory(box):
    """A private directory of root's with copies in it; returns it and what it holds."""
    victim = box.path("victim")
    for n in (1, 2):
        box.write(os.path.join(victim, f"data_{n:02d}"), b"root's own\n", 0o600)
    os.chmod(victim, 0o700)
    return victim, describe(victim)


def destination_through_a_link_of_nobodys(where):
    """The destination, or one of its parents, is a link that an ordinary user left
    there, leading to a private directory of root's: the run refuses the link when it
    opens the directory, and the victim is untouched."""
    def check(box):
        require_nobody()
        victim, before = victim_directory(box)
        os.mkdir(box.path("home"))
        os.chown(box.path("home"), 65534, 65534)
        if where == "directory":
            box.dest = box.path("home", "dest")
            os.symlink(victim, box.dest)
            nobodys(box.dest)
        else:
            os.symlink(box.root, nobodys_link := box.path("home", "up"))
            nobodys(nobodys_link)
            box.dest = os.path.join(nobodys_link, "victim")
        status, err = box.run([box.source, box.dest, "data", "1"])
        expect_equal("status and standard error", (status, err),
                     (255, f"error: could not list dir: {box.dest}: Permission denied\n"))
        expect_equal("victim directory", describe(victim), before)
    check.__name__ = f"destination_{where}_is_a_link_of_another_user"
    return check


case(destination_through_a_link_of_nobodys("directory"))
case(destination_through_a_link_of_nobodys("parent"))


def dot_dot_out_of(owner):
    """`..` in the destination and in the source's path, taken out of a directory of
    root's or of an ordinary user's, who could move it anywhere: the walk goes back
    to the directory it came from, so both are followed. Above the walk's start (the
    working directory, here a directory of that user's), `..` is opened from there,
    and only out of a directory of root's or the caller's: "Permission denied", and
    nothing is pruned."""
    def check(box):
        require_nobody()
        top = box.path("top")
        os.makedirs(os.path.join(top, "pub", "u", "a"))
        box.write(os.path.join(top, "logs", "log"), b"the log\n")
        for d in ("pub/u", "pub/u/a"):
            os.chown(os.path.join(top, d), *((65534, 65534) if owner == "nobodys" else (0, 0)))
        box.dest = os.path.join(top, "atkd")
        box.copies(1, 2)
        dest = os.path.join(top, "pub", "u", "a", "..", "..", "..", "atkd")
        source = os.path.join(top, "pub", "u", "a", "..", "..", "..", "logs", "log")
        status, err = box.run([source, dest, "data", "1"])
        expect_run(box, (status, err), 0, f"Copied '{source}' -> '{dest}/data_03'\n",
                   {"data_02": old_content("data_02"), "data_03": b"the log\n"})
        start = os.path.join(top, "pub", "u", "a")
        status, err, _ = run_command(box.command(["../../../logs/log", "../../../atkd", "data", "1"]), start,
                                     TOOL_ENV)
        if owner == "roots":
            expect_run(box, (status, err), 0, "Copied '../../../logs/log' -> '../../../atkd/data_04'\n",
                       {"data_03": b"the log\n", "data_04": b"the log\n"})
            return
        expect_run(box, (status, err), 255, "error: could not list dir: ../../../atkd: Permission denied\n",
                   {"data_02": old_content("data_02"), "data_03": b"the log\n"})
        status, err, _ = run_command(box.command(["../../../logs/log", box.dest, "data", "1"]), start, TOOL_ENV)
        expect_run(box, (status, err), 1,
                   f"Error copying '../../../logs/log' -> '{box.dest}/data_04': Permission denied\n",
                   {"data_02": old_content("data_02"), "data_03": b"the log\n"})
    check.__name__ = f"dot_dot_out_of_a_directory_of_{owner}"
    return check


def dot_dot_after_a_move(which):
    """The destination, or the source, typed top/pub/a/../../NAME, where pub and a are
    root's 0777 directories. While the run holds a (strace holds the walk's openat of
    it, and /proc/PID/fd shows it open), the ordinary user moves a under a 0777
    directory of root's victim directory, whose NAME holds root's files. `..` goes
    back the way the walk came: the run works in top/NAME, and the victim is as it
    was."""
    def check(box):
        require_nobody()
        top = box.path("top")
        for d in ("pub/a", "victim/w"):
            os.makedirs(os.path.join(top, d))
        for d in ("pub", "pub/a", "victim/w"):
            os.chmod(os.path.join(top, d), 0o777)
        box.write(os.path.join(top, "logs", "log"), b"the log\n")
        box.write(os.path.join(top, "victim", "logs", "log"), b"root's secret\n", 0o600)
        box.dest = os.path.join(top, "x")
        box.copies(1, 2)
        victim_copies = os.path.join(top, "victim", "x")
        for n in (1, 2, 3):
            box.write(os.path.join(victim_copies, f"data_{n:02d}"), old_content(f"data_{n:02d}"))
        victim_before = describe(os.path.join(top, "victim"))
        walked = os.path.join(top, "pub", "a", "..", "..")
        dest = os.path.join(walked, "x") if which == "destination" else box.dest
        source = os.path.join(walked, "logs", "log") if which == "source" else os.path.join(top, "logs", "log")
        args = [source, dest, "data", "1"]
        opens_of_a = [when for name, when, line in traced_calls(box, args)
                      if name == "openat" and line.split(",")[1].strip() == '"a"']
        # The source is walked twice: its first check, then its lookup, which is held.
        expect_equal("the walks' opens of a", len(opens_of_a), 2 if which == "source" else 1)
        shutil.rmtree(box.dest)
        box.copies(1, 2)
        held = os.path.realpath(os.path.join(top, "pub", "a"))
        moved = []

        def holds_a(pid):
            with contextlib.suppress(OSError):
                return any(os.readlink(f"/proc/{pid}/fd/{fd}") == held for fd in os.listdir(f"/proc/{pid}/fd"))
            return False
        status, err = held_run(box, args, "openat", lambda: moved.append(
            as_nobody("mv", os.path.join(top, "pub", "a"), os.path.join(top, "victim", "w", "a"))),
            at="exit", when=opens_of_a[-1], ready=holds_a)
        expect_equal("the user's move", moved, [0])
        expect_run(box, (status, err), 0, f"Copied '{source}' -> '{dest}/data_03'\n",
                   {"data_02": old_content("data_02"), "data_03": b"the log\n"})
        victim_after = describe(os.path.join(top, "victim"))
        victim_after["w"] = {}  # where the user put a
        expect_equal("the victim", victim_after, victim_before)
    check.__name__ = f"dot_dot_in_the_{which}_after_a_move"
    return check


case(moment(dot_dot_after_a_move("destination")))
case(moment(dot_dot_after_a_move("source")))
case(dot_dot_out_of("roots"))
case(dot_dot_out_of("nobodys"))


@moment
@case
def missing_parent_swapped_while_it_is_made(box):
    """The destination's missing parents are made in a directory an ordinary user
    owns. Right after root makes the first one (strace holds its mkdirat), the user
    puts a link to root's private directory in its place: the run refuses the link,
    and makes nothing in the victim."""
    require_nobody()
    victim, before = victim_directory(box)
    home = box.path("home")
    os.mkdir(home)
    os.chown(home, 65534, 65534)
    box.dest = os.path.join(home, "a", "b", "logs")

    def swap():
        os.rename(os.path.join(home, "a"), os.path.join(home, "moved"))
        os.symlink(victim, nobodys_link := os.path.join(home, "a"))
        nobodys(nobodys_link)
    status, err = held_run(box, [box.source, box.dest, "data", "3"], "mkdirat", swap, at="exit",
                           ready=lambda pid: os.path.isdir(os.path.join(home, "a")))
    expect_equal("status and standard error", (status, err), (255, f"error: could not create dir: {box.dest}\n"))
    expect_equal("victim directory", describe(victim), before)


@case
def source_through_a_link_of_nobodys(box):
    """A link an ordinary user left in a directory of the source's path, leading to a
    private directory of root's: the copy is refused before anything is pruned, and
    no byte of root's file is copied."""
    require_nobody()
    os.mkdir(box.path("private"), 0o700)
    box.write(box.path("private", "secret"), b"root's secret\n", 0o600)
    os.mkdir(box.path("home"))
    os.symlink(box.path("private"), nobodys_link := box.path("home", "d"))
    nobodys(nobodys_link)
    box.copies(1, 2)
    source = os.path.join(nobodys_link, "secret")
    status, err = box.run([source, box.dest, "data", "1"])
    expect_run(box, (status, err), 1, f"Error copying '{source}' -> '{box.dest}/data_03': Permission denied\n",
               {"data_01": old_content("data_01"), "data_02": old_content("data_02")})


@moment
@case
def source_directory_swapped_while_the_run_waits(box):
    """A directory of the source's path, in a directory an ordinary user owns, swapped
    for the user's link to root's private directory while the run waits at its lock:
    the copy is refused, and no byte of root's file is copied."""
    require_nobody()
    os.mkdir(box.path("private"), 0o700)
    box.write(box.path("private", "log"), b"root's secret\n", 0o600)
    home = box.path("home")
    os.mkdir(home)
    os.chown(home, 65534, 65534)
    source = box.write(os.path.join(home, "d", "log"), b"the user's log\n")
    os.mkdir(box.dest)

    def swap():
        os.rename(os.path.join(home, "d"), os.path.join(home, "moved"))
        os.symlink(box.path("private"), os.path.join(home, "d"))
        nobodys(os.path.join(home, "d"))
    status, err = paused_at_the_lock(box, [source, box.dest, "data", "3"], swap)
    expect_run(box, (status, err), 1, f"Error copying '{source}' -> '{box.dest}/data_01': Permission denied\n", {})


@case
def links_of_root_and_of_the_caller_are_followed(box):
    """Root's own links on both paths, as /sdcard on Android or a boot script's, are
    followed."""
    os.mkdir(box.path("real"))
    box.write(box.path("real", "log"), b"through root's link\n")
    os.symlink(box.path("real"), box.path("by_root"))
    os.mkdir(box.path("store"))
    os.symlink(box.path("store"), box.path("dest_link"))
    box.dest = box.path("dest_link", "logs")
    source = box.path("by_root", "log")
    status, err = box.run([source, box.dest, "data", "3"])
    expect_run(box, (status, err), 0, f"Copied '{source}' -> '{box.dest}/data_01'\n",
               {"data_01": b"through root's link\n"})


@case
def links_of_the_caller_are_followed_by_a_set_user_id_run(box):
    """Run as root by an ordinary user (real uid 65534, effective uid 0, as a
    set-user-ID install runs): the caller's own links on the source's path are
    followed, as the caller could follow them itself."""
    require_nobody()
    require_roots_own_run("a set-user-ID run's effective uid is 0")
    if under_valgrind_launcher():
        raise Skip("the valgrind launcher is a bash script, which gives up an effective uid that is not its real one")
    os.mkdir(box.path("real"))
    box.write(box.path("real", "log"), b"through the caller's link\n")
    os.symlink(box.path("real"), callers_link := box.path("l"))
    nobodys(callers_link)
    source = os.path.join(callers_link, "log")
    status, err = box.run([source, box.dest, "data", "3"], preexec_fn=lambda: os.setresuid(65534, 0, 0))
    expect_run(box, (status, err), 0, f"Copied '{source}' -> '{box.dest}/data_01'\n",
               {"data_01": b"through the caller's link\n"})


@case
def link_copy_out_of_descriptors_says_so(box):
    """Root copies an ordinary user's link with too few descriptors left for the
    link copy (a limit of a few open files): the reason is "Too many open files",
    never "Permission denied", which would blame the link's owner."""
    require_nobody()
    if LAUNCHER:
        raise Skip("the emulator and valgrind need descriptors of their own")
    require_unsanitized(box, "descriptors")
    os.mkdir(box.path("home"))
    os.symlink(box.source, link := box.path("home", "link"))
    nobodys(link)
    said = []
    for limit in range(4, 13):
        shutil.rmtree(box.dest, ignore_errors=True)
        status, err = box.run([link, box.dest, "data", "3"],
                              preexec_fn=lambda n=limit: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)))
        said.append((limit, status, err))
    if any("Permission denied" in err for _, _, err in said):
        raise Failure(f"a run blamed the link's owner: {said}")
    if not any(status == 1 and err.endswith(": Too many open files\n") for _, status, err in said):
        raise Failure(f"no limit left the copy itself short of descriptors: {said}")


@case
def copied_link_of_nobodys_stays_theirs(box):
    """An ordinary user's link to root's secret is copied as a link, and the copy
    stays that user's. A second run, from that copy onto storage without links (its
    link copy refused, as on FAT), does not follow it either: no byte of the secret
    is copied."""
    require_nobody()
    os.mkdir(box.path("private"), 0o700)
    secret = box.write(box.path("private", "secret"), b"root's secret\n", 0o600)
    os.mkdir(box.path("home"))
    os.symlink(secret, nobodys_link := box.path("home", "link"))
    nobodys(nobodys_link)
    status, err = box.run([nobodys_link, box.dest, "data", "3"])
    copy = os.path.join(box.dest, "data_01")
    expect_equal("first run", (status, err), (0, f"Copied '{nobodys_link}' -> '{copy}'\n"))
    expect_equal("owner of the copy", (os.lstat(copy).st_uid, os.lstat(copy).st_gid), (65534, 65534))
    fat = box.path("fat")
    status, err = traced_run(box, ["-e", "trace=symlinkat", "-e", "inject=symlinkat:error=EPERM"],
                             [copy, fat, "data", "3"])
    expect_equal("second run", (status, err), (1, f"Error copying '{copy}' -> '{fat}/data_01': Permission denied\n"))
    expect_equal("second destination", describe(fat), {})


@case
def link_creation_refused(box):
    """A link of root's copied where its symlinkat is refused (strace): for permission
    (EACCES, an SELinux policy without lnk_file create) or with the name taken
    (EEXIST), the copy fails with that reason and nothing is made; only a filesystem
    that holds no links (EPERM, as FAT and exFAT refuse one) has the link copied as
    what it leads to. The refusal comes after the pruning, as any failure of the
    copy itself does, so copy 1 goes in every row."""
    os.symlink(box.source, link := box.path("link"))
    rows = [(errno.EACCES, 1, "Permission denied"), (errno.EEXIST, 1, "File exists"), (errno.EPERM, 0, None)]
    for error, status, reason in rows:
        shutil.rmtree(box.dest, ignore_errors=True)
        box.copies(1, 2)
        copy = os.path.join(box.dest, "data_03")
        result = traced_run(box, ["-e", "trace=symlinkat", "-e", f"inject=symlinkat:error={errno.errorcode[error]}"],
                            [link, box.dest, "data", "1"])
        expected = {"data_02": old_content("data_02")}
        if reason:
            expect_run(box, result, status, f"Error copying '{link}' -> '{copy}': {reason}\n", expected)
        else:
            expect_run(box, result, status, "", dict(expected, data_03=box.source_content))


def plant(kind, path):
    """Puts an entry of the ordinary user's at `path`: what that user can put under a
    staging name in a directory it can write."""
    if kind == "file":
        with open(path, "wb") as f:
            f.write(b"the user's\n")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "link_to_a_root_directory":
        os.symlink("/root", path)
    else:
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
        if kind == "directory_with_a_file":
            with open(os.path.join(path, "inside"), "wb") as f:
                f.write(b"the user's\n")
        if kind == "directory_as_a_leftover":  # what a stopped run of root's leaves, but the user's
            os.mkdir(os.path.join(path, "data_03"))
            os.chown(os.path.join(path, "data_03"), 65534, 65534)
    os.lchown(path, 65534, 65534)


@case
def users_entry_under_the_staging_name(box):
    """The user who owns the destination puts an entry under the staging name of the
    number root's run takes (.data_03.staging): a file, a FIFO, a link to a directory
    of root's, a directory holding a file, an empty one, or one that looks like a
    stopped run's leftover. For a root's link to a secret in a 0700 directory and for a
    directory source, the run makes its copy in place, of the source's kind (the link
    as a link: no byte of the secret is copied), prunes as ever, and leaves the
    user's entry as it was."""
    require_nobody()
    os.mkdir(box.path("private"), 0o700)
    secret = box.write(box.path("private", "secret"), b"root's secret\n", 0o600)
    os.symlink(secret, link := box.path("link"))
    os.mkdir(directory := box.path("srcdir"))
    os.chmod(directory, 0o750)
    planted_kinds = ("file", "fifo", "link_to_a_root_directory", "directory_with_a_file", "empty_directory",
                     "directory_as_a_leftover")
    for source, made in ((link, ("link", secret)), (directory, {})):
        for planted in planted_kinds:
            what = f"{os.path.basename(source)} beside the user's {planted}"
            shutil.rmtree(box.dest, ignore_errors=True)
            box.copies(1, 2)
            os.chown(box.dest, 65534, 65534)
            staging = os.path.join(box.dest, ".data_03.staging")
            plant(planted, staging)
            before = (describe(staging), os.lstat(staging).st_uid, oct(mode_of(staging)))
            copy = os.path.join(box.dest, "data_03")
            status, err = box.run([source, box.dest, "data", "1"])
            expect_equal(f"{what}: status and standard error", (status, err), (0, f"Copied '{source}' -> '{copy}'\n"))
            expect_equal(f"{what}: destination", {name: describe(os.path.join(box.dest, name))
                                                 for name in os.listdir(box.dest) if name != ".data_03.staging"},
                         {"data_02": old_content("data_02"), "data_03": made})
            expect_equal(f"{what}: the user's entry", (describe(staging), os.lstat(staging).st_uid,
                                                       oct(mode_of(staging))), before)


@case
def existence_is_not_told_through_a_link(box):
    """An ordinary user's links to a file that exists and to one that does not, in a
    private directory of root's: as the source, as a directory on the source's way,
    and as a copy's name in the destination the user owns. Each pair of runs gives
    the same status, the same message and the same tree, the one name aside: the
    first check and the scan follow no link of the user's."""
    require_nobody()
    os.mkdir(private := box.path("private"), 0o700)
    box.write(os.path.join(private, "present"), b"root's secret\n", 0o600)
    os.mkdir(home := box.path("home"))
    os.chown(home, 65534, 65534)

    def users_link(name, target):
        os.symlink(target, path := os.path.join(home, name))
        nobodys(path)
        return path

    def source_link(which):
        return users_link(f"link_{which}", os.path.join(private, which)), box.path(f"dest_{which}")

    def link_on_the_way(which):
        return os.path.join(users_link(f"dir_{which}", private), which), box.path(f"dest_{which}_by_dir")

    def scanned_link(which):
        dest = box.path(f"dest_{which}_scanned")
        os.mkdir(dest)
        os.chown(dest, 65534, 65534)
        os.symlink(os.path.join(private, which), os.path.join(dest, "data_05"))
        nobodys(os.path.join(dest, "data_05"))
        return box.source, dest

    for probe in (source_link, link_on_the_way, scanned_link):
        seen = []
        for which in ("present", "absent"):
            source, dest = probe(which)
            status, err = box.run([source, dest, "data", "5"])
            tree = describe(dest) if os.path.lexists(dest) else None
            seen.append((status, err, tree))
        normal = [repr(one).replace("present", "X").replace("absent", "X") for one in seen]
        expect_equal(f"{probe.__name__}: the runs beside a present and an absent file", normal[1], normal[0])


def pruned_past_the_users_links(box, target_of_the_second):
    """Root prunes, with maxnum 1, a destination the ordinary user owns whose p_01 to
    p_04 are the user's links into root's private directory, p_02 to
    `target_of_the_second`; returns (status, standard error, what is left)."""
    private = box.path("private")
    dest = box.path("users")
    shutil.rmtree(dest, ignore_errors=True)
    os.mkdir(dest)
    os.chown(dest, 65534, 65534)
    for n in (1, 2, 3, 4):
        target = target_of_the_second if n == 2 else os.path.join(private, f"guess_{n}")
        os.symlink(target, link := os.path.join(dest, f"p_{n:02d}"))
        nobodys(link)
    source = os.path.join(private, "secret.log")
    status, err = box.run([source, dest, "p", "1"])
    return status, err, describe(dest)


@case
def pruning_follows_no_link_of_another_user(box):
    """The user's links with copy names lead to root's source, to an absent name or to
    a directory in root's 0700 directory: each run gives the same status, message and
    tree, and no warning names the user's guess as the source. The user's links are
    pruned as the links they are, never followed."""
    require_nobody()
    os.mkdir(private := box.path("private"), 0o700)
    source = box.write(os.path.join(private, "secret.log"), b"root's secret\n", 0o600)
    os.mkdir(os.path.join(private, "pd"))
    dest = box.path("users")
    expected = (0, f"Copied '{source}' -> '{dest}/p_05'\n",
                {"p_04": ("link", os.path.join(private, "guess_4")), "p_05": b"root's secret\n"})
    for what, target in (("the source", source), ("an absent name", os.path.join(private, "absent")),
                         ("a directory", os.path.join(private, "pd"))):
        expect_equal(f"the user's p_02 leading to {what}", pruned_past_the_users_links(box, target), expected)


@case
def pruning_reads_no_link_of_another_user(box):
    """50 copy names in the user's destination, each the first of 40 chained links of
    the user's with 4 KB targets through root's private directory: pruning them as
    root reads none of them and looks up nothing through them (strace), so the time
    a run takes tells the user nothing of what they lead to."""
    require_nobody()
    os.mkdir(private := box.path("private"), 0o700)
    os.mkdir(os.path.join(private, "pd"))
    os.mkdir(home := box.path("home"))
    os.chown(home, 65534, 65534)
    os.mkdir(box.dest)
    os.chown(box.dest, 65534, 65534)
    detour = "/".join([os.path.join(private, "pd")] + ["..", "pd"] * 1000)[:4000]
    detour = detour[:detour.rindex("/pd")] + "/pd"
    for n in range(1, 41):
        after = os.path.join(home, f"chain_{n + 1}") if n < 40 else os.path.join(private, "pd")
        os.symlink(f"{detour}/../../{os.path.relpath(after, box.root)}", link := os.path.join(home, f"chain_{n}"))
        nobodys(link)
    for n in range(1, 51):
        os.symlink(os.path.join(home, "chain_1"), link := os.path.join(box.dest, f"data_{n:02d}"))
        nobodys(link)
    status, err = traced_run(box, [], [box.source, box.dest, "data", "1"])
    expect_equal("status and standard error", (status, err), (0, f"Copied '{box.source}' -> '{box.dest}/data_51'\n"))
    expect_equal("what is left", sorted(os.listdir(box.dest)), ["data_50", "data_51"])
    through = []
    with open(box.path("strace.log")) as f:
        for line in f:
            names = re.search(r'"(data_\d+|[^"]*chain_\d+)"', line)
            call = re.match(r"(?:\d+\s+)?(\w+)\(", line)
            call = call[1] if call else ""
            if not names or names[1] == "data_51" or call in ("unlinkat", "unlink"):
                continue
            if "readlink" in call or not ("NOFOLLOW" in line or "O_CREAT" in line or "O_TMPFILE" in line):
                through.append(line.strip())
    expect_equal("calls that read or go through the user's links", through, [])


def acl_shutting_out_nobody(path):
    """Gives `path` the access ACL u:nobody:--- (setfacl), or skips the case."""
    need("setfacl")
    done = subprocess.run(["setfacl", "-m", "u:nobody:---", path], capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip(f"this filesystem takes no ACL: {done.stderr.strip()}")


@case
def acl_goes_with_the_copy(box):
    """A 0644 file and a 04755 program of root's (id), each with the access ACL
    u:nobody:---: the copies carry the ACL, so the ordinary user cannot read the
    file's, and the program's copy, under an ACL that names another user, loses
    its set-user-ID bit: run by the user, it never runs as root."""
    require_nobody()
    readable = box.write(box.path("readable"), b"root's, not nobody's\n", 0o644)
    program = box.path("program")
    shutil.copy("/usr/bin/id", program)
    os.chmod(program, 0o4755)
    for source in (readable, program):
        acl_shutting_out_nobody(source)
    for source, bits in ((readable, 0o644), (program, 0o755)):
        name = os.path.basename(source)
        copy = os.path.join(box.dest, f"{name}_01")
        status, err = box.run([source, box.dest, name, "3"])
        expect_equal(f"{name}: status and standard error", (status, err), (0, f"Copied '{source}' -> '{copy}'\n"))
        expect_equal(f"{name}: the copy's bits", oct(mode_of(copy)), oct(bits))
        acl = subprocess.run(["getfacl", "-cp", copy], capture_output=True, text=True).stdout
        expect_equal(f"{name}: the copy names nobody", "user:nobody:---" in acl.splitlines(), True)
    reading = subprocess.run([*NOBODY, "cat", os.path.join(box.dest, "readable_01")], capture_output=True)
    expect_equal("the user reads the file's copy", (reading.returncode, reading.stdout), (1, b""))
    program_copy = os.path.join(box.dest, "program_01")
    expect_equal("the user may run the program's copy", nobody_may("x", program_copy), False)
    running = subprocess.run([*NOBODY, "sh", "-c", 'exec "$1"', "sh", program_copy], capture_output=True)
    expect_equal("the program's copy run by the user, as root", b"euid=0" in running.stdout, False)


def users_directory(box, hands):
    """A destination of the ordinary user's that hands what is made in it access:
    set-group-ID with the user's group, or a default ACL naming the user."""
    dest = box.path(f"users_{hands}")
    shutil.rmtree(dest, ignore_errors=True)
    os.mkdir(dest)
    os.chown(dest, 65534, 65534)
    if hands == "group":
        os.chmod(dest, 0o2775)
    else:
        os.chmod(dest, 0o755)
        need("setfacl")
        done = subprocess.run(["setfacl", "-d", "-m", "u:nobody:rwx", dest], capture_output=True, text=True)
        if done.returncode != 0:
            raise Skip(f"this filesystem takes no ACL: {done.stderr.strip()}")
    return dest


def sources_kept_from_nobody(box):
    """Root's 0640 file, 04750 program of root:adm and 0770 directory, and a 0640
    pipe fed by another process; each with what uid 65534 must not be able to do
    with its copy."""
    readable = box.write(box.path("file"), b"root's, not nobody's\n", 0o640)
    program = box.path("program")
    shutil.copy("/usr/bin/id", program)
    os.chown(program, 0, 4)  # Debian's adm, a group of root's own
    os.chmod(program, 0o4750)
    os.mkdir(directory := box.path("dir"))
    os.chmod(directory, 0o770)
    os.mkfifo(pipe := box.path("pipe"), 0o640)
    os.chmod(pipe, 0o640)
    return {"file": (readable, "r"), "program": (program, "x"), "dir": (directory, "w"), "pipe": (pipe, "r")}


@case
def copy_takes_no_access_from_its_directory(box):
    """Root copies into a directory of the ordinary user's that is set-group-ID with
    the user's group, or whose default ACL names the user; a directory copy also
    in place, beside the user's entry under the staging name. The pipe's copy, named
    from the start, is created 0600 (strace). The copies take the
    source's group and no ACL of the directory's (one made in place, never changed
    after, keeps only its owner's bits), so the user can neither read the file's or
    the pipe's copy, run the program's (nor read it), nor make entries in the
    directory's."""
    require_nobody()
    sources = sources_kept_from_nobody(box)
    for hands in ("group", "acl"):
        for kind, (source, denied) in sources.items():
            for in_place in ((False, True) if kind == "dir" else (False,)):
                what = f"{kind} into a directory that hands its {hands}" + (", made in place" if in_place else "")
                dest = users_directory(box, hands)
                if in_place:
                    plant("file", os.path.join(dest, f".{kind}_01.staging"))
                copy = os.path.join(dest, f"{kind}_01")
                with contextlib.ExitStack() as stack:
                    if kind == "pipe":
                        stack.enter_context(feeding(box, source, b"through the pipe\n"))
                    status, err = traced_run(box, ["-e", "trace=openat"], [source, dest, kind, "3"])
                said = "" if kind == "pipe" else f"Copied '{source}' -> '{copy}'\n"
                expect_equal(f"{what}: status and standard error", (status, err), (0, said))
                if kind == "pipe":  # named from the start: no one may open it before its group is taken back
                    with open(box.path("strace.log")) as f:
                        creates = [re.search(r"O_CREAT.*, (0\d+)\) = \d+$", line) for line in f if '"pipe_01"' in line]
                    expect_equal(f"{what}: the modes it was created with", [found[1] for found in creates if found],
                                 ["0600"])
                if in_place:  # never changed after it is made: only its owner's bits
                    expect_equal(f"{what}: the bits of others", oct(mode_of(copy) & 0o077), oct(0))
                elif hands == "group":
                    expect_equal(f"{what}: the copy's group", os.lstat(copy).st_gid, os.lstat(source).st_gid)
                else:
                    acl = subprocess.run(["getfacl", "-cp", copy], capture_output=True, text=True).stdout
                    expect_equal(f"{what}: the copy's ACL names the user", "nobody" in acl, False)
                expect_equal(f"{what}: the user may {denied}", nobody_may(denied, copy), False)
                if kind == "program":
                    expect_equal(f"{what}: the user may read it", nobody_may("r", copy), False)
                if kind == "dir":
                    made = as_nobody("mkdir", os.path.join(copy, "users"))
                    expect_equal(f"{what}: the user's mkdir in the copy", made != 0, True)


@case
def access_the_directory_hands_that_cannot_be_taken_back(box):
    """Where the group change or the ACL's removal is refused (strace fails fchown or
    fremovexattr with EPERM, as a filesystem may), the copy keeps only its owner's
    bits: a 0640 file's copy is 0600, and the user cannot read it."""
    require_nobody()
    source = box.write(box.path("file"), b"root's, not nobody's\n", 0o640)
    for hands, call in (("group", "fchown"), ("acl", "fremovexattr")):
        dest = users_directory(box, hands)
        copy = os.path.join(dest, "file_01")
        box.dest = dest
        result = traced_run(box, ["-e", f"trace={call}", "-e", f"inject={call}:error=EPERM"],
                            [source, dest, "file", "3"])
        expect_run(box, result, 0, f"Copied '{source}' -> '{copy}'\n", {"file_01": b"root's, not nobody's\n"})
        expect_equal(f"{call} refused: the copy's bits", oct(mode_of(copy)), oct(0o600))
        expect_equal(f"{call} refused: the user may read it", nobody_may("r", copy), False)


@case
def acl_that_cannot_be_read_or_set(box):
    """A source whose ACL cannot be read (fgetxattr fails with EIO, strace) gives a
    copy with only its owner's bits, since what the ACL shuts out is not known; an
    ACL that the destination fails to set with an error of the storage fails the
    copy with it, and nothing is left."""
    source = box.write(box.path("readable"), b"root's\n", 0o644)
    copy = os.path.join(box.dest, "data_01")
    status, err = traced_run(box, ["-e", "trace=fgetxattr", "-e", "inject=fgetxattr:error=EIO"],
                             [source, box.dest, "data", "3"])
    expect_equal("unread ACL: status and standard error", (status, err), (0, f"Copied '{source}' -> '{copy}'\n"))
    expect_equal("unread ACL: the copy's bits", oct(mode_of(copy)), oct(0o600))
    shutil.rmtree(box.dest)
    acl_shutting_out_nobody(source)
    status, err = traced_run(box, ["-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EIO"],
                             [source, box.dest, "data", "3"])
    expect_run(box, (status, err), 1, f"Error copying '{source}' -> '{copy}': Input/output error\n", {})


def with_root_power(*caps):
    """Runs the tool as uid 1000 with `caps` in its effective set (ambient), as an
    Android service runs as `system` with capabilities."""
    listed = ",".join(f"+{cap}" for cap in caps)
    return ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", f"--inh-caps={listed}",
            f"--ambient-caps={listed}"]


@case
def capabilities_count_as_root(box):
    """A run as uid 1000 with CAP_DAC_OVERRIDE is held to every rule a run as root
    is: another user's link as the destination, or on the source's path, is refused
    and nothing of root's is touched; `..` above the start is not taken out of that
    user's directory; with CAP_CHOWN too, its copy of the user's link is handed to
    the user."""
    require_nobody()
    require_roots_own_run("it gives its runs capabilities of its own")
    status, _, _ = run_command(with_root_power("dac_override") + ["true"], box.root)
    if status != 0:
        raise Skip("setpriv cannot give ambient capabilities here")
    power = with_root_power("dac_override")
    victim = box.path("victim")
    os.makedirs(victim)
    for n in (1, 2, 3, 4):
        box.write(os.path.join(victim, f"x_{n:02d}"), b"root's own\n", 0o600)
    before = describe(victim)
    os.mkdir(home := box.path("home"))
    os.chown(home, 65534, 65534)
    os.symlink(victim, dest := os.path.join(home, "dest"))
    nobodys(dest)
    status, err = box.run([box.source, dest, "x", "1"], wrapper=power)
    expect_equal("destination through the user's link", (status, err),
                 (255, f"error: could not list dir: {dest}: Permission denied\n"))
    os.symlink(victim, nobodys_dir := os.path.join(home, "d"))
    nobodys(nobodys_dir)
    source = os.path.join(nobodys_dir, "x_01")
    status, err = box.run([source, box.dest, "x", "1"], wrapper=power)
    expect_equal("source through the user's link", (status, err),
                 (1, f"Error copying '{source}' -> '{box.dest}/x_01': Permission denied\n"))
    expect_equal("root's directory", describe(victim), before)
    os.makedirs(start := os.path.join(home, "a"))
    os.chown(start, 65534, 65534)
    status, err, _ = run_command([*power, *box.command([box.source, "../../victim", "x", "1"])], start, TOOL_ENV)
    expect_equal("`..` above the start", (status, err),
                 (255, "error: could not list dir: ../../victim: Permission denied\n"))
    expect_equal("root's directory", describe(victim), before)
    os.symlink(box.source, link := os.path.join(home, "link"))
    nobodys(link)
    copy = os.path.join(box.dest, "y_01")
    status, err = box.run([link, box.dest, "y", "1"], wrapper=with_root_power("dac_override", "chown"))
    expect_equal("the user's link copied", (status, err), (0, f"Copied '{link}' -> '{copy}'\n"))
    expect_equal("the copy's owner", (os.lstat(copy).st_uid, os.readlink(copy)), (65534, box.source))


@case
def root_without_power_over_files_is_held_to_roots_rules(box):
    """A run as root with only CAP_CHOWN and CAP_FSETID, as the Android service's
    capabilities line leaves it, still owns every file of root's: another user's link
    on the source's path or as the destination is refused, so no file of root's is
    read or written through it."""
    require_nobody()
    require_roots_own_run("it sets its runs' capabilities itself")
    bounded = ["setpriv", "--bounding-set=-all,+chown,+fsetid", "--inh-caps=-all"]
    status, _, _ = run_command(bounded + ["true"], box.root)
    if status != 0:
        raise Skip("setpriv cannot bound the capabilities here")
    victim, before = victim_directory(box)
    os.mkdir(home := box.path("home"))
    os.chown(home, 65534, 65534)
    os.symlink(victim, nobodys_dir := os.path.join(home, "d"))
    nobodys(nobodys_dir)
    source = os.path.join(nobodys_dir, "data_01")
    status, err = box.run([source, box.dest, "x", "1"], wrapper=bounded)
    expect_equal("source through the user's link", (status, err),
                 (1, f"Error copying '{source}' -> '{box.dest}/x_01': Permission denied\n"))
    status, err = box.run([box.source, nobodys_dir, "data", "1"], wrapper=bounded)
    expect_equal("destination through the user's link", (status, err),
                 (255, f"error: could not list dir: {nobodys_dir}: Permission denied\n"))
    expect_equal("root's directory", describe(victim), before)
    expect_equal("the destination", describe(box.dest), {})


def as_nobody(*command):
    """Runs command as the ordinary user; returns its status."""
    return subprocess.run(NOBODY + list(command), stdin=subprocess.DEVNULL, capture_output=True).returncode


def made_by_the_run(box, name):
    """Whether the run's entry `name` exists, in its staging directory or in place."""
    return any(os.path.lexists(os.path.join(box.dest, where, name)) for where in ("", f".{name}.staging"))


def directory_source_into_a_shared_destination(box):
    """A 0777 directory source, and a destination of root's that anyone may write."""
    require_nobody()
    os.remove(box.source)
    os.mkdir(box.source)
    os.chmod(box.source, 0o777)
    os.mkdir(box.dest)
    os.chmod(box.dest, 0o777)


def staging_swapped_after_it_is_made(victim_kind):
    """A directory source copied into a destination an ordinary user can write. Right
    after root makes its private staging directory (strace holds that mkdirat),
    another directory is put under its name: one of root's holding a secret, or an
    empty one of the user's. The run takes neither as its own: "File exists", and
    the directory put there keeps its bits and what it holds. An empty one of
    root's own, 0700, is as private as the one made: it is used and removed, and
    the user gains nothing."""
    def check(box):
        directory_source_into_a_shared_destination(box)
        victim = box.path("victim")
        os.mkdir(victim, 0o700)
        if victim_kind == "roots":
            box.write(os.path.join(victim, "secret"), b"root's secret\n", 0o600)
        elif victim_kind == "nobodys":
            os.chown(victim, 65534, 65534)
        os.chmod(victim, 0o700)
        before = describe(victim)
        made, staging = os.path.join(box.dest, "data_01"), os.path.join(box.dest, ".data_01.staging")

        def swap():
            os.rename(staging, os.path.join(box.dest, "moved"))
            os.rename(victim, staging)
        status, err = held_run(box, [box.source, box.dest, "data", "3"], "mkdirat", swap, at="exit",
                               ready=lambda pid: os.path.isdir(staging))
        # Run as uid 1000 with capabilities, root's directory is another user's.
        if victim_kind == "roots_empty" and not ROOT_POWER:
            expect_equal("status and standard error", (status, err), (0, f"Copied '{box.source}' -> '{made}'\n"))
            expect_equal("what was put there, and the copy", (os.path.lexists(staging), describe(made)), (False, {}))
            return
        expect_equal("status and standard error", (status, err),
                     (1, f"Error copying '{box.source}' -> '{made}': File exists\n"))
        expect_equal("what was put there", (describe(staging), oct(mode_of(staging))), (before, oct(0o700)))
        expect_equal("the new name", os.path.lexists(made), False)
    check.__name__ = f"staging_swapped_for_{victim_kind}_after_it_is_made"
    return check


case(moment(staging_swapped_after_it_is_made("roots")))
case(moment(staging_swapped_after_it_is_made("nobodys")))
case(moment(staging_swapped_after_it_is_made("roots_empty")))


@moment
@case
def staging_swapped_after_it_is_recorded(box):
    """As above, but the swap comes once root's run has looked at the directory it
    made and before it opens it (strace holds that openat): an empty 0700 directory
    of root's own is put in its place. The run opens it and finds another directory
    than the one it made: "File exists", and it stays as it was put there."""
    directory_source_into_a_shared_destination(box)
    victim = box.path("victim")
    os.mkdir(victim, 0o700)
    made, staging = os.path.join(box.dest, "data_01"), os.path.join(box.dest, ".data_01.staging")
    args = [box.source, box.dest, "data", "3"]
    opens = [when for name, when, line in traced_calls(box, args)
             if name == "openat" and '".data_01.staging"' in line]
    expect_equal("the opens of the staging directory", len(opens), 1)
    shutil.rmtree(box.dest)
    os.mkdir(box.dest)
    os.chmod(box.dest, 0o777)

    def swap():
        os.rename(staging, os.path.join(box.dest, "moved"))
        os.rename(victim, staging)
    status, err = held_run(box, args, "openat", swap, when=opens[0], ready=lambda pid: os.path.isdir(staging))
    expect_equal("status and standard error", (status, err),
                 (1, f"Error copying '{box.source}' -> '{made}': File exists\n"))
    expect_equal("what was put there", (describe(staging), oct(mode_of(staging))), ({}, oct(0o700)))
    expect_equal("the new name", os.path.lexists(made), False)


@moment
@case
def roots_directory_put_under_the_new_name(box):
    """Right after root makes the new directory (strace holds the run's first
    mkdirat), the ordinary user who can write the destination puts root's empty
    private directory there (an older directory copy, say) under the new name, over
    whatever stands there: the run changes nothing of root's ("File exists"), and
    root's directory keeps its bits."""
    directory_source_into_a_shared_destination(box)
    victim = os.path.join(box.dest, "victim")
    os.mkdir(victim)
    os.chmod(victim, 0o700)
    made = os.path.join(box.dest, "data_01")
    moved = []
    status, err = held_run(box, [box.source, box.dest, "data", "3"], "mkdirat",
                           lambda: moved.append(as_nobody("mv", "-f", "-T", victim, made)), at="exit",
                           ready=lambda pid: set(os.listdir(box.dest)) != {"victim"})
    expect_equal("the user's move", moved, [0])
    expect_equal("status and standard error", (status, err),
                 (1, f"Error copying '{box.source}' -> '{made}': File exists\n"))
    expect_equal("bits of root's directory", oct(mode_of(made)), oct(0o700))


@moment
@case
def roots_directory_put_under_the_new_name_in_place(box):
    """As above, where the user's entry under the staging name has the directory made
    in place: right after root makes it (strace holds the copy's mkdirat, the second
    after the staging directory's), the user puts root's private directory there. A
    directory made in place is never changed after it is made, so the run reports
    its copy made ("Copied", status 0) and root's directory stays as it was: the
    user, who owns the destination, could make the same swap after the run."""
    directory_source_into_a_shared_destination(box)
    victim = os.path.join(box.dest, "victim")
    os.mkdir(victim)
    box.write(os.path.join(victim, "inside"), b"root's own\n", 0o600)
    os.chmod(victim, 0o700)
    before = describe(victim)
    plant("file", os.path.join(box.dest, ".data_01.staging"))
    made = os.path.join(box.dest, "data_01")
    moved = []
    status, err = held_run(box, [box.source, box.dest, "data", "3"], "mkdirat",
                           lambda: moved.append(as_nobody("mv", "-f", "-T", victim, made)), at="exit", when=2,
                           ready=lambda pid: os.path.isdir(made))
    expect_equal("the user's move", moved, [0])
    expect_equal("status and standard error", (status, err), (0, f"Copied '{box.source}' -> '{made}'\n"))
    expect_equal("root's directory", (describe(made), oct(mode_of(made)), os.lstat(made).st_uid),
                 (before, oct(0o700), 0))


def link_of_nobodys_copied(box):
    """An ordinary user's link as the source, and a destination that user owns."""
    require_nobody()
    os.mkdir(box.path("home"))
    os.symlink(box.source, nobodys_link := box.path("home", "link"))
    nobodys(nobodys_link)
    os.mkdir(box.dest)
    os.chown(box.dest, 65534, 65534)
    return nobodys_link


@moment
@case
def roots_link_put_under_the_new_name_in_place(box):
    """As below, where the user's entry under the staging name has the link made in
    place: right after root makes it (strace holds its symlinkat), the user puts one
    of root's links over it. The run hands nothing of root's over ("File exists"):
    the link it would hand over does not hold the copy's target."""
    source = link_of_nobodys_copied(box)
    roots_link = box.path("home", "roots_link")
    os.symlink("/", roots_link)
    os.chown(box.path("home"), 65534, 65534)
    plant("file", os.path.join(box.dest, ".data_01.staging"))
    made = os.path.join(box.dest, "data_01")
    moved = []
    status, err = held_run(box, [source, box.dest, "data", "3"], "symlinkat",
                           lambda: moved.append(as_nobody("mv", "-f", "-T", roots_link, made)), at="exit",
                           ready=lambda pid: os.path.lexists(made))
    expect_equal("the user's move", moved, [0])
    expect_equal("status and standard error", (status, err),
                 (1, f"Error copying '{source}' -> '{made}': File exists\n"))
    expect_equal("root's link put there", (os.readlink(made), os.lstat(made).st_uid), ("/", 0))


@moment
@case
def roots_link_put_under_the_new_name(box):
    """Root copies an ordinary user's link into a destination that user owns, and
    hands the copy to the user. Right after root makes the link (strace holds its
    symlinkat), the user puts one of root's links under the new name: the run
    hands nothing of root's over ("File exists"). Once the copy is in place
    (strace holds the rename), a swap changes nothing either: the run no longer
    touches what stands there."""
    source = link_of_nobodys_copied(box)
    roots_link = box.path("home", "roots_link")
    os.symlink("/", roots_link)
    os.chown(box.path("home"), 65534, 65534)
    made = os.path.join(box.dest, "data_01")
    moved = []
    status, err = held_run(box, [source, box.dest, "data", "3"], "symlinkat",
                           lambda: moved.append(as_nobody("mv", "-f", "-T", roots_link, made)), at="exit",
                           ready=lambda pid: made_by_the_run(box, "data_01"))
    expect_equal("the user's move", moved, [0])
    expect_equal("status and standard error", (status, err),
                 (1, f"Error copying '{source}' -> '{made}': File exists\n"))
    expect_equal("root's link put there", (os.readlink(made), os.lstat(made).st_uid), ("/", 0))

    os.rename(made, roots_link)
    status, err = held_run(box, [source, box.dest, "data", "3"], "renameat2",
                           lambda: moved.append(as_nobody("mv", "-f", "-T", roots_link, made)), at="exit",
                           ready=lambda pid: os.path.lexists(made))
    expect_equal("the user's second move", moved, [0, 0])
    expect_equal("second run", (status, err), (0, f"Copied '{source}' -> '{made}'\n"))
    expect_equal("root's link put there", (os.readlink(made), os.lstat(made).st_uid), ("/", 0))


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
