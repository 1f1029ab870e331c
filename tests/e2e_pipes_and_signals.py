#!/usr/bin/env python3
"""End-to-end cases: pipe sources, stop signals, kills at every call, limits and closed
streams.

    e2e_pipes_and_signals.py --list     the names of the cases
    e2e_pipes_and_signals.py CASE...    runs them; exits 77 when one is skipped, with the reason
"""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys

from e2e_harness import (TOOL_ENV, TRACED_ENV, Failure, HeldRun, Skip, case, describe, end_tool, expect_equal, expect_run,
                         feed_slowly, moment, old_content, pending_signals, process_tree, require_nobody,
                         require_signals_reach_the_tool, require_strace, require_unsanitized, run_cases, run_command,
                         started_copy, traced_calls, wait_ended, wait_for)


@moment
@case
def killed_run(box):
    """A run killed part-way through a slow pipe: older copies stay whole, and the next
    run counts the partial copy as a copy and numbers past it."""
    box.copies(1, 2)
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    tool = box.start([fifo, box.dest, "data", "2"])
    try:
        with open(fifo, "wb", buffering=0) as feeder:
            feeder.write(b"first part\n" * 20)
            if not started_copy(box, "data_03"):
                raise Failure("the run never started writing its copy")
            os.kill(tool.pid, signal.SIGKILL)
            wait_ended(tool)
    finally:
        end_tool(tool)
    left = describe(box.dest)
    expect_equal("older copies", {n: left[n] for n in ("data_01", "data_02")},
                 {n: old_content(n) for n in ("data_01", "data_02")})
    if not (b"first part\n" * 20).startswith(left["data_03"]):
        raise Failure(f"the partial copy holds bytes never written: {left['data_03']!r}")
    status, err = box.run([box.source, box.dest, "data", "2"])
    expect_equal("next run's status", status, 0)
    expect_equal("next run's standard error", err, f"Copied '{box.source}' -> '{box.dest}/data_04'\n")
    expect_equal("after the next run", sorted(describe(box.dest)), ["data_02", "data_03", "data_04"])


@moment
@case
def stopped_by_repeated_signals(box):
    """A burst of SIGTERMs while a pipe is copied, to the tool alone and, as timeout(1)
    sends them, to the tool and then its whole group: each run ends by SIGTERM and
    leaves no partial copy. A second signal that came between the first one's delivery
    and its handler's mask found the default action and killed the run with its copy
    left; a burst of 50 lands in that moment every time (20 of 20 runs before the mend)."""
    require_signals_reach_the_tool()
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    for attempt in range(6):
        group = attempt % 2 == 1
        tool = box.start([fifo, box.dest, "data", "5"], preexec_fn=os.setpgrp if group else None)
        try:
            with feed_slowly(box, fifo, tool=tool):
                if not started_copy(box, "data_01"):
                    raise Failure("the run never started writing its copy")
                with contextlib.suppress(ProcessLookupError):
                    for _ in range(25):
                        os.kill(tool.pid, signal.SIGTERM)
                        os.kill(-tool.pid if group else tool.pid, signal.SIGTERM)
                wait_ended(tool)
        finally:
            end_tool(tool)
        expect_equal(f"status of run {attempt}", tool.returncode, -signal.SIGTERM)
        expect_equal(f"destination after run {attempt}", describe(box.dest), {})


@moment
@case
def stopped_by_different_signals(box):
    """SIGTERM, then SIGHUP, SIGINT and SIGQUIT once the handler has removed the copy
    (strace holds it in its unlinkat until they are sent): the run ends by SIGTERM, the
    first one delivered, whatever came after, and leaves no partial copy."""
    require_signals_reach_the_tool()
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    # The handler's is the run's first unlinkat: nothing is pruned.
    with HeldRun(box, [fifo, box.dest, "data", "5"], "unlinkat", at="exit") as run:
        with feed_slowly(box, fifo):
            if not started_copy(box, "data_01"):
                raise Failure("the run never started writing its copy")
            os.kill(run.tool.pid, signal.SIGTERM)
            tracee = run.wait_held(lambda pid: not os.path.exists(os.path.join(box.dest, "data_01")))
            # Sent to the thread, as raise() sends the first one again: the kernel takes
            # the lowest pending number of that queue first.
            libc = ctypes.CDLL(None, use_errno=True)
            for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
                libc.tgkill(tracee, tracee, signum)
            run.release()
            wait_ended(run.tool)
    expect_equal("status", run.tool.returncode, -signal.SIGTERM)
    expect_equal("destination", describe(box.dest), {})


