#!/usr/bin/env python3
"""The static ARM binaries on emulated ARM machines: the 64-bit one under Debian's arm64
kernel in qemu-system-aarch64, the 32-bit one under Debian's armhf (armmp-lpae) kernel in
qemu-system-arm, each with an f2fs disk (as Android's /data) and an ext4 disk.

    device_suite.py --list     the cases
    device_suite.py CASE...    boots the machine for each; exits 77 when the emulator,
                               the kernel or a tool is missing here, with the reason

The machine boots an initramfs of busybox, the tool and the kernel's virtio, f2fs and
ext4 modules; its /init mounts the disks and runs one shell scenario, whose output comes
back on the serial console between markers. Killing qemu with SIGKILL is a power cut:
the machine's page cache dies, and only what it wrote out to its virtual disks stays.
A power-cut case boots once to make six older copies and one run, cuts the power the
moment the run has reported its status, and boots again to read what the disks kept.

The kit (kernel and busybox of each architecture, unpacked from Debian's packages by
scripts/setup into KIT/arm64 and KIT/armhf) comes from ROTCOPY_DEVICE_KIT.
"""

import gzip
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading

from e2e_harness import BINARY, Failure, Skip, die_with_this_process, expect_equal, run_cases, sh

KIT = os.environ.get("ROTCOPY_DEVICE_KIT", "")
# By the binary's ELF machine: the kit's architecture, the emulator and its processor.
MACHINES = {183: ("arm64", "qemu-system-aarch64", "cortex-a57"), 40: ("armhf", "qemu-system-arm", "cortex-a15")}
# f2fs and ext4 ask the crypto layer for crc32 and crc32c at mount time.
MODULES = ["virtio_pci", "virtio_blk", "f2fs", "ext4", "crc32_generic", "crc32c_generic"]
DISK_SIZE = 256 << 20
BOOT_SECONDS = 240  # a whole boot and scenario under emulation, at most
COPY_SIZE = 200 << 10


def kit_paths(arch):
    """The kernel image and the module tree of the unpacked kernel package."""
    boot = os.path.join(KIT, arch, "kernel", "boot")
    kernels = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-")) if os.path.isdir(boot) else []
    if not kernels:
        raise Skip(f"no {arch} kernel unpacked in {KIT or 'ROTCOPY_DEVICE_KIT'} (scripts/setup unpacks it)")
    version = kernels[-1][len("vmlinuz-"):]
    return os.path.join(boot, kernels[-1]), os.path.join(KIT, arch, "kernel", "lib", "modules", version, "kernel")


