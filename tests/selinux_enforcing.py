#!/usr/bin/env python3
"""The shipped SELinux policy (android/sepolicy), proven on the emulated arm64 machine
under an enforcing kernel.

    selinux_enforcing.py --list     the cases
    selinux_enforcing.py CASE...    runs them; exits 77 where the emulator, the kit or
                                    the policy compiler is missing

The policy is built from the harness's machine (tests/selinux: an unconfined init, the
filesystem labels, the console and /proc), the shipped .te and file_contexts as they
are, the classes, permissions and initial SIDs of Debian's reference policy (unpacked
by scripts/setup into KIT/selinux), and the permission-set macros the .te is written
with (tests/selinux/macros.m4). No rule hides a denial.

Debian's kernel lists AppArmor first, so the machine boots with security=selinux and
enforcing=1; the printk rate limit and the audit backlog are lifted so that every
denial reaches the kernel log. The policy goes in with one write (tests/
selinux_guest.cpp, which also labels the disks: the initramfs has no labels). The tool
runs from /system_ext/bin/rotcopy, labeled as the shipped file_contexts says, and enters
its domain as init starts it. A case passes only when SELinux enforces the loaded
policy, the tool ran in its domain (it copies its own /proc/self/attr/current), its
copies are right, and the kernel log holds no denial and no sign of a lost one.

The cases: every kind of source copied and older copies pruned, on f2fs and on ext4;
and the end-to-end table and scenario scripts, run on the machine by Debian's arm64
Python in a data directory, so that their error paths meet the policy too.

ROTCOPY_SELINUX_TE names another .te to build in place of the shipped one (to watch
the case fail without a rule); ROTCOPY_SELINUX_CASES, the table's cases to run, by
name, in place of all.
"""

import os
import re
import shutil
import stat
import subprocess
import sys

import end_to_end
from device_suite import BOOT_SECONDS, Machine
from e2e_harness import (BINARY, CASES as CASES_OF_THE_TABLE, LOCK_BOUND, Failure, Skip, compiler_syscall_defines,
                         expect_equal, run_cases, sh)

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPPED = os.path.join(HERE, "..", "android", "sepolicy")
HARNESS = os.path.join(HERE, "selinux")
KIT = os.environ.get("ROTCOPY_DEVICE_KIT", "")
GUEST = os.environ.get("ROTCOPY_SELINUX_GUEST", "")
# Sets and reads f2fs's compression flag, and counts compressed blocks.
STORAGE_GUEST = os.environ.get("ROTCOPY_STORAGE_GUEST", "")
KERNEL_ARGS = "security=selinux selinux=1 enforcing=1 audit_backlog_limit=8192"
POLICY_CAPABILITIES = ["network_peer_controls", "open_perms", "extended_socket_class", "always_check_network",
                       "cgroup_seclabel", "nnp_nosuid_transition", "genfs_seclabel_symlinks"]
# The kernel's own processes are init's; a descriptor a domain may not inherit is
# replaced by the null device.
INITIAL_CONTEXTS = {"kernel": "u:r:init:s0", "init": "u:r:init:s0", "devnull": "u:object_r:null_device:s0"}
# One level, as on Android's s0 contexts; the grammar wants one MLS constraint, which
# one level always meets.
MLS = "sensitivity s0;\ndominance { s0 }\ncategory c0;\nlevel s0:c0;\nmlsconstrain file read (l1 eq l2);\n"
# A denial (or any other AVC message), and what the kernel prints when an audit
# message is dropped or a printk was rate limited.
LOST = re.compile(r"avc:|callbacks suppressed|audit_lost|backlog limit|rate limit|audit: kauditd hold queue")


def read(path):
    with open(path) as f:
        return f.read()