@moment
@case
def stopped_while_the_copy_is_staged(box):
    """SIGTERM while a link copy is made in its staging directory (strace holds its
    symlinkat): the handler removes the link and the staging directory, and the run
    ends by SIGTERM."""
    require_signals_reach_the_tool()
    os.symlink(box.source, link := box.path("link"))
    with HeldRun(box, [link, box.dest, "data", "5"], "symlinkat", at="exit") as run:
        run.wait_held(lambda pid: os.path.lexists(os.path.join(box.dest, ".data_01.staging", "data_01")))
        os.kill(run.tool.pid, signal.SIGTERM)
        run.release()
        wait_ended(run.tool)
    expect_equal("status", run.tool.returncode, -signal.SIGTERM)
    expect_equal("destination", describe(box.dest), {})


# The emulator's and the runtime's own calls, which are no step of the copy.
NOT_A_STEP = {"mmap", "munmap", "mprotect", "brk", "madvise", "futex", "mremap", "membarrier"}


def staging_span(calls, staging):
    """The calls from the one that makes the staging directory `staging` to the one
    after its removal, where each kill point lies: a kill on a call's entry."""
    made = [i for i, (name, _, line) in enumerate(calls) if name == "mkdirat" and f'"{staging}"' in line]
    removed = [i for i, (name, _, line) in enumerate(calls)
               if name == "unlinkat" and f'"{staging}"' in line and "AT_REMOVEDIR" in line]
    if not made or not removed:
        raise Failure(f"the run never made and removed {staging}")
    return [call for call in calls[made[0] + 1:removed[-1] + 2] if call[0] not in NOT_A_STEP]


def killed_at_every_call(kind):
    """A directory, a link of root's or an ordinary user's link, copied by root with
    SIGKILL at the entry of each call from the staging directory's mkdirat to the one
    after its removal (strace's inject=...:signal=SIGKILL, which the call never
    passes). After each kill two more runs follow: they make their copies, a link as
    a link, and leave no staging directory. A directory is never counted, so the
    number it was given is taken again: "File exists", by design, once one stands
    there."""
    def check(box):
        require_strace()
        require_signals_reach_the_tool()
        if kind == "directory":
            source = box.path("srcdir")
            os.mkdir(source)
            os.chmod(source, 0o750)
        else:
            source = box.path("link")
            os.symlink(box.source, source)
            if kind == "users_link":
                require_nobody()
                os.lchown(source, 65534, 65534)
        args = [source, box.dest, "c", "5"]
        span = staging_span(traced_calls(box, args), ".c_01.staging")
        shutil.rmtree(box.dest)
        for name, when, line in span:
            shutil.rmtree(box.dest, ignore_errors=True)
            point = f"killed on entering {name} #{when} ({line})"
            status, err, _ = run_command(["strace", "-D", "-qq", "-o", "/dev/null", "-e", f"trace={name}",
                                          "-e", f"inject={name}:signal=SIGKILL:when={when}", *box.command(args)],
                                         box.root, TRACED_ENV)
            if status != -signal.SIGKILL:
                raise Failure(f"{point}: the run was not killed there (status {status}): {err}")
            expect_next_runs(box, kind, source, point)
    check.__name__ = f"killed_at_every_call_of_a_{kind}_copy"
    return check


def expect_next_runs(box, kind, source, point):
    """Two runs after a kill: each makes its copy of the right kind, or, for a
    directory whose number is taken, says "File exists"; no staging directory stays."""
    for run in (1, 2):
        before = describe(box.dest) or {}
        if kind == "directory":
            number = 1
        else:
            number = 1 + sum(1 for name in before if name.startswith("c_"))
        name = f"c_{number:02d}"
        copy = os.path.join(box.dest, name)
        status, err = box.run([source, box.dest, "c", "5"])
        if kind == "directory" and name in before:
            expect_equal(f"{point}: run {run}", (status, err),
                         (1, f"Error copying '{source}' -> '{copy}': File exists\n"))
        else:
            expect_equal(f"{point}: run {run}", (status, err), (0, f"Copied '{source}' -> '{copy}'\n"))
        expect_equal(f"{point}: run {run}'s copy", describe(copy), {} if kind == "directory" else ("link", box.source))
        left = sorted(name for name in os.listdir(box.dest) if name.startswith("."))
        expect_equal(f"{point}: staging directories after run {run}", left, [])


