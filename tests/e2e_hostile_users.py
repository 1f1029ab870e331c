#!/usr/bin/env python3
"""End-to-end cases: a destination or a source that another user can change while the run is under way.

    e2e_hostile_users.py --list     the names of the cases
    e2e_hostile_users.py CASE...    runs them; exits 77 when one is skipped, with the reason
"""

import os
import sys

from e2e_harness import (case, describe, expect_equal, expect_run, fault_env, old_content, paused_at_the_lock,
                         require_fault_library, require_nobody, run_cases)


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


case(destination_swapped_at_the_lock("directory"))
case(destination_swapped_at_the_lock("parent"))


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


def source_replaced_before_its_lookup(how, by):
    """After the checks, the source is replaced by a link to a private file of root's
    or by another file: by the fault library's swap right before the lookup (shared
    builds) or while the run waits for its lock (any build). The run takes the source
    only while its path leads to the file checked: nothing is copied, so no copy holds
    a byte the source did not hold when the run began."""
    def check(box):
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
        expect_run(box, (status, err), 1,
                   f"Error copying '{box.source}' -> '{box.dest}/data_01': No such file or directory\n",
                   {})
    check.__name__ = f"source_replaced_by_a_{by}_{how}"
    return check


case(source_replaced_before_its_lookup("at_the_lookup", "link"))
case(source_replaced_before_its_lookup("at_the_lock", "link"))
case(source_replaced_before_its_lookup("at_the_lock", "file"))


@case
def source_vanishes_after_the_checks(box):
    box.copies(1)
    status, err = paused_at_the_lock(box, [box.source, box.dest, "data", "3"], lambda: os.remove(box.source))
    expect_run(box, (status, err), 1,
               f"Error copying '{box.source}' -> '{box.dest}/data_02': No such file or directory\n",
               {"data_01": old_content("data_01")})


@case
def source_swapped_for_a_link(box):
    """A pipe replaced by a link to a private file between the fallback's checks and
    its open of the source: the fallback refuses to follow it."""
    require_fault_library()
    fifo, secret = box.path("pipe"), box.write(box.path("secret"), b"private\n", 0o600)
    os.mkfifo(fifo)
    os.symlink(secret, box.path("swap"))
    env = fault_env(ROTCOPY_SWAP_AFTER="data_01", ROTCOPY_SWAP_FROM=box.path("swap"), ROTCOPY_SWAP_TO=fifo)
    status, err = box.run([fifo, box.dest, "data", "3"], env=env)
    expect_run(box, (status, err), 1,
               f"Error copying '{fifo}' -> '{box.dest}/data_01': Too many levels of symbolic links\n",
               {})


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