def module_order(tree, modules=MODULES):
    """The modules to load, each after the ones it depends on (from their .modinfo)."""
    paths = {}
    for top, _, files in os.walk(tree):
        for name in files:
            if name.endswith(".ko"):
                paths[name[:-3].replace("-", "_")] = os.path.join(top, name)
    order = []

    def visit(name):
        if name in order:
            return
        with open(paths[name], "rb") as f:
            fields = f.read().split(b"\0")
        for field in fields:
            if field.startswith(b"depends="):
                for dependency in filter(None, field[len(b"depends="):].decode().split(",")):
                    visit(dependency.replace("-", "_"))
        order.append(name)

    for module in modules:
        if module not in paths:
            raise Skip(f"the kernel has no module {module}")
        visit(module)
    return [(name, paths[name]) for name in order]


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m.ko || echo "@@ insmod $m failed"; done
n=0
while [ ! -b /dev/vdb ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
while read device dir type options; do
  mkdir -p $dir
  mount -t $type ${options:+-o $options} $device $dir || echo "@@ mount failed"
done < /mounts
echo "@@ begin"
sh /scenario 2>&1
echo "@@ end $?"
while read device dir type options; do umount $dir; done < /mounts
poweroff -f
"""


def cpio(entries):
    """A newc archive of (name, mode, data) entries; directories have data None."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        data = data or b""
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


# The disks /init mounts before the scenario: device, directory, type and options.
DEFAULT_MOUNTS = "/dev/vda /data f2fs\n/dev/vdb /ext ext4\n"


def initramfs(box, arch, modules, scenario, mounts=DEFAULT_MOUNTS, files=()):
    """The machine's root: busybox, the tool, the modules and the scenario, and `files`
    as (name, mode, data) entries, directories with data None."""
    with open(BINARY, "rb") as f:
        tool = f.read()
    with open(os.path.join(KIT, arch, "busybox", "bin", "busybox"), "rb") as f:
        busybox = f.read()
    entries = [(d, stat.S_IFDIR | 0o755, None) for d in ("bin", "proc", "sys", "dev", "modules", "mnt", "tmp")]
    entries += [("init", stat.S_IFREG | 0o755, INIT.encode()), ("bin/busybox", stat.S_IFREG | 0o755, busybox),
                ("rotcopy", stat.S_IFREG | 0o755, tool), ("scenario", stat.S_IFREG | 0o755, scenario.encode()),
                ("mounts", stat.S_IFREG | 0o644, mounts.encode()),
                ("modules/order", stat.S_IFREG | 0o644, "\n".join(name for name, _ in modules).encode())]
    for name, path in modules:
        with open(path, "rb") as f:
            entries.append((f"modules/{name}.ko", stat.S_IFREG | 0o644, f.read()))
    entries += list(files)
    path = box.path("initrd.gz")
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(cpio(entries))
    return path


class Machine:
    """One emulated machine with the case's two disks, or the disks a case gives it."""

    def __init__(self, box, modules=MODULES, make_disks=True):
        machine = elf_machine(BINARY) if BINARY else None
        if machine not in MACHINES:
            raise Skip("needs a static ARM binary (the arm or aarch64 build)")
        self.arch, self.qemu, self.cpu = MACHINES[machine]
        if shutil.which(self.qemu) is None:
            raise Skip(f"{self.qemu} is missing (scripts/setup installs qemu-system-arm)")
        for tool in ("mkfs.f2fs", "mkfs.ext4"):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is missing (scripts/setup installs it)")
        self.box = box
        self.kernel, tree = kit_paths(self.arch)
        self.modules = module_order(tree, modules)
        self.disks = [box.path("f2fs.img"), box.path("ext4.img")] if make_disks else []
        for disk, mkfs in zip(self.disks, (["mkfs.f2fs", "-q", "-f"], ["mkfs.ext4", "-q", "-F"])):
            with open(disk, "wb") as f:
                f.truncate(DISK_SIZE)
            sh(*mkfs, disk)

    def boot(self, scenario, cut_at=None, disks=None, mounts=DEFAULT_MOUNTS, seconds=BOOT_SECONDS, on_line=None,
             files=(), kernel_args=""):
        """Boots, runs the scenario and returns its output lines. With cut_at, the power is
        cut (qemu killed) the moment a line starting with that marker appears. `disks`,
        if given, are the emulator's arguments for the disks in place of the case's two
        (and any more it needs), and `mounts` what /init mounts. on_line(line, stdin) sees
        each line as it comes, and may answer on the guest's console. `files` are more
        entries of the initramfs, and `kernel_args` more of the kernel's command line."""
        initrd = initramfs(self.box, self.arch, self.modules, scenario, mounts, files)
        cmd = [self.qemu, "-M", "virt", "-cpu", self.cpu, "-m", "512", "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", self.kernel, "-initrd", initrd,
               "-append", f"console=ttyAMA0 rdinit=/init quiet loglevel=1 panic=-1 {kernel_args}".strip()]
        if disks is None:
            disks = [arg for disk in self.disks
                     for arg in ("-drive", f"file={disk},if=virtio,format=raw,cache=writeback")]
        cmd += disks
        machine = subprocess.Popen(cmd, stdin=subprocess.PIPE if on_line else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=die_with_this_process)  # no machine outlives a timed-out case
        lines, stopped = [], []

        def stop():  # a scenario that hangs prints nothing more: the deadline cannot wait for a line
            stopped.append(True)
            os.killpg(machine.pid, signal.SIGKILL)
        timer = threading.Timer(seconds, stop)
        timer.start()
        try:
            for raw in machine.stdout:
                line = raw.decode(errors="replace").rstrip("\r\n")
                lines.append(line)
                if on_line:
                    on_line(line, machine.stdin)
                if cut_at and line.startswith(cut_at):
                    os.killpg(machine.pid, signal.SIGKILL)  # the power cut
                    break
                if line.startswith("@@ end"):
                    break
        finally:
            timer.cancel()
            try:
                machine.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(machine.pid, signal.SIGKILL)
                machine.wait()
            machine.stdout.close()
            if machine.stdin:
                machine.stdin.close()
        if stopped:
            raise Failure(f"the machine was stopped after {seconds} s:\n" + "\n".join(lines[-30:]))
        return scenario_output(lines)


def scenario_output(lines):
    """What the scenario printed, between its markers."""
    if "@@ mount failed" in lines:
        raise Failure("the machine could not mount its disks:\n" + "\n".join(lines[-30:]))
    if "@@ begin" not in lines:
        raise Failure("the machine never ran its scenario:\n" + "\n".join(lines[-30:]))
    return lines[lines.index("@@ begin") + 1:]


def elf_machine(path):
    """The ELF machine number of a little-endian binary (40 is ARM, 183 AArch64)."""
    with open(path, "rb") as f:
        header = f.read(20)
    return int.from_bytes(header[18:20], "little") if header[:4] == b"\x7fELF" else None


# Functional cases: one scenario each, its output compared line by line. -----------------

RUN = 'r() { /rotcopy "$@" 2>&1; echo "status $?"; }\n'
OLD = 'for n in "$@"; do echo "old copy $n" > "$DIR/data_$n"; done'

FUNCTIONAL = {
    "worked_example": (
        RUN + 'DIR=/data/logs; mkdir $DIR; old() { ' + OLD + '; }; old 01 02 03 04\n'
        'echo "crash record" > /data/crash.txt\n'
        'r /data/crash.txt /data/logs data 3\nls -1 /data/logs\ncmp /data/crash.txt /data/logs/data_05 && echo same\n',
        ["Copied '/data/crash.txt' -> '/data/logs/data_05'", "status 0",
         "data_02", "data_03", "data_04", "data_05", "same"]),
    "pruning": (
        RUN + 'DIR=/data/logs; mkdir $DIR; old() { ' + OLD + '; }; old 01 02 03 07 09\n'
        'echo new > /data/src\nr /data/src /data/logs data 2\nls -1 /data/logs\n',
        ["Copied '/data/src' -> '/data/logs/data_10'", "status 0", "data_07", "data_09", "data_10"]),
    "pipe_source": (
        RUN + 'mkfifo /data/pipe\n(seq 1 2000 > /data/pipe &)\nr /data/pipe /data/logs data 3\n'
        'seq 1 2000 | cmp - /data/logs/data_01 && echo whole\n',
        ["status 0", "whole"]),
    "proc_file": (
        RUN + 'r /proc/version /data/logs version 3\ncmp /proc/version /data/logs/version_01 && echo whole\n',
        ["Copied '/proc/version' -> '/data/logs/version_01'", "status 0", "whole"]),
    "sources_on_f2fs_and_ext4": (
        RUN + 'head -c 300000 /dev/urandom > /data/on_f2fs; head -c 300000 /dev/urandom > /ext/on_ext4\n'
        'r /data/on_f2fs /ext/logs data 3\nr /ext/on_ext4 /data/logs data 3\n'
        'cmp /data/on_f2fs /ext/logs/data_01 && cmp /ext/on_ext4 /data/logs/data_01 && echo whole\n',
        ["Copied '/data/on_f2fs' -> '/ext/logs/data_01'", "status 0",
         "Copied '/ext/on_ext4' -> '/data/logs/data_01'", "status 0", "whole"]),
    # The copies of every case land on the disks, not in the initramfs: f2fs and ext4 by their magic numbers.
    "mounts": (
        RUN + 'for m in /data /ext; do awk -v m=$m \'$2 == m { print $1, $2, $3 }\' /proc/mounts\n'
        'r /proc/version $m/logs v 3; stat -f -c "%t" $m/logs/v_01; done\n',
        ["/dev/vda /data f2fs", "Copied '/proc/version' -> '/data/logs/v_01'", "status 0", "f2f52010",
         "/dev/vdb /ext ext4", "Copied '/proc/version' -> '/ext/logs/v_01'", "status 0", "ef53"]),
    "bits_on_f2fs": (
        RUN + 'echo x > /data/f; chmod 0640 /data/f; mkdir /data/d; chmod 2775 /data/d\n'
        'umask 077; r /data/f /data/logs f 3; r /data/d /data/logs d 3\n'
        'stat -c "%a %n" /data/logs/f_01 /data/logs/d_01\n',
        ["Copied '/data/f' -> '/data/logs/f_01'", "status 0", "Copied '/data/d' -> '/data/logs/d_01'", "status 0",
         "640 /data/logs/f_01", "2775 /data/logs/d_01"]),
    "directory_and_link_on_f2fs": (
        RUN + 'mkdir /data/d; echo inside > /data/d/inside; ln -s d/inside /data/link\n'
        'r /data/d /data/logs dir 3; r /data/link /data/logs link 3\n'
        'ls -A /data/logs/dir_01 | wc -l; readlink /data/logs/link_01\n',
        ["Copied '/data/d' -> '/data/logs/dir_01'", "status 0", "Copied '/data/link' -> '/data/logs/link_01'",
         "status 0", "0", "d/inside"]),
}


def functional_case(name):
    def case(box):
        scenario, expected = FUNCTIONAL[name]
        expect_equal(name, Machine(box).boot(scenario)[:-1], expected)
    return case


# Power cuts: six older copies, one run, the cut the moment it reports. -------------------

def power_cut(mount):
    def case(box):
        machine = Machine(box)
        older = " ".join(f"{n:02d}" for n in range(1, 7))
        made = machine.boot(
            f'DIR={mount}/logs; mkdir $DIR\n'
            f'for n in {older}; do head -c {COPY_SIZE} /dev/urandom > $DIR/data_$n; done\n'
            f'head -c {COPY_SIZE} /dev/urandom > /tmp/crash.txt\n'
            'sync\n'
            'cd $DIR; md5sum data_* /tmp/crash.txt | sed "s/^/before /"; cd /\n'
            f'/rotcopy /tmp/crash.txt $DIR data 5 2>&1\n'
            'echo "@@ status $?"\n'
            'sleep 600\n', cut_at="@@ status")
        expect_equal("the run before the cut", [l for l in made if not l.startswith("before ")],
               [f"Copied '/tmp/crash.txt' -> '{mount}/logs/data_07'", "@@ status 0"])
        sums = dict(reversed(line.split()[1:3]) for line in made if line.startswith("before "))
        kept = machine.boot(f'cd {mount}/logs && md5sum data_*\n')
        found = dict(reversed(line.split()[:2]) for line in kept[:-1] if len(line.split()) == 2)
        expected = {name: digest for name, digest in sums.items() if name.startswith("data_") and name != "data_01"}
        expected["data_07"] = sums["/tmp/crash.txt"]
        expect_equal(f"copies on {mount} after the power cut (md5 by name)", found, expected)
    return case


CASES = {name: functional_case(name) for name in FUNCTIONAL}
CASES["power_cut_on_f2fs"] = power_cut("/data")
CASES["power_cut_on_ext4"] = power_cut("/ext")

if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES))
