"""Runs the built rotcopy in a fresh directory per case and describes what it left.

The binary comes from ROTCOPY; ROTCOPY_LAUNCHER is a command that runs it (qemu-arm
for the ARM build, a valgrind wrapper, or empty to run it directly), so the same cases
serve every build. ROTCOPY_FAULT_LIBRARY, where set, is a preload library that fails
chosen C library calls.
"""

import contextlib
import ctypes
import errno
import fcntl
import functools
import hashlib
import os
import re
import shlex
import signal
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
BINARY = os.environ.get("ROTCOPY", "")
LAUNCHER = shlex.split(os.environ.get("ROTCOPY_LAUNCHER", "").replace(";", " "))
FAULT_LIBRARY = os.environ.get("ROTCOPY_FAULT_LIBRARY", "")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Capabilities (a comma-separated list) that make the runs of root's runs of uid
# 1000 with root's power, as Android's services run as `system`: they must give
# what root's give.
ROOT_POWER = os.environ.get("ROTCOPY_ROOT_POWER", "")
POWER = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
         f"--inh-caps={','.join('+' + cap for cap in ROOT_POWER.split(','))}",
         f"--ambient-caps={','.join('+' + cap for cap in ROOT_POWER.split(','))}"] if ROOT_POWER else []
HUNG = "hung"
# On a machine that enforces SELinux, the label that makes the copied binary enter the
# tool's domain when it is run.
PROGRAM_LABEL = os.environ.get("ROTCOPY_PROGRAM_LABEL", "")
SYSCALL_DEFINES = os.environ.get("ROTCOPY_SYSCALL_DEFINES", "")
# Where each case's name is written as it starts: the kernel log, on a machine whose
# log is searched for what the runs caused.
CASE_MARKS = os.environ.get("ROTCOPY_CASE_MARKS", "")
TOOL_ENV = dict(os.environ, LC_ALL="C")  # messages in the C locale
TRACED_ENV = dict(TOOL_ENV, ASAN_OPTIONS="detect_leaks=0")  # the leak check cannot run under ptrace


# How long a run waits for the lock: the build's value, which CTest passes on (0 while
# a script only lists its cases).
LOCK_BOUND = int(os.environ.get("ROTCOPY_LOCK_WAIT_SECONDS", "0"))


class Skip(Exception):
    """A case that cannot run on this machine; its text says why."""


class Failure(Exception):
    pass


def run_command(cmd, cwd, env=None, timeout=90, preexec_fn=None, stdin=subprocess.DEVNULL):
    """Runs cmd and returns (status, stderr text, stdout text); (HUNG, ...) if it never ends."""
    try:
        done = subprocess.run(cmd, cwd=cwd, env=env, stdin=stdin,
                              capture_output=True, timeout=timeout, preexec_fn=preexec_fn)
    except subprocess.TimeoutExpired as e:
        return HUNG, (e.stderr or b"").decode(errors="replace"), ""
    return done.returncode, done.stderr.decode(errors="replace"), done.stdout.decode(errors="replace")


def require_root(what):
    if os.geteuid() != 0:
        raise Skip(f"needs root to {what}")


def require_roots_own_run(why):
    """Skips a case whose run must be root's itself (`why` says why) where root's
    runs are made with capabilities instead (ROTCOPY_ROOT_POWER)."""
    if ROOT_POWER:
        raise Skip(f"its run must be root's: {why}")


def nobody_may(test, path):
    """Whether uid 65534 passes `test -<test> path` (r, w, x): asked of the shell
    that user runs, since setpriv checks the exec permission of the program it
    starts while it still holds root's capabilities."""
    return subprocess.run(NOBODY + ["sh", "-c", f'test -{test} "$1"', "sh", path],
                          stdin=subprocess.DEVNULL, capture_output=True).returncode == 0


def require_nobody():
    require_root("drop to an ordinary user for the run")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv is missing, so the run cannot drop to an ordinary user")