def policy(box, breach=""):
    """The binary policy: harness base, reference classes, macros, the shipped .te,
    the device's scripts, and `breach`, rules a case adds to see them refused."""
    flask = os.path.join(KIT, "selinux", "flask")
    if not os.path.isdir(flask):
        raise Skip(f"no reference policy classes in {flask} (scripts/setup unpacks selinux-policy-src)")
    for tool in ("checkpolicy", "m4"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is missing (scripts/setup installs it)")
    classes = read(os.path.join(flask, "security_classes"))
    sids = read(os.path.join(flask, "initial_sids"))
    sid_contexts = "\n".join(
        f"sid {sid} " + INITIAL_CONTEXTS.get(sid, "u:object_r:unlabeled:s0") for sid in re.findall(r"^sid (\S+)", sids, re.M))
    all_classes = "{ " + " ".join(re.findall(r"^class (\S+)", classes, re.M)) + " }"
    te = os.environ.get("ROTCOPY_SELINUX_TE") or os.path.join(SHIPPED, "rotcopy.te")
    parts = [classes, sids, read(os.path.join(flask, "access_vectors")),
             MLS,
             "".join(f"policycap {cap};\n" for cap in POLICY_CAPABILITIES),
             read(os.path.join(HARNESS, "macros.m4")),
             read(os.path.join(HARNESS, "base.te")).replace("ALL_CLASSES", all_classes),
             read(te),
             read(os.path.join(HARNESS, "scripts.te")),
             breach,
             read(os.path.join(HARNESS, "neverallow.te")),
             read(os.path.join(HARNESS, "base_contexts")).replace("INITIAL_SID_CONTEXTS", sid_contexts)]
    expanded = subprocess.run(["m4"], input="\n".join(parts), capture_output=True, text=True)
    if expanded.returncode != 0:
        raise Failure("m4 failed:\n" + expanded.stderr)
    if re.search(r"^\s*dontaudit\b", expanded.stdout, re.M):
        raise Failure("the policy has a dontaudit rule, which would hide a denial")
    with open(box.path("policy.conf"), "w") as f:
        f.write(expanded.stdout)
    built = subprocess.run(["checkpolicy", "-M", "-c", "33", "-o", box.path("policy"), box.path("policy.conf")],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise Refused("checkpolicy failed:\n" + built.stdout + built.stderr)
    check_types(expanded.stdout)
    with open(box.path("policy"), "rb") as f:
        return f.read()


class Refused(Failure):
    """The policy compiler refused the policy: a neverallow rule, say."""


def check_types(conf):
    """Android's build checks of the tool's types (sepolicy_tests.py), on the expanded
    policy: every type the tool's domain is entered by is a system file's
    (system_file_type), and every data type it may create entries in is the core's
    (core_data_file_type)."""
    attributes = {name: set(rest.replace(",", " ").split())
                  for name, rest in re.findall(r"^type (\w+)\s*,?([^;]*);", conf, re.M)}
    for name, rest in re.findall(r"^typeattribute (\w+)\s+([^;]*);", conf, re.M):
        attributes.setdefault(name, set()).update(rest.replace(",", " ").split())
    wrong = []
    for rule in re.findall(r"^allow\s+rotcopy\s+([^;]*);", conf, re.M):
        targets, _, rest = rule.partition(":")
        tokens = re.findall(r"[{}]|[^\s{}]+", rest)
        # The classes are the first word or group; the permissions, nested as the
        # macros leave them, the rest.
        depth, at = 0, 0
        while True:
            depth += {"{": 1, "}": -1}.get(tokens[at], 0)
            at += 1
            if depth == 0:
                break
        perms = {token for token in tokens[at:] if token not in "{}"}
        for target in targets.replace("{", " ").replace("}", " ").split():
            has = attributes.get(target, set())
            if "entrypoint" in perms and "system_file_type" not in has:
                wrong.append(f"the tool's domain is entered by {target}, which is not a system_file_type")
            if perms & {"create", "add_name", "write"} and "data_file_type" in has \
                    and "core_data_file_type" not in has:
                wrong.append(f"the tool writes {target}, a data type that is not a core_data_file_type")
    if wrong:
        raise Refused("the tool's types break Android's build checks:\n" + "\n".join(wrong))


def machine_files(box, compiled):
    """The policy, the labels, the helper and the tool where the .rc starts it."""
    if not GUEST or not os.path.exists(GUEST):
        raise Skip("the SELinux helper of the aarch64 build is missing (ROTCOPY_SELINUX_GUEST)")
    with open(GUEST, "rb") as f:
        guest = f.read()
    with open(BINARY, "rb") as f:
        tool = f.read()
    if not STORAGE_GUEST or not os.path.exists(STORAGE_GUEST):
        raise Skip("the storage helper of the aarch64 build is missing (ROTCOPY_STORAGE_GUEST)")
    with open(STORAGE_GUEST, "rb") as f:
        storage_guest = f.read()
    contexts = read(os.path.join(HARNESS, "file_contexts")) + read(os.path.join(SHIPPED, "file_contexts"))
    directory = stat.S_IFDIR | 0o755
    return [("system_ext", directory, None), ("system_ext/bin", directory, None),
            ("storage_guest", stat.S_IFREG | 0o755, storage_guest),
            ("system_ext/bin/rotcopy", stat.S_IFREG | 0o755, tool),
            ("selinux_guest", stat.S_IFREG | 0o755, guest),
            ("policy", stat.S_IFREG | 0o644, compiled),
            ("file_contexts", stat.S_IFREG | 0o644, contexts.encode())]


# The machine enforcing the policy, its own files labeled. The scenario's output goes
# to the labeled console of /dev, not the unlabeled one init was given. The markers
# say what the case checks: "@enforce" the mode, "@shell" the scenario shell's domain.
ENFORCE = r"""
echo 0 > /proc/sys/kernel/printk_ratelimit
echo on > /proc/sys/kernel/printk_devkmsg
mount -t selinuxfs selinuxfs /sys/fs/selinux || echo "@@ no selinuxfs"
/selinux_guest load /policy
mknod /dev/kmsg_debug c 1 11
/selinux_guest label /file_contexts /system_ext /dev
exec < /dev/null > /dev/console 2>&1
echo "@enforce $(cat /sys/fs/selinux/enforce)"
echo "@shell $(cat /proc/self/attr/current | tr -d '\0')"
"""
LABEL = "/selinux_guest label /file_contexts /data\n"
# With the case that was running when each came, where the cases mark the log.
DENIALS = 'dmesg | grep -E "' + LOST.pattern + '|rotcopy case " | sed "s/^/@denial /"\n'
RUN = 'r() { /system_ext/bin/rotcopy "$@" 2>&1; echo "status $?"; }\n'

# Each kind of source in the crash directory, and older copies of its own to prune:
# regular, empty, large, sparse, read-only ones (0444, 0400, 0555, whose copies the
# kernel lets root link without dac_override only while its owner may write them), a
# directory (copied empty), a link of root's and one of another user's (handed to that
# user), a named pipe (copied by bytes, with no line), the tool's own 0444
# /proc/self/stat, and its /proc/self/attr/current, its lines to the kernel log as the
# .rc's stdio_to_kmsg sends them on a userdebug build.
SOURCES = r"""
SRC=/data/misc/crash DST=/data/misc/rotcopy
mkdir -p $SRC $DST
chmod 0750 $DST
echo "last crash" > $SRC/last.txt
: > $SRC/empty
head -c 3000000 /dev/urandom > $SRC/large
dd if=/dev/urandom of=$SRC/sparse bs=4096 count=1 seek=1000 2>/dev/null
for bits in 444 400 555; do echo "read-only $bits" > $SRC/ro_$bits; chmod $bits $SRC/ro_$bits; done
mkdir $SRC/dir; echo inside > $SRC/dir/inside
ln -s last.txt $SRC/link
ln -s last.txt $SRC/users_link; chown -h 1000:1000 $SRC/users_link
mkfifo $SRC/pipe
/selinux_guest socket $SRC/socket
/selinux_guest socket $DST/sock
for kind in last empty large sparse ro_444 ro_400 ro_555 dir link users_link pipe stat domain socket sock \
    piped refused; do
  for n in 01 02 03 04; do echo old > $DST/${kind}_$n; done
done
"""
# A compressing f2fs directory, set up on the f2fs disk only.
PACKED = r"""
mkdir $DST/packed
/storage_guest set $DST/packed compress || echo "@@ no compression"
yes 'a line that compresses' | head -c 204800 > $SRC/text
"""
COPIES = r"""
r $SRC/last.txt $DST last 3
r $SRC/empty $DST empty 3
r $SRC/large $DST large 3
r $SRC/sparse $DST sparse 3
for bits in 444 400 555; do r $SRC/ro_$bits $DST ro_$bits 3; done
r $SRC/dir $DST dir 3
r $SRC/link $DST link 3
r $SRC/users_link $DST users_link 3
(seq 1 5000 > $SRC/pipe &)
r $SRC/pipe $DST pipe 3
r /proc/self/stat $DST stat 3
/system_ext/bin/rotcopy /proc/self/attr/current $DST domain 3 > /dev/kmsg_debug 2>&1; echo "status $?"
r $SRC/socket $DST socket 3
r $DST/sock $DST sock 3
for writer in pipe_writer:piped other_writer:refused; do
  /selinux_guest run u:r:${writer%:*}:s0 /bin/sh -c \
    "seq 1 3000 | /system_ext/bin/rotcopy /proc/self/fd/0 $DST ${writer#*:} 3 2>&1; echo \"status \$?\""
done
ls $DST | grep _ | tr '\n' ' '; echo
cmp $SRC/last.txt $DST/last_05 && cmp $SRC/empty $DST/empty_05 && cmp $SRC/large $DST/large_05 &&
  cmp $SRC/sparse $DST/sparse_05 && [ -d $DST/dir_05 ] && [ -z "$(ls -A $DST/dir_05)" ] &&
  cmp $SRC/ro_444 $DST/ro_444_05 && cmp $SRC/ro_400 $DST/ro_400_05 && cmp $SRC/ro_555 $DST/ro_555_05 &&
  [ "$(stat -c %a $DST/ro_444_05 $DST/ro_400_05 $DST/ro_555_05 $DST/stat_05 | tr '\n' ' ')" = "444 400 555 444 " ] &&
  [ -s $DST/stat_05 ] && [ "$(readlink $DST/link_05)" = last.txt ] && [ "$(stat -c %u $DST/users_link_05)" = 1000 ] && seq 1 5000 | cmp - $DST/pipe_05 && seq 1 3000 | cmp - $DST/piped_05 && echo "copies whole"
echo "@domain $(tr -d '\0' < $DST/domain_05)"
dmesg | grep -o "Copied '/proc/self/attr/current' -> '$DST/domain_05'"
"""
PACKED_COPY = r"""
r $SRC/text $DST/packed text 3
cmp $SRC/text $DST/packed/text_01 && echo "@packed $(/storage_guest flags $DST/packed/text_01)" \
  "$(/storage_guest compressed_blocks $DST/packed/text_01)"
"""
FS_COMPR_FL = 0x4


def copied(kind, source):
    return [f"Copied '{source}' -> '/data/misc/rotcopy/{kind}_05'", "status 0"]


def expected_copies():
    src = "/data/misc/crash"
    lines = []
    for kind, name in [("last", "last.txt"), ("empty", "empty"), ("large", "large"), ("sparse", "sparse"),
                       ("ro_444", "ro_444"), ("ro_400", "ro_400"), ("ro_555", "ro_555"),
                       ("dir", "dir"), ("link", "link"), ("users_link", "users_link")]:
        lines += copied(kind, f"{src}/{name}")
    lines += ["status 0"] + copied("stat", "/proc/self/stat") + ["status 0"]
    # A socket is refused unopened, wherever it stands; a pipe of a domain without the
    # attribute comes as SELinux's null device, which is refused too. Neither prunes.
    dst = "/data/misc/rotcopy"
    lines += [f"Error copying '{src}/socket' -> '{dst}/socket_05': Function not implemented", "status 1",
              f"Error copying '{dst}/sock' -> '{dst}/sock_05': Function not implemented", "status 1",
              "status 0",
              f"Error copying '/proc/self/fd/0' -> '{dst}/refused_05': Permission denied", "status 1"]
    made = ["dir", "domain", "empty", "large", "last", "link", "pipe", "piped", "ro_400", "ro_444", "ro_555", "sparse",
            "stat", "users_link"]
    kinds = sorted(made + ["refused", "sock", "socket"])
    lines.append(" ".join(f"{kind}_{n:02d}" for kind in kinds for n in ((2, 3, 4, 5) if kind in made else (1, 2, 3, 4)))
                 + " ")
    return lines + ["copies whole", "@domain u:r:rotcopy:s0", copied("domain", "/proc/self/attr/current")[0]]


# The one denial a run must cause: the pipe of a domain without the attribute is
# kept from the tool at exec, so the kernel logs its read refused.
PIPE_KEPT = re.compile(r"avc:  denied  \{ read \} .*scontext=u:r:rotcopy:s0 tcontext=u:r:other_writer:s0 "
                       r"tclass=fifo_file ")
# A script that starts the tool may not keep its environment across the change of
# domain, so the tool runs in libc's secure mode, as on a device: Android's
# domain_trans hides the denial (dontaudit), which this machine's policy has none of.
SECURE_MODE = re.compile(r"avc:  denied  \{ noatsecure \} .*scontext=u:r:(pipe|other)_writer:s0 "
                         r"tcontext=u:r:rotcopy:s0 tclass=process ")


def enforcing_boot(box, scenario, mounts, machine=None, disks=None, seconds=BOOT_SECONDS, required=(),
                   tolerated=()):
    """Boots the machine enforcing the policy, runs the scenario after the checks that
    it is enforced, and returns the scenario's lines once the kernel log is clean but
    for the denials `required` match, each of which must be there, and those
    `tolerated` match."""
    compiled = policy(box)
    lines = (machine or Machine(box)).boot(ENFORCE + scenario + DENIALS, mounts=mounts, disks=disks,
                                           files=machine_files(box, compiled), kernel_args=KERNEL_ARGS,
                                           seconds=seconds)[:-1]
    if "@@ no selinuxfs" in lines:
        raise Failure("the kernel started without SELinux:\n" + "\n".join(lines))
    expect_equal("the policy load, the kernel's mode and the shell's domain", lines[:3],
                 [f"policy loaded: {len(compiled)} bytes", "@enforce 1", "@shell u:r:init:s0"])
    failed = [line for line in lines if line.startswith("FAILED: ")]
    denials, during = [], ""
    for line in (line[len("@denial "):] for line in lines if line.startswith("@denial")):
        if "rotcopy case " in line:
            during = line.split("rotcopy case ", 1)[1]
        else:
            denials.append(f"{line} (during {during})" if during else line)
    unexpected = [line for line in denials if not any(known.search(line) for known in (*required, *tolerated))]
    if unexpected:
        raise Failure("the kernel log holds denials or lost messages:\n" + "\n".join(unexpected + failed))
    for denial in required:
        if not any(denial.search(line) for line in denials):
            raise Failure(f"the kernel logged no denial like {denial.pattern}:\n" + "\n".join(lines))
    return [line for line in lines[3:] if not line.startswith("@denial")]


def copy_and_prune(filesystem):
    """Every kind of source, on f2fs (with a compressing directory) or ext4."""
    def case(box):
        machine = Machine(box)
        scenario, mounts, expected = SOURCES + LABEL + RUN + COPIES, "/dev/vdb /data ext4\n", expected_copies()
        if filesystem == "f2fs":
            sh("mkfs.f2fs", "-q", "-f", "-O", "extra_attr,compression", machine.disks[0])
            scenario, mounts = SOURCES + PACKED + LABEL + RUN + COPIES + PACKED_COPY, \
                "/dev/vda /data f2fs compress_algorithm=lz4\n"
            expected = expected + ["Copied '/data/misc/crash/text' -> '/data/misc/rotcopy/packed/text_01'", "status 0"]
        lines = enforcing_boot(box, scenario, mounts, machine, required=[PIPE_KEPT], tolerated=[SECURE_MODE])
        packed = [line for line in lines if line.startswith("@packed ")]
        expect_equal("the runs", [line for line in lines if not line.startswith("@packed ")], expected)
        if filesystem == "f2fs":
            words = packed[0].split() if packed else []
            if len(words) != 3 or not int(words[1], 16) & FS_COMPR_FL or int(words[2]) == 0:
                raise Failure(f"the copy in the compressing directory is not compressed: {packed}")
    return case


# The end-to-end table and its scenario scripts, run by Debian's arm64 Python in a root
# of its own (KIT/arm64/python, unpacked by scripts/setup) on a second disk. Their
# temporary directories are in the shipped data directory, so every setup is labeled
# as the data type and the tool, run from each case's copy labeled to enter its
# domain, reaches every path of the table under the policy: the errors too.
TABLE_SECONDS = 900  # about 2 minutes on a quiet machine
SCRIPTS = ["end_to_end.py", "e2e_pipes_and_signals.py", "e2e_lock_and_concurrency.py",
           "e2e_large_and_changing_files.py", "e2e_hostile_users.py"]
# A case's copy of the binary, made and run as every case makes and runs it, copies its
# own /proc/self/attr/current: the cases' runs are in the tool's domain.
DOMAIN_PROBE = """from e2e_harness import Sandbox
box = Sandbox()
box.run(["/proc/self/attr/current", box.dest, "domain", "1"])
with open(box.dest + "/domain_01", "rb") as f:
    print("@domain", f.read().rstrip(b"\\0").decode())
box.close()
"""
TABLE_SCENARIO = r"""
mkdir -p /data/misc/rotcopy/e2e
/selinux_guest label /file_contexts /data /py
mount -o bind /data/misc/rotcopy/e2e /py/tmp
mount -t proc proc /py/proc
mount -o bind /dev /py/dev
py() { chroot /py env -i PATH=/bin:/usr/bin:/sbin:/usr/sbin LC_ALL=C ROTCOPY=/rotcopy \
  ROTCOPY_LOCK_WAIT_SECONDS=LOCK_BOUND ROTCOPY_PROGRAM_LABEL=u:object_r:rotcopy_exec:s0 \
  ROTCOPY_TMPFS_CONTEXT=u:object_r:rotcopy_data_file:s0 ROTCOPY_SYSCALL_DEFINES=/tests/syscalls \
  ROTCOPY_CASE_MARKS=/dev/kmsg \
  /usr/bin/python3.11 "/tests/$@"; }
table() { py "$@" 2>&1; echo "@table $1 $?"; }
py domain_probe.py
RUNS
umount /py/dev /py/proc /py/tmp
"""


def table_root(box):
    """The second disk: Python and the commands the harness runs, and the scripts."""
    python = os.path.join(KIT, "arm64", "python")
    if not os.path.isdir(python):
        raise Skip(f"no arm64 Python unpacked in {python} (scripts/setup unpacks it)")
    root = box.path("root")
    shutil.copytree(python, root, symlinks=True)
    for directory in ("tests", "tmp", "proc", "dev", "bin", "mnt"):
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    for script in ["e2e_harness.py"] + SCRIPTS:
        shutil.copy(os.path.join(HERE, script), os.path.join(root, "tests"))
    shutil.copy(BINARY, os.path.join(root, "rotcopy"))
    with open(os.path.join(root, "tests", "domain_probe.py"), "w") as f:
        f.write(DOMAIN_PROBE)
    # The held runs find a call by its number, which the machine has no compiler to read.
    with open(os.path.join(root, "tests", "syscalls"), "w") as f:
        f.write(compiler_syscall_defines("aarch64-linux-gnu-g++"))
    image = box.path("root.img")
    with open(image, "wb") as f:
        f.truncate(512 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", root, image], check=True)
    return image


# The cases that cannot run under the policy, and why. They run on the host and under
# qemu-user with every other case.
DAC_OVERRIDE = ("root works in a directory another user owns, which only dac_override lets it write; "
                "the policy grants none, as Android's neverallow rules require, so the kernel refuses "
                "root there before the tool's own checks")
LEFT_OUT = {
    "proc_that_is_not_the_kernels": "its /proc is a tmpfs of its own, which the policy gives the tool no access to",
    "copies_without_proc": "without /proc the unnamed file can be linked only by its descriptor, which asks for "
                           "dac_read_search: the policy grants none, the copy is named from the start, and the "
                           "kernel logs the refusal",
    **{case: DAC_OVERRIDE for case in (
        "missing_parent_swapped_while_it_is_made", "users_entry_under_the_staging_name",
        "existence_is_not_told_through_a_link", "capabilities_count_as_root",
        "staging_swapped_for_nobodys_after_it_is_made", "roots_link_put_under_the_new_name_in_place",
        "roots_link_put_under_the_new_name", "pruning_follows_no_link_of_another_user",
        "pruning_reads_no_link_of_another_user", "copy_takes_no_access_from_its_directory",
        "access_the_directory_hands_that_cannot_be_taken_back")},
}


def cases_to_run(script):
    """A script's cases, but those that read the system's files: a table row that
    copies /dev/null or /proc/version reads what the policy leaves to the device's own
    (it keeps copies of files in the data directories), and the cases LEFT_OUT."""
    listed = subprocess.run([sys.executable, os.path.join(HERE, script), "--list"], capture_output=True, text=True,
                            check=True).stdout.split()
    system = {row.name for row in CASES_OF_THE_TABLE.values() if isinstance(row, end_to_end.Row)
              and any(arg.startswith(("/dev/", "/proc/", "/sys/")) for arg in row.args)}
    return [name for name in listed if name not in system | set(LEFT_OUT)]


def end_to_end_table(box):
    machine = Machine(box)
    disks = [arg for disk in (machine.disks[0], table_root(box))
             for arg in ("-drive", f"file={disk},if=virtio,format=raw,cache=writeback")]
    chosen = os.environ.get("ROTCOPY_SELINUX_CASES", "").split()
    runs = [f"table {script} {' '.join(cases)}" for script in SCRIPTS
            if (cases := [c for c in cases_to_run(script) if not chosen or c in chosen])]
    scenario = TABLE_SCENARIO.replace("LOCK_BOUND", str(LOCK_BOUND)).replace("RUNS", "\n".join(runs))
    lines = enforcing_boot(box, scenario, "/dev/vda /data f2fs\n/dev/vdb /py ext4\n", machine, disks, TABLE_SECONDS)
    print("\n".join(line for line in lines if line.startswith("skipped:")))
    expect_equal("the domain of the cases' runs", [line for line in lines if line.startswith("@domain")],
                 ["@domain u:r:rotcopy:s0"])
    statuses = [line.split()[2] for line in lines if line.startswith("@table ")]
    if len(statuses) != len(runs) or set(statuses) - {"0", "77"}:  # 77: some cases skipped
        raise Failure("the end-to-end cases failed under the policy:\n" + "\n".join(lines))


# Each line of tests/selinux/neverallow.te, and each of Android's build checks of the
# tool's types, broken by a rule of its own: the policy must be refused, and the
# shipped one accepted.
BREACHES = [
    *[(f"allow rotcopy self:capability {cap};", "neverallow") for cap in
      ("dac_override", "dac_read_search", "sys_ptrace", "sys_rawio", "mknod", "setfcap")],
    *[(f"allow rotcopy self:capability2 {cap};", "neverallow") for cap in ("mac_override", "mac_admin", "perfmon")],
    ("type rotcopy_data_exec, file_type, exec_type;\nallow rotcopy rotcopy_data_exec:file entrypoint;", "neverallow"),
    ("allow rotcopy system_data_file:file write;", "neverallow"),
    ("allow rotcopy proc:file read;", "neverallow"),
    ("type vendor_data_file, file_type, data_file_type;\nallow rotcopy vendor_data_file:file create;", "neverallow"),
    ("allow rotcopy rotcopy_data_file:file execute;", "neverallow"),
    # The platform's exemptions pass its neverallow rules; Android's build checks still
    # refuse them for the tool's own use.
    ("allow rotcopy postinstall_file:file entrypoint;", "not a system_file_type"),
    ("type app_like_data_file, file_type, data_file_type, app_data_file_type;\n"
     "allow rotcopy app_like_data_file:dir add_name;", "not a core_data_file_type"),
]


def each_breach_is_refused(box):
    """The shipped policy builds; with any one rule of BREACHES added, the build fails
    and says why."""
    policy(box)
    for rule, said in BREACHES:
        try:
            policy(box, rule)
        except Refused as refused:
            if said not in str(refused):
                raise Failure(f"{rule}: refused, but not by {said!r}:\n{refused}") from None
            continue
        raise Failure(f"the policy was built with {rule}")


CASES = {
    "selinux_policy_refuses_each_breach": each_breach_is_refused,
    "selinux_enforcing_on_f2fs": copy_and_prune("f2fs"),
    "selinux_enforcing_on_ext4": copy_and_prune("ext4"),
    "selinux_enforcing_end_to_end_table": end_to_end_table,
}

if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES))