for kind in ("directory", "roots_link", "users_link"):
    case(moment(killed_at_every_call(kind)))


@moment
@case
def stopped_where_the_signal_cannot_be_raised_again(box):
    """SIGTERM during a pipe copy, where the handler's raise() is refused: kill, tkill
    and tgkill fail with EPERM (strace), as under a policy without the signal
    permission. The run still ends, with 128 + SIGTERM, and leaves nothing."""
    require_strace()
    require_signals_reach_the_tool()
    fifo = box.path("pipe")
    os.mkfifo(fifo)
    refused = "kill,tkill,tgkill"
    tool = subprocess.Popen(["strace", "-D", "-qq", "-o", "/dev/null", "-e", f"trace={refused}",
                             "-e", f"inject={refused}:error=EPERM", *box.command([fifo, box.dest, "data", "5"])],
                            cwd=box.root, env=TRACED_ENV, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        with feed_slowly(box, fifo, tool=tool):
            if not started_copy(box, "data_01"):
                raise Failure("the run never started writing its copy")
            os.kill(tool.pid, signal.SIGTERM)
            wait_ended(tool)
    finally:
        end_tool(tool)
    expect_equal("status", tool.returncode, 128 + signal.SIGTERM)
    expect_equal("destination", describe(box.dest), {})


def ignored_signal_stays_ignored(how):
    """A signal the caller ignores (SIGHUP under nohup; SIGINT and SIGQUIT for a
    background job of sh) changes nothing: the pipe copy finishes whole."""
    def check(box):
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
            pid = lambda: process_tree(tool.pid)[-1]
        try:
            with feed_slowly(box, fifo, tool=tool) as feeder:
                if not started_copy(box, "data_01"):
                    raise Failure("the run never started writing its copy")
                for signum in signals:
                    os.kill(pid(), signum)
                # A handler would have run by the time the signals are no longer pending.
                if not wait_for(lambda: not pending_signals(pid()) & {int(s) for s in signals}):
                    raise Failure("the signals were never taken")
                feeder.write(b"rest\n")
            err = tool.communicate(timeout=60)[1].decode()
        finally:
            end_tool(tool)
        expect_run(box, (tool.returncode, err), 0, "", {"data_01": b"first part\n" * 20 + b"rest\n"})
    check.__name__ = f"ignored_signals_of_{how}"
    return check


case(moment(ignored_signal_stays_ignored("nohup")))
case(moment(ignored_signal_stays_ignored("background_job")))


@case
def closed_standard_error(box):
    """A caller that stopped reading standard error does not turn a made copy into a
    death by SIGPIPE."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(box.command([box.source, box.dest, "data", "3"]), cwd=box.root, env=TOOL_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end, timeout=90)
    finally:
        os.close(write_end)
    expect_equal("status", done.returncode, 0)
    expect_equal("destination", describe(box.dest), {"data_01": box.source_content})


@case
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


@case
def directory_copy_under_every_descriptor_limit(box):
    """A directory copied with the limit on open descriptors at each value from 3 to
    16 (prlimit): some limits let no step run, one refuses the reopen of the new
    directory ("Too many open files"), the rest let the copy be made. Whatever the
    limit, a run that failed its copy leaves no entry behind, so the next run is not
    stopped by "File exists"."""
    require_signals_reach_the_tool()  # valgrind itself needs more descriptors
    require_unsanitized(box, "descriptors")
    if shutil.which("prlimit") is None:
        raise Skip("prlimit is missing (util-linux)")
    os.mkdir(box.path("srcdir"))
    refused = False
    for limit in range(3, 17):
        shutil.rmtree(box.dest, ignore_errors=True)
        status, err, _ = run_command(["prlimit", f"--nofile={limit}", *box.command([box.path("srcdir"), box.dest,
                                                                                    "c", "3"])], box.root, TOOL_ENV)
        left = describe(box.dest) if os.path.isdir(box.dest) else None
        if status == 1:
            refused = True
            expect_equal(f"under a limit of {limit}: standard error", err,
                         f"Error copying '{box.path('srcdir')}' -> '{box.dest}/c_01': Too many open files\n")
            expect_equal(f"under a limit of {limit}: left", left, {})
        elif status == 0:
            expect_equal(f"under a limit of {limit}: left", left, {"c_01": {}})
    if not refused:
        raise Failure("no limit refused the reopen of the new directory")


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