def require_mounts():
    require_root("mount a small filesystem")
    status, _, _ = run_command(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", "/mnt"], "/")
    if status != 0:
        raise Skip("this machine does not allow a tmpfs mount inside unshare -m")


def require_unsanitized(box, why):
    """Skips a case the sanitizers' runtime cannot take part in (`why` says what it needs)."""
    with open(box.prog, "rb") as f:
        if b"__asan_init" in f.read():
            raise Skip(f"the sanitizer's runtime needs {why} itself")


def require_fault_library():
    if not FAULT_LIBRARY:
        raise Skip("the binary is static or cross-built and cannot take a preload library")


CLONE_NEWNS = 0x00020000


def private_mount_namespace():
    """Moves this process, and so every tool it starts, into a mount namespace of its
    own: nothing mounted here is seen outside or outlives the process."""
    if os.geteuid() != 0:
        raise Skip("needs root to mount filesystems")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise Skip(f"cannot make a private mount namespace: {os.strerror(ctypes.get_errno())}")
    sh("mount", "--make-rprivate", "/")


def sh(*cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise Skip(f"{' '.join(cmd)} failed: {(done.stderr or done.stdout).strip()}")
    return done.stdout.strip()


def need(*programs):
    for program in programs:
        if shutil.which(program) is None:
            raise Skip(f"{program} is not installed (scripts/setup installs it)")


class Sandbox:
    """A fresh directory holding the source, the destination and whatever a case sets up."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="rotcopy-e2e-")
        os.chmod(self.root, 0o755)  # the ordinary user of some cases must reach it
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        self.prog = os.path.join(self.bin, "rotcopy")
        shutil.copy(BINARY, self.prog)
        os.chmod(self.prog, 0o755)
        if PROGRAM_LABEL:
            os.setxattr(self.prog, "security.selinux", PROGRAM_LABEL.encode())
        self.source = self.path("source")
        self.source_content = b"the source\x00\xff\n" * 50
        self.write(self.source, self.source_content)
        self.dest = self.path("dest")
        self.dest_real = self.dest
        self.outside = None
        self.held = []  # files a case keeps open until it ends

    def close(self):
        for f in self.held:
            f.close()
        subprocess.run(["chmod", "-R", "u+rwx", self.root], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, path, content, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def copies(self, *names, prefix="data"):
        """Writes older copies into the destination; numbers become prefix_NN."""
        for name in names:
            if isinstance(name, int):
                name = f"{prefix}_{name:02d}"
            self.write(os.path.join(self.dest, name), old_content(name))

    def command(self, args, powerful=True):
        """The tool's command line; with ROTCOPY_ROOT_POWER set, a run that is root's
        is made as uid 1000 with those capabilities instead."""
        return (POWER if powerful else []) + LAUNCHER + [self.prog] + args

    def start(self, args, preexec_fn=None, env=None, stdin=subprocess.DEVNULL, wrapper=()):
        """Starts the tool, under `wrapper` if given, without waiting for it; its
        standard error is a pipe."""
        run_env = dict(TOOL_ENV, **(env or {}))
        if wrapper:
            # The leak check cannot run under ptrace.
            run_env["ASAN_OPTIONS"] = "detect_leaks=0:" + run_env.get("ASAN_OPTIONS", "")
        return subprocess.Popen([*wrapper, *self.command(args)], cwd=self.root, env=run_env,
                                preexec_fn=preexec_fn, stdin=stdin, stderr=subprocess.PIPE)

    def run(self, args, as_nobody=False, small_fs=None, env=None, timeout=90, preexec_fn=None, wrapper=(),
            stdin=subprocess.DEVNULL):
        """Runs the tool, under `wrapper` if given (strace, say); returns (status, stderr).
        small_fs mounts a tmpfs of that size on the destination for the run, holding
        what the destination held."""
        cmd = [*wrapper, *self.command(args, powerful=not as_nobody)]
        if as_nobody:
            cmd = NOBODY + cmd
        run_env = dict(TOOL_ENV, **(env or {}))
        if wrapper:
            # The leak check cannot run under ptrace.
            run_env["ASAN_OPTIONS"] = "detect_leaks=0:" + run_env.get("ASAN_OPTIONS", "")
        if small_fs:
            return self._run_on_small_fs(cmd, small_fs, run_env, timeout)
        status, err, out = run_command(cmd, self.root, run_env, timeout, preexec_fn, stdin)
        if out:
            raise Failure(f"the tool wrote to standard output: {out!r}")
        return status, err

    def _run_on_small_fs(self, cmd, size, env, timeout):
        # Where SELinux is enforced, ROTCOPY_TMPFS_CONTEXT gives the small filesystem the
        # label of the directory it covers.
        hold = tempfile.mkdtemp(prefix="rotcopy-hold-")
        script = r'''
            set -e
            hold=$1 size=$2 dest=$3; shift 3
            cp -a "$dest/." "$hold/"
            mount -t tmpfs -o size="$size"${ROTCOPY_TMPFS_CONTEXT:+,context=$ROTCOPY_TMPFS_CONTEXT} tmpfs "$dest"
            cp -a "$hold/." "$dest/"
            find "$hold" -mindepth 1 -delete
            set +e
            "$@"; status=$?
            cp -a "$dest/." "$hold/"
            exit $status
        '''
        try:
            status, err, out = run_command(
                ["unshare", "-m", "sh", "-c", script, "sh", hold, size, self.dest] + cmd,
                self.root, env, timeout)
            if out:
                raise Failure(f"the tool wrote to standard output: {out!r}")
            shutil.rmtree(self.dest)
            shutil.copytree(hold, self.dest, symlinks=True)
            return status, err
        finally:
            shutil.rmtree(hold, ignore_errors=True)


def old_content(name):
    return f"old copy {name}\n".encode()


def describe(path):
    """What stands at path, without following a final link: None when nothing does."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return {name: describe(os.path.join(path, name)) for name in sorted(os.listdir(path))}
    if stat.S_ISFIFO(st.st_mode):
        return "fifo"
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return f.read()
    return "other"


def snapshot_outside(box):
    """Everything under the sandbox but the destination, to show nothing else was written."""
    excluded = {os.path.normpath(box.dest), os.path.normpath(box.dest_real)}
    ancestors = set()
    for dest in excluded:
        parent = os.path.dirname(dest)
        while parent.startswith(box.root + os.sep):
            ancestors.add(parent)
            parent = os.path.dirname(parent)
    seen = {}
    for top, dirs, files in os.walk(box.root):
        dirs[:] = [d for d in dirs if os.path.join(top, d) not in excluded]
        for name in dirs + files:
            path = os.path.join(top, name)
            if path in ancestors or path in excluded:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                seen[path] = "dir"
            else:
                found = describe(path)
                seen[path] = hashlib.sha256(found).hexdigest() if isinstance(found, bytes) else found
    return seen


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def hold_lock(path):
    """Takes the tool's lock on the directory path; closing the descriptor lets go."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def waiting_for_lock(path):
    """Whether some process waits for the lock on the directory path (/proc/locks
    lists waiters with '->' before their lock)."""
    st = os.stat(path)
    # The device as well as the inode: another filesystem's file may have the same number.
    file = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields and fields[-3] == file:
                return True
    return False


@contextlib.contextmanager
def feeding(box, fifo, data):
    """Feeds data into the named pipe fifo from another process while the block runs."""
    feed = box.write(box.path("feed"), data)
    feeder = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', feed, fifo])
    try:
        yield
    finally:
        feeder.kill()
        feeder.wait()


# Checks ----------------------------------------------------------------------------------

def expect_equal(what, actual, expected):
    if actual == expected:
        return
    if isinstance(actual, dict) and isinstance(expected, dict):
        lines = [f"  {name}: expected {short(expected.get(name))}, found {short(actual.get(name))}"
                 for name in sorted(set(actual) | set(expected)) if actual.get(name) != expected.get(name)]
        raise Failure(f"{what}:\n" + "\n".join(lines))
    if isinstance(actual, list) and isinstance(expected, list):
        at = next((i for i, (a, e) in enumerate(zip(actual, expected)) if a != e), min(len(actual), len(expected)))
        raise Failure(f"{what}, from item {at} on:\n  expected {short(expected[at:at + 6])}\n"
                      f"  actual   {short(actual[at:at + 6])}")
    raise Failure(f"{what}:\n  expected {short(expected)}\n  actual   {short(actual)}")


def short(value):
    text = repr(value)
    return text if len(text) <= 200 else text[:200] + f"... ({len(value)} long)"


def expect_run(box, result, status, stderr, destination):
    """Checks a run's status, its whole standard error and what the destination holds.
    A wrong status shows the standard error whole: it says why (a launcher's report)."""
    if result[0] != status:
        raise Failure(f"status:\n  expected {status}\n  actual   {result[0]}\nstandard error:\n{result[1]}")
    expect_equal("standard error", result[1], stderr)
    expect_equal("destination", describe(box.dest), destination)


# Runs that are paused, fed, signalled or preloaded ---------------------------------------

# A sanitized binary takes a preload library only when told that its runtime need not come first.
PRELOAD_WITH_ASAN = {"ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")}


def fault_env(**settings):
    """The environment that preloads the fault library with the given settings."""
    return {"LD_PRELOAD": FAULT_LIBRARY, **settings, **PRELOAD_WITH_ASAN}


def wait_for(condition, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def feed_slowly(box, fifo, first=b"first part\n" * 20, tool=None):
    """Opens fifo for writing once the tool reads it and writes `first`; the caller
    closes the returned file to end the input. A run that ends, or never opens the
    pipe, fails the case instead of leaving it blocked in the open."""
    opened = []

    def reader_came():
        try:
            opened.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
            return tool is not None and tool.poll() is not None
    if not wait_for(reader_came) or not opened:
        raise Failure("the run never opened the pipe to read it")
    os.set_blocking(opened[0], True)
    feeder = open(opened[0], "wb", buffering=0)
    feeder.write(first)
    return feeder


def started_copy(box, name):
    path = os.path.join(box.dest, name)
    return wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0)


def unnamed_copy_size(pid, directory):
    """The size of the unnamed file (O_TMPFILE) that process pid is writing in
    directory, or None while it has none open."""
    prefix = os.path.realpath(directory) + "/#"
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(prefix):
                    return os.stat(f"/proc/{pid}/fd/{fd}").st_size
    return None


def paused_at_the_lock(box, args, meanwhile=lambda: None, preexec_fn=None):
    """Runs the tool while holding its lock, does `meanwhile` once the run waits, and
    lets go; returns (status, standard error)."""
    return run_during(box, args, [PausedAtTheLock(lambda _: meanwhile())], preexec_fn=preexec_fn)


class During:
    """Something that happens while a run goes on. `around(box)` is a context the
    run is started in; `meanwhile(box, tool, settled)` acts once the run is under
    way in the background, and calls settled() once nothing outside the
    destination changes any more."""
    in_background = False

    def around(self, box):
        return contextlib.nullcontext()

    def meanwhile(self, box, tool, settled):
        pass


class PipeFed(During):
    """The named pipe `name` fed with `data` by another process."""

    def __init__(self, name, data):
        self.name, self.data = name, data

    def around(self, box):
        return feeding(box, box.path(self.name), self.data)


class StandardInput(During):
    """The run's standard input: a pipe that another process fills with `data`, or
    the file `name` in the case's directory. The pipe's writer must end with status 0,
    not killed by SIGPIPE: the run read all it wrote."""

    def __init__(self, data=None, name=None):
        self.data, self.name, self.stdin = data, name, subprocess.DEVNULL

    @contextlib.contextmanager
    def around(self, box):
        if self.name is not None:
            with open(box.path(self.name), "rb") as self.stdin:
                yield
            return
        feed = box.write(box.path("standard-input"), self.data)
        writer = subprocess.Popen(["cat", feed], stdout=subprocess.PIPE)
        self.stdin = writer.stdout
        try:
            yield
        finally:
            writer.stdout.close()
            status = wait_ended(writer)
        if status != 0:
            raise Failure(f"the writer of standard input ended with status {status}")


class PausedAtTheLock(During):
    """The run held at the directory's lock while `change(box)` happens, then let go."""
    in_background = True

    def __init__(self, change=lambda box: None):
        self.change = change
        self.holder = None

    @contextlib.contextmanager
    def around(self, box):
        self.holder = hold_lock(box.dest)
        try:
            yield
        finally:
            if self.holder is not None:
                os.close(self.holder)
                self.holder = None

    def meanwhile(self, box, tool, settled):
        if not wait_for(lambda: waiting_for_lock(box.dest)):
            raise Failure("the run never waited for the lock")
        self.change(box)
        settled()
        os.close(self.holder)
        self.holder = None


class SignalSent(During):
    """The named pipe `pipe` fed slowly; once the run has begun writing `copy`,
    `signum` is sent to it."""
    in_background = True

    def __init__(self, signum, pipe, copy):
        self.signum, self.pipe, self.copy = signum, pipe, copy

    def meanwhile(self, box, tool, settled):
        with feed_slowly(box, box.path(self.pipe), tool=tool):
            if not started_copy(box, self.copy):
                raise Failure("the run never started writing its copy")
            tool.send_signal(self.signum)
            wait_ended(tool)


def run_during(box, args, during, env=None, preexec_fn=None, as_nobody=False, small_fs=None, settled=lambda: None):
    """Runs the tool while each of `during` happens; returns (status, standard error)."""
    with contextlib.ExitStack() as stack:
        for happening in during:
            stack.enter_context(happening.around(box))
        settled()
        stdin = next((h.stdin for h in during if isinstance(h, StandardInput)), subprocess.DEVNULL)
        if not any(happening.in_background for happening in during):
            return box.run(args, as_nobody=as_nobody, small_fs=small_fs, env=env, preexec_fn=preexec_fn, stdin=stdin)
        if as_nobody or small_fs:
            raise Failure("a run in the background is root's, on the case's own filesystem")
        tool = box.start(args, preexec_fn=preexec_fn, env=env, stdin=stdin)
        try:
            for happening in during:
                happening.meanwhile(box, tool, settled)
            err = tool.communicate(timeout=60)[1].decode()
        finally:
            end_tool(tool)
        return tool.returncode, without_emulator_report(err)


def wait_ended(tool, seconds=60):
    """Waits for a tool that should end; one that does not is ended by its PID, and
    the case fails."""
    try:
        return tool.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        tool.kill()
        tool.wait()
        raise Failure(f"the run was still going {seconds} s later; it was ended by its PID") from None


def end_tool(tool):
    """Ends a tool that a case expected to finish or die, by its PID, if it did not."""
    if tool.poll() is None:
        tool.kill()
    tool.wait()
    if tool.stderr:
        tool.stderr.close()


def require_strace():
    if shutil.which("strace") is None:
        raise Skip("strace is missing (scripts/setup installs it)")


def traced_run(box, options, args, env=None):
    """Runs the tool under strace with `options` (a call failed on purpose, say),
    the trace going to strace.log in the sandbox; returns (status, standard error)."""
    require_strace()
    return box.run(args, env=env, wrapper=["strace", "-f", "-qq", "-o", box.path("strace.log"), *options])


def strace_of(box, calls):
    """strace's command line tracing `calls`, its trace going to strace.log in the sandbox."""
    require_strace()
    return ["strace", "-f", "-qq", "-o", box.path("strace.log"), "-e", f"trace={calls}"]


def timer_arms(box):
    """The times, in seconds, for which a traced run armed its real-time timer,
    in order, disarms left out (strace.log). The new value is the call's first
    it_value: an emulator asks for the old one too, which follows it."""
    arms = []
    with open(box.path("strace.log")) as f:
        for line in f:
            found = re.search(r"setitimer\(ITIMER_REAL, \{it_interval=\{[^}]*\}, it_value=\{tv_sec=(\d+), tv_usec=(\d+)\}",
                              line)
            if found and (int(found[1]) or int(found[2])):
                arms.append(int(found[1]) + int(found[2]) / 1e6)
    return arms


def traced_calls(box, args):
    """The calls a run makes, in order, each with how many of its name came before
    it: strace counts a call's injections by name, in the traced thread."""
    require_strace()
    if under_valgrind_launcher():
        raise Skip("the valgrind launcher is a script: its own calls would be counted with the tool's")
    trace = box.path("calls.log")
    status, err, _ = run_command(["strace", "-qq", "-o", trace, *box.command(args)], box.root, TRACED_ENV)
    if status != 0:
        raise Failure(f"the traced run failed ({status}): {err}")
    calls, seen = [], {}
    with open(trace) as f:
        for line in f:
            name = line.split("(", 1)[0]
            if not name.isidentifier():
                continue  # a signal or an exit, not a call
            seen[name] = seen.get(name, 0) + 1
            calls.append((name, seen[name], line.strip()))
    return calls


def compiler_syscall_defines(compiler="cc"):
    """The system call numbers of a compiler's C library, as <sys/syscall.h> defines them."""
    if shutil.which(compiler) is None:
        raise Skip(f"{compiler} is missing, so the system calls' numbers cannot be read")
    return subprocess.run([compiler, "-x", "c", "-E", "-dM", "-"], input="#include <sys/syscall.h>\n",
                          capture_output=True, text=True, check=True).stdout


@functools.lru_cache(maxsize=None)
def syscall_defines():
    """The C library's system call numbers: the host's (the emulator and valgrind make
    the host's calls), or those ROTCOPY_SYSCALL_DEFINES holds for another machine."""
    if SYSCALL_DEFINES:
        with open(SYSCALL_DEFINES) as f:
            return f.read()
    return compiler_syscall_defines()


def syscall_number(name):
    """The number of a system call, as /proc/PID/syscall shows it."""
    defines, value = syscall_defines(), f"__NR_{name}"
    while not value.isdigit():  # arm64 names some through another (__NR3264_ftruncate)
        found = re.search(rf"^#define {value} (\w+)$", defines, re.M)
        if not found:
            raise Skip(f"no number for the system call {name} on this machine")
        value = found.group(1)
    return int(value)


def process_tree(pid):
    """pid and every process below it."""
    tree, pending = [], [pid]
    while pending:
        pid = pending.pop()
        tree.append(pid)
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                pending.extend(int(child) for child in f.read().split())
    return tree


def read_proc(pid, name):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/{name}") as f:
            return f.read()
    return ""


def pending_signals(pid):
    """The signal numbers pending for the process pid, or for its main thread."""
    masks = [int(line.split()[1], 16) for line in read_proc(pid, "status").splitlines()
             if line.startswith(("SigPnd:", "ShdPnd:"))]
    bits = 0
    for mask in masks:
        bits |= mask
    return {n for n in range(1, 65) if bits >> (n - 1) & 1}


# Longer than any case's time limit: a held call stays held until the case lets it
# go or kills the run, so no case can miss its moment.
HOLD = "900s"


def die_with_this_process():
    """For preexec_fn: the child is killed when the case's process ends, even by
    SIGKILL at its time limit, so that no held run outlives its case."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class HeldRun:
    """The tool, run under `strace -D` (so that it is this process's own child and
    its status is its own), held on the entry or the exit (`at`) of the `when`-th
    call of `syscall` (or of any call of a comma-separated list). The hold lasts
    until release() or kill(), so a case waits for its moment for as long as it
    takes: wait_held() returns once the run is there. strace stops the run briefly
    at the entry and the exit of every call it traces, so a case tells the held
    stop from those by what the held call has done or not yet done (`ready`)."""

    def __init__(self, box, args, syscall, at="enter", when=1, env=None):
        require_strace()
        self.box, self.numbers = box, {str(syscall_number(name)) for name in syscall.split(",")}
        options = ["-I1", "-D", "-f", "-qq", "-o", box.path("strace.log"), "-e", f"trace={syscall}",
                   "-e", f"inject={syscall}:delay_{at}={HOLD}:when={when}"]
        # The leak check cannot run under ptrace.
        env = dict(TOOL_ENV, ASAN_OPTIONS="detect_leaks=0", **(env or {}))
        self.tool = subprocess.Popen(["strace", *options, *box.command(args)], cwd=box.root, env=env,
                                     stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=die_with_this_process)

    def held_pid(self):
        """The process stopped in the held call now (the tool, or the emulator or
        valgrind running it), or None."""
        for pid in process_tree(self.tool.pid):
            state = read_proc(pid, "stat").rpartition(")")[2].split()[:1]
            call = read_proc(pid, "syscall").split()[:1]
            if state == ["t"] and call and call[0] in self.numbers:
                return pid
        return None

    def wait_held(self, ready=lambda pid: True, seconds=90):
        """Waits until the run is held in its call and `ready(pid)` holds, within
        the case's time limit; returns the held process."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid = self.held_pid()
            if pid is not None and ready(pid):
                return pid
            if self.tool.poll() is not None:
                raise Failure(f"the run ended (status {self.tool.returncode}) without reaching the moment "
                              "the case waits for")
            time.sleep(0.01)
        raise Failure(f"the run never reached the moment the case waits for in {seconds} s")

    def release(self):
        """Lets the run go on: strace detaches and the call completes."""
        tracers = {line.split()[1] for pid in process_tree(self.tool.pid)
                   for line in read_proc(pid, "status").splitlines() if line.startswith("TracerPid:")} - {"0"}
        for tracer in tracers:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(tracer), signal.SIGTERM)

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.tool.pid, signal.SIGKILL)

    def finish(self):
        """Waits for the run to end; returns (status, standard error)."""
        err = self.tool.communicate(timeout=90)[1].decode()
        return self.tool.returncode, without_emulator_report(err)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()
        end_tool(self.tool)


