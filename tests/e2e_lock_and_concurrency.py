#!/usr/bin/env python3
"""End-to-end cases: the directory's lock and runs started together.

    e2e_lock_and_concurrency.py --list     the names of the cases
    e2e_lock_and_concurrency.py CASE...    runs them; exits 77 when one is skipped, with the reason
"""

import os
import signal
import sys
import time

from e2e_harness import (LOCK_BOUND, Failure, case, describe, end_tool, expect_equal, expect_run, fault_env, feed_slowly,
                         hold_lock, moment, old_content, require_fault_library, run_cases, strace_of, timer_arms,
                         waiting_for_lock,
                         wait_for)


@case
def concurrent_runs(box):
    """Runs started together take their turns: distinct numbers, all succeed."""
    runs, maxnum = 24, 5
    procs = []
    numbers = []
    try:
        procs = [box.start([box.source, box.dest, "data", str(maxnum)]) for _ in range(runs)]
        for proc in procs:
            err = proc.communicate(timeout=100)[1].decode()
            expect_equal("status of each run", proc.returncode, 0)
            prefix = f"Copied '{box.source}' -> '{box.dest}/data_"
            if not err.startswith(prefix) or err.count("\n") != 1:
                raise Failure(f"unexpected standard error: {err!r}")
            numbers.append(int(err[len(prefix):].rstrip("'\n")))
    finally:
        for proc in procs:
            end_tool(proc)
    expect_equal("numbers used", sorted(numbers), list(range(1, runs + 1)))
    left = describe(box.dest)
    if len(left) > maxnum + 1:
        raise Failure(f"{len(left)} copies remain: {sorted(left)}")
    expect_equal("remaining copies", left,
                 {f"data_{n:02d}": box.source_content for n in range(runs - len(left) + 1, runs + 1)})


LATE = 6  # seconds by which strace delays the arming of the timer


def expect_timer_counts_down(box, bound):
    """Each arming of the run's timer (strace.log) is for what is left of one wait
    of `bound` seconds in all: never longer, and never longer than the one
    before. A wait restarted or armed for its whole bound again would show a
    longer one. Load only makes what is left shorter, so no load breaks this; a
    run whose whole bound went by before it could arm its timer arms none."""
    arms = timer_arms(box)
    if arms and (arms[0] > bound or any(later > earlier for earlier, later in zip(arms, arms[1:]))):
        with open(box.path("strace.log")) as f:
            raise Failure(f"the run's timer was armed for {arms} s, against a bound of {bound} s in all; "
                          f"its trace:\n{f.read()[-2000:]}")
    return arms


def copy_past_a_held_lock(box, env=None, wrapper=(), preexec_fn=None):
    """One run while another process holds the lock past the bound: it warns and
    copies. Returns how long it took."""
    box.copies(1)
    holder = hold_lock(box.dest)
    try:
        start = time.monotonic()
        status, err = box.run([box.source, box.dest, "data", "3"], env=env, timeout=60, wrapper=wrapper,
                              preexec_fn=preexec_fn)
        waited = time.monotonic() - start
    finally:
        os.close(holder)
    expect_run(box, (status, err), 0,
               f"warning: unable to lock '{box.dest}' : held by another process for {LOCK_BOUND} s\n"
               f"Copied '{box.source}' -> '{box.dest}/data_02'\n",
               {"data_01": old_content("data_01"), "data_02": box.source_content})
    return waited


def lock_held_past_the_bound(timer):
    """Another process holding the lock longer than the bound: the run warns and
    copies. Without a timer (setitimer failing) it still waits the bound at most,
    trying every few milliseconds; with its timer armed late (strace holds setitimer)
    it arms it again for what is left, and waits no longer."""
    def check(box):
        env, traced = None, timer != "none"
        options = ["-e", f"inject=setitimer:delay_enter={LATE * 1000000}:when=1"] if timer == "late" else []
        if timer == "none":
            require_fault_library()
            env = fault_env(ROTCOPY_FAIL_SETITIMER="1")
        waited = copy_past_a_held_lock(box, env=env,
                                       wrapper=[*strace_of(box, "setitimer"), *options] if traced else ())
        if waited < LOCK_BOUND - 1:
            raise Failure(f"the run waited only {waited:.1f} s for the lock")
        if traced:
            arms = expect_timer_counts_down(box, LOCK_BOUND)
            # Held LATE seconds before its first arming took effect, it is armed again for the rest.
            if timer == "late" and not any(arm <= LOCK_BOUND - LATE for arm in arms[1:]):
                with open(box.path("strace.log")) as f:
                    raise Failure(f"the timer armed late was never armed again for what was left: {arms} s; "
                                  f"its trace:\n{f.read()[-2000:]}")
    check.__name__ = {"armed": "lock_held_past_the_bound", "none": "lock_bounded_without_a_timer",
                      "late": "lock_bounded_with_its_timer_armed_late"}[timer]
    return check


for timer in ("armed", "none", "late"):
    case(moment(lock_held_past_the_bound(timer)))


def lock_held_with_the_alarm(how):
    """Another process holds the lock past the bound while the caller blocks SIGALRM
    (the run lets it through while it waits), or while a SIGALRM the timer sent
    reaches the run only after its action was put back (the fault library holds it
    until then): the run still warns after the bound and copies, and no SIGALRM
    ends it."""
    def check(box):
        env, preexec = None, None
        if how == "blocked_by_the_caller":
            preexec = lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        else:
            require_fault_library()
            env = fault_env(ROTCOPY_LATE_ALARM="1")
        copy_past_a_held_lock(box, env=env, preexec_fn=preexec)
    check.__name__ = f"lock_bounded_with_the_alarm_{how}"
    return check


for how in ("blocked_by_the_caller", "delivered_late"):
    case(moment(lock_held_with_the_alarm(how)))


@moment
@case
def pipe_copy_holds_up_no_run(box):
    """A run copying a pipe lets go of the lock once its file exists: a second run
    numbers past that file and finishes while the first still reads."""
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    first = box.start([fifo, box.dest, "data", "5"])
    try:
        if not wait_for(lambda: os.path.exists(os.path.join(box.dest, "data_01"))):
            raise Failure("the pipe's copy never appeared")
        with feed_slowly(box, fifo, tool=first) as feeder:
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


@moment
@case
def path_swapped_while_waiting(box):
    """The directory is moved away while the run waits for its lock and a link to
    another locked directory put in its place: the run works in the directory it
    opened, and its bound is the bound in all, not restarted by the swap."""
    os.mkdir(box.dest)
    holders = [hold_lock(box.dest)]
    tool = box.start([box.source, box.dest, "data", "3"], wrapper=strace_of(box, "setitimer"))
    try:
        if not wait_for(lambda: waiting_for_lock(box.dest)):
            raise Failure("the run never waited for the lock")
        moved, other = box.path("moved"), box.path("other")
        os.rename(box.dest, moved)
        os.mkdir(other)
        holders.append(hold_lock(other))
        os.symlink("other", box.dest)
        err = tool.communicate(timeout=60)[1].decode()
    finally:
        for fd in holders:
            os.close(fd)
        end_tool(tool)
    expect_equal("status and standard error", (tool.returncode, err),
                 (0, f"warning: unable to lock '{box.dest}' : held by another process for {LOCK_BOUND} s\n"
                     f"Copied '{box.source}' -> '{box.dest}/data_01'\n"))
    expect_equal("directory worked in", describe(moved), {"data_01": box.source_content})
    expect_equal("directory the path names now", describe(other), {})
    expect_timer_counts_down(box, LOCK_BOUND)


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