def held_call_names(pid, argument, text):
    """Whether the call process pid is stopped in names `text` in its argument
    `argument` (0 first), a path: read from /proc/PID/syscall and the process's
    memory, so that a case tells its call from others of the same name that
    strace stops briefly on the way."""
    fields = read_proc(pid, "syscall").split()
    if len(fields) < 2 + argument or not fields[0].isdigit():
        return False
    wanted = text.encode() + b"\0"
    with contextlib.suppress(OSError, ValueError):
        with open(f"/proc/{pid}/mem", "rb") as mem:
            mem.seek(int(fields[1 + argument], 16))
            return mem.read(len(wanted)) == wanted
    return False


def held_run(box, args, syscall, meanwhile, at="enter", when=1, ready=lambda pid: True):
    """Runs the tool held in `syscall` (see HeldRun), does `meanwhile` once it is
    held there and `ready(pid)` holds, lets it go, and returns (status, standard
    error)."""
    with HeldRun(box, args, syscall, at, when) as run:
        run.wait_held(ready)
        meanwhile()
        run.release()
        return run.finish()


def under_valgrind_launcher():
    """Whether the tool runs under tests/valgrind-launcher, a bash script around it."""
    return bool(LAUNCHER) and os.path.basename(LAUNCHER[0]) == "valgrind-launcher"


def require_signals_reach_the_tool():
    if under_valgrind_launcher():
        raise Skip("the valgrind launcher is a script: a signal sent to it never reaches the tool")


def require_descriptors_as_given():
    if under_valgrind_launcher():
        raise Skip("the valgrind launcher is a script: its own files take the numbers of descriptors closed for the tool")


def without_emulator_report(err):
    """qemu-user reports a core-dumping signal that ends its program on standard error
    itself; that line is the emulator's, not the tool's."""
    return "".join(line for line in err.splitlines(keepends=True)
                   if not line.startswith("qemu: uncaught target signal"))


# Cases -----------------------------------------------------------------------------------

CASES = {}


def case(function):
    """Registers a case under its function's name, where it is defined."""
    CASES[function.__name__] = function
    return function


# The cases that wait for a moment of a run (a held call, a held lock, a signal in a
# window): CTest labels them "moments", so that they can be run on a busy machine.
MOMENTS = set()


def moment(function):
    """Marks a case as one that waits for a moment of the run."""
    MOMENTS.add(function.__name__)
    return function


def run_cases(argv, cases=CASES, prepare=None):
    """The command line of a case script: --list prints the case names, --list-moments
    those that wait for a moment; otherwise runs
    the named cases, each in a fresh sandbox, after prepare() (which may skip them all).
    Exits 1 when one failed, 77 when one was skipped, with the reason."""
    if argv[1:] == ["--list"]:
        print("\n".join(cases))
        return 0
    if argv[1:] == ["--list-moments"]:
        print("\n".join(name for name in cases if name in MOMENTS))
        return 0
    if not BINARY:
        print("ROTCOPY must name the binary under test", file=sys.stderr)
        return 2
    try:
        if prepare:
            prepare()
    except Skip as reason:
        print(f"skipped: {' '.join(argv[1:])}: {reason}")
        return SKIPPED
    failed = skipped = 0
    for name in argv[1:]:
        if CASE_MARKS:
            with open(CASE_MARKS, "w") as marks:
                marks.write(f"rotcopy case {name}\n")
        box = Sandbox()
        try:
            cases[name](box)
            print(f"ok: {name}")
        except Skip as reason:
            skipped += 1
            print(f"skipped: {name}: {reason}")
        except Failure as failure:
            failed += 1
            print(f"FAILED: {name}:\n{failure}")
        finally:
            box.close()
    if failed:
        return 1
    return SKIPPED if skipped else 0
