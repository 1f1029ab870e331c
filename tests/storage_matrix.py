#!/usr/bin/env python3
"""The built binary on the storage a device offers besides ext4: FAT and exFAT through
FUSE, a FUSE mount that refuses mode changes, xfs (whose copies share extents), a
read-only and a full filesystem.

    storage_matrix.py --list     the filesystems
    storage_matrix.py FS...      mounts each inside a private mount namespace and runs
                                 every kind of source on it; exits 77 when a mount
                                 cannot be made here, with the reason

Each source is copied under its own prefix, and each check compares the status, the
whole standard error and what stands under the new name afterwards.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
import unicodedata

from e2e_harness import (Failure, HeldRun, Skip, describe, expect_equal, held_call_names, mode_of, need,
                         nobody_may, private_mount_namespace, run_cases, sh, strace_of, traced_calls)

BIG = 16 << 20  # more than any of these filesystems has free
SYSFS_FILE = "/sys/devices/system/cpu/online"  # reports 4096 bytes, holds a few
IMAGE = "8M"


def need_fuse():
    if not os.path.exists("/dev/fuse"):
        raise Skip("/dev/fuse is missing, so no FUSE filesystem can be mounted")


def wait_mounted(path):
    deadline = time.monotonic() + 10
    while not os.path.ismount(path):
        if time.monotonic() > deadline:
            raise Skip(f"the filesystem never appeared on {path}")
        time.sleep(0.02)


# Mounts: each puts a filesystem on box.mnt and returns the commands that undo it.

def mount_fat(box):
    need("mkfs.vfat", "fusefat")
    need_fuse()
    image = box.path("fat.img")
    sh("truncate", "-s", IMAGE, image)
    sh("mkfs.vfat", image)
    sh("fusefat", "-o", "rw+", image, box.mnt)
    wait_mounted(box.mnt)
    return [["umount", box.mnt]]


def mount_exfat(box, options=()):
    need("mkfs.exfat", "mount.exfat-fuse", "losetup")
    need_fuse()
    image = box.path("exfat.img")
    sh("truncate", "-s", IMAGE, image)
    sh("mkfs.exfat", image)
    device = sh("losetup", "--find", "--show", image)
    try:
        sh("mount.exfat-fuse", *options, device, box.mnt)
        wait_mounted(box.mnt)
    except Skip:
        sh("losetup", "--detach", device)
        raise
    return [["umount", box.mnt], ["losetup", "--detach", device]]


def mount_exfat_for_another_user(box):
    """exFAT mounted for another user, as Android mounts cards for media_rw: every
    entry shows that user as its owner, whoever made it."""
    return mount_exfat(box, ["-o", "uid=65534,gid=65534,dmask=022"])


def mount_bindfs(box, option, size):
    """bindfs with `option` over a tmpfs of `size`."""
    need("bindfs")
    need_fuse()
    under = box.path("under")
    os.mkdir(under)
    sh("mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", under)
    sh("bindfs", option, under, box.mnt)
    wait_mounted(box.mnt)
    return [["umount", box.mnt], ["umount", under]]


def mount_chmod_refusing(box):
    """bindfs --chmod-deny refuses every mode change with EPERM, as the kernel's vfat
    and exfat do for bits they cannot store."""
    return mount_bindfs(box, "--chmod-deny", "4M")


def mount_image(box, size, mkfs):
    """A filesystem made by `mkfs` on an image of `size` on a loop device."""
    need(mkfs[0], "losetup")
    image = box.path("loop.img")
    sh("truncate", "-s", size, image)
    sh(*mkfs, image)
    device = sh("losetup", "--find", "--show", image)
    try:
        sh("mount", device, box.mnt)
    except Skip:
        sh("losetup", "--detach", device)
        raise
    return [["umount", box.mnt], ["losetup", "--detach", device]]


def mount_without_acls(box):
    """bindfs --xattr-none over tmpfs: bits are kept, ACLs refused ("Operation not
    supported"), as on a filesystem mounted without them."""
    return mount_bindfs(box, "--xattr-none", "32M")


def check_acl_refused(box):
    """A 0644 file, a 04755 program and a 0750 directory whose ACL shuts uid 65534
    out (set where the source is, on a filesystem that takes ACLs): the ACL cannot
    go with the copies, so they keep only their owner's bits, and no one it shut out
    gets in, nor runs the program's copy as root."""
    need("setfacl")
    for kind, bits in (("file", 0o600), ("program", 0o700), ("dir", 0o700)):
        source = box.path(f"acl_{kind}")
        if kind == "dir":
            os.mkdir(source, 0o750)
            os.chmod(source, 0o750)
        else:
            box.write(source, b"not for nobody\n", 0o4755 if kind == "program" else 0o644)
        sh("setfacl", "-m", "u:nobody:---", source)
        copy = os.path.join(box.dest, f"acl_{kind}_01")
        status, err = box.run([source, box.dest, f"acl_{kind}", "3"])
        expect_equal(f"{kind} with an ACL: status and standard error", (status, err),
                     (0, f"Copied '{source}' -> '{copy}'\n"))
        expect_equal(f"{kind} with an ACL: the copy's bits", oct(mode_of(copy)), oct(bits))


def check_group_taken_back(box):
    """A set-group-ID directory of another group on a filesystem without ACLs: root's
    0640 file's copy takes the source's group, not the directory's, and keeps its
    bits, so uid 65534, in that group's place, cannot read it."""
    source = box.write(box.path("grouped"), b"root's group only\n", 0o640)
    dest = os.path.join(box.mnt, "shared_group")
    os.mkdir(dest)
    os.chown(dest, 65534, 65534)
    os.chmod(dest, 0o2775)
    copy = os.path.join(dest, "grouped_01")
    status, err = box.run([source, dest, "grouped", "3"])
    expect_equal("into a set-group-ID directory: status and standard error", (status, err),
                 (0, f"Copied '{source}' -> '{copy}'\n"))
    expect_equal("the copy's group and bits", (os.lstat(copy).st_gid, oct(mode_of(copy))), (0, oct(0o640)))
    expect_equal("uid 65534 may read it", nobody_may("r", copy), False)
    shutil.rmtree(dest)


def mount_xfs(box):
    """xfs: a filesystem whose copies can share the source's extents."""
    return mount_image(box, "320M", ["mkfs.xfs", "-q"])  # the smallest xfs that mkfs.xfs makes


def check_shared_extents(box):
    """A 64 MiB file copied within the filesystem takes no new space: its extents are
    shared, as cp's copy's are; also where copy_file_range is refused (strace), as
    the clone comes first."""
    source = box.write(os.path.join(box.mnt, "shared-source"), os.urandom(64 << 20))
    free = lambda: os.statvfs(box.mnt).f_bfree * os.statvfs(box.mnt).f_frsize
    tracing = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range",
               "-e", "inject=copy_file_range:error=EXDEV"]
    for number, launcher in ((1, []), (2, tracing if shutil.which("strace") else [])):
        os.sync()
        before = free()
        status, err = box.run([source, box.dest, "shared", "3"], wrapper=launcher)
        expect_equal("shared copy: status and standard error", (status, err),
                     (0, f"Copied '{source}' -> '{box.dest}/shared_{number:02d}'\n"))
        os.sync()
        taken = before - free()
        if taken > 4 << 20:
            raise Failure(f"copy {number} took {taken >> 20} MiB of new space: its extents are not shared")


def mount_ext4_without_types(box):
    """ext4 made without the filetype feature: every directory entry's type is
    DT_UNKNOWN, so the scan must ask for each."""
    return mount_image(box, "48M", ["mkfs.ext4", "-q", "-O", "^filetype"])


def mount_read_only(box):
    sh("mount", "-t", "tmpfs", "-o", "size=4M", "tmpfs", box.mnt)
    os.mkdir(box.dest)
    for number in (1, 2, 3):
        box.write(os.path.join(box.dest, f"rotation_{number:02d}"), f"old {number}\n".encode())
    sh("mount", "-o", "remount,ro", box.mnt)
    return [["umount", box.mnt]]


def mount_full_tmpfs(box):
    sh("mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", box.mnt)
    return [["umount", box.mnt]]


# What each filesystem gives. Regular copies keep the source's bits where the
# filesystem can store them and take the filesystem's own where it cannot.

def copied(mode):
    return ("copied", mode)


def silent(mode):
    """Made by the byte-copy fallback, which prints nothing."""
    return ("silent", mode)


def failed(reason):
    return ("failed", reason)


LINK = ("link", None)
EROFS = failed("Read-only file system")
ENOSPC = failed("No space left on device")
# Run as root, the byte copy never follows another user's link; a read-only
# filesystem refuses the copy by its kind first, with the reason that counts.
EACCES = failed("Permission denied")

FILESYSTEMS = {
    # fusefat stores no bits (every file is 0700) and refuses links; a full volume
    # makes its writes fail with EPERM.
    "fat": (mount_fat, dict(regular=copied(0o700), proc=copied(0o700), sysfs=copied(0o700), fifo=silent(0o700),
                            directory=copied(0o700), link=silent(0o700), foreign_link=EACCES,
                            too_big=failed("Operation not permitted"))),
    # exfat-fuse shows every file as 0777, takes mode changes without keeping them,
    # and refuses links.
    "exfat": (mount_exfat, dict(regular=copied(0o777), proc=copied(0o777), sysfs=copied(0o777),
                                fifo=silent(0o777), directory=copied(0o777), link=silent(0o777),
                                foreign_link=EACCES, too_big=ENOSPC)),
    # The same, its directories shown 0755 and owned by that user: no private
    # staging directory can be had, so a directory is made in place.
    "exfat_for_another_user": (mount_exfat_for_another_user, dict(
        regular=copied(0o777), proc=copied(0o777), sysfs=copied(0o777), fifo=silent(0o777),
        directory=copied(0o755), link=silent(0o777), foreign_link=EACCES, too_big=ENOSPC)),
    # The bits the file was created with stay: the source's, as the umask leaves them.
    # A sysfs file reports 4096 bytes and holds a few: the copy holds those few.
    "chmod_refusing_fuse": (mount_chmod_refusing, dict(regular=copied(0o640), proc=copied(0o444),
                                                       sysfs=copied(0o444), fifo=silent(0o644),
                                                       directory=copied(0o750), link=LINK, foreign_link=LINK,
                                                       too_big=ENOSPC)),
    # xfs shares extents; the rest is as on ext4, and 16 MiB fit.
    "xfs": (mount_xfs, dict(regular=copied(0o640), proc=copied(0o444), sysfs=copied(0o444), fifo=silent(0o644),
                            directory=copied(0o750), link=LINK, foreign_link=LINK, too_big=copied(0o644))),
    # Entries without types; otherwise as ext4, and 16 MiB fit.
    "ext4_without_types": (mount_ext4_without_types, dict(regular=copied(0o640), proc=copied(0o444),
                                                          sysfs=copied(0o444), fifo=silent(0o644),
                                                          directory=copied(0o750), link=LINK, foreign_link=LINK,
                                                          too_big=copied(0o644))),
    # A FUSE mount without ACLs: as tmpfs, and a source's ACL cannot go with its copy.
    "fuse_without_acls": (mount_without_acls, dict(regular=copied(0o640), proc=copied(0o444),
                                                   sysfs=copied(0o444), fifo=silent(0o644),
                                                   directory=copied(0o750), link=LINK, foreign_link=LINK,
                                                   too_big=copied(0o644))),
    "read_only": (mount_read_only, dict(regular=EROFS, proc=EROFS, sysfs=EROFS, fifo=EROFS, directory=EROFS,
                                        link=EROFS, foreign_link=EROFS, too_big=EROFS)),
    "full_tmpfs": (mount_full_tmpfs, dict(regular=copied(0o640), proc=copied(0o444), sysfs=copied(0o444),
                                          fifo=silent(0o644), directory=copied(0o750), link=LINK,
                                          foreign_link=LINK, too_big=ENOSPC)),
}


# Sources ---------------------------------------------------------------------------------

class Source:
    """One kind of source: its path, the bytes a copy of it holds, and a writer
    process for a pipe."""

    def __init__(self, box, kind):
        self.kind, self.writer, self.content = kind, None, None
        if kind == "regular":
            self.path = box.write(box.path("regular"), b"a regular file\n", 0o640)
        elif kind == "proc":
            self.path = "/proc/version"
            with open(self.path, "rb") as f:
                self.content = f.read()
        elif kind == "sysfs":
            self.path = SYSFS_FILE
            with open(self.path, "rb") as f:
                self.content = f.read()
        elif kind == "fifo":
            self.path = box.path("pipe")
            os.mkfifo(self.path, 0o644)
            os.chmod(self.path, 0o644)
            self.writer = subprocess.Popen(["sh", "-c", 'printf "through a pipe\\n" > "$0"', self.path])
            self.content = b"through a pipe\n"
        elif kind == "directory":
            self.path = box.path("directory")
            os.mkdir(self.path)
            os.chmod(self.path, 0o750)
            box.write(os.path.join(self.path, "inside"), b"not copied\n")
        elif kind == "link":
            box.write(box.path("target"), b"what the link leads to\n")
            self.path = box.path("link")
            os.symlink("target", self.path)
            self.content = b"what the link leads to\n"
        elif kind == "foreign_link":
            # An ordinary user's link to a private file of root's.
            box.write(box.path("theirs", "target"), b"root's secret\n", 0o600)
            self.path = box.path("theirs", "link")
            os.symlink("target", self.path)
            os.lchown(self.path, 65534, 65534)
        elif kind == "too_big":
            self.path = box.path("big")
            with open(self.path, "wb") as f:
                f.write(os.urandom(BIG))
        if self.content is None and kind in ("regular", "too_big"):
            with open(self.path, "rb") as f:
                self.content = f.read()

    def finish(self, copied):
        """A pipe's writer ends once its data is copied; when no copy was made it must
        still be waiting, with its data there for a later reader."""
        if not self.writer:
            return
        if not copied:
            expect_equal("pipe writer after the run", self.writer.poll(), None)
            with open(self.path, "rb") as f:
                expect_equal("what the writer wrote, read after the run", f.read(), self.content)
        expect_equal("pipe writer's status", self.writer.wait(timeout=30), 0)


def check_source(box, kind, outcome):
    source = Source(box, kind)
    try:
        check_copy(box, source, outcome)
    finally:
        if source.writer:
            source.writer.kill()
            source.writer.wait()


def check_copy(box, source, outcome):
    kind = source.kind
    copy = os.path.join(box.dest, f"{kind}_01")
    status, err = box.run([source.path, box.dest, kind, "5"])
    verdict, detail = outcome
    if verdict == "failed":
        expect_equal(f"{kind}: status", status, 1)
        expect_equal(f"{kind}: standard error", err, f"Error copying '{source.path}' -> '{copy}': {detail}\n")
        expect_equal(f"{kind}: left under the new name", describe(copy), None)
        source.finish(copied=False)
        return
    expect_equal(f"{kind}: status", status, 0)
    expect_equal(f"{kind}: standard error", err, "" if verdict == "silent" else f"Copied '{source.path}' -> '{copy}'\n")
    source.finish(copied=True)
    if verdict == "link":
        expect_equal(f"{kind}: the copy", describe(copy), ("link", "target"))
        return
    expect_equal(f"{kind}: the copy", describe(copy), {} if kind == "directory" else source.content)
    expect_equal(f"{kind}: permission bits", oct(mode_of(copy)), oct(detail))


def check_rotation(box, writable):
    """Five runs with maxnum 2."""
    source = box.write(box.path("regular"), b"a regular file\n", 0o640)
    for run in range(1, 6):
        status, err = box.run([source, box.dest, "rotation", "2"])
        if writable:
            expect_equal(f"rotation run {run}", (status, err),
                         (0, f"Copied '{source}' -> '{box.dest}/rotation_{run:02d}'\n"))
        else:
            expect_equal(f"rotation run {run}", (status, err), (
                1, f"warning: unable to delete '{box.dest}/rotation_01' : Read-only file system\n"
                   f"Error copying '{source}' -> '{box.dest}/rotation_04': Read-only file system\n"))
    names = sorted(n for n in os.listdir(box.dest) if n.startswith("rotation_"))
    expect_equal("copies left by the rotation", names,
           ["rotation_03", "rotation_04", "rotation_05"] if writable else ["rotation_01", "rotation_02", "rotation_03"])


def check_reason_of_an_unreadable_source(box):
    """A source an ordinary user cannot read, copied by that user onto a read-only
    filesystem: both copies fail, and the reason is the first copy's, the source's."""
    if shutil.which("setpriv") is None:
        raise Failure("setpriv is missing, so the run cannot drop to an ordinary user")
    source = box.write(box.path("private"), b"root's only\n", 0o600)
    status, err = box.run([source, box.dest, "private", "3"], as_nobody=True)
    expect_equal("unreadable source: status and standard error", (status, err),
           (1, f"Error copying '{source}' -> '{box.dest}/private_01': Permission denied\n"))


def check_made_in_place(box):
    """exfat-fuse shows its directories 0777: a staging directory made there could be
    written by anyone, so a directory copy is made in place, under its name in the
    destination (strace -y shows the directory each mkdirat makes its entry in)."""
    source = box.path("directory")
    os.makedirs(source, exist_ok=True)
    dest = os.path.join(box.mnt, "in_place")
    status, err = box.run([source, dest, "data", "3"],
                          wrapper=["strace", "-f", "-qq", "-y", "-o", box.path("mkdirat.log"), "-e", "trace=mkdirat"])
    expect_equal("directory copy: status and standard error", (status, err),
                 (0, f"Copied '{source}' -> '{dest}/data_01'\n"))
    with open(box.path("mkdirat.log")) as f:
        made_in = [line.split("<", 1)[1].split(">", 1)[0] for line in f if '"data_01"' in line]
    expect_equal("directories the copy was made in", made_in, [os.path.realpath(dest)])
    shutil.rmtree(dest)


def check_folded_names(box):
    """FAT and exFAT fold case: a name in another spelling that holds the next number
    is passed over, and never counted or deleted. Another case at the next number
    (Data_05, data_06 and DATA_07 for the prefix data), a prefix typed in another
    case than the copies' (DATA after data_01), and a prefix in NFD after a copy named
    in NFC, passed over where the filesystem folds that too. Two runs each, so the
    rotation goes on."""
    source = box.write(box.path("regular"), b"a regular file\n", 0o640)
    nfc, nfd = unicodedata.normalize("NFC", "café"), unicodedata.normalize("NFD", "café")
    dest = os.path.join(box.mnt, "folded")
    for what, others, prefix, first in (("another case at the next number", ["Data_05", "data_06", "DATA_07"],
                                         "data", 8),
                                        ("the prefix in another case", ["data_01"], "DATA", 2),
                                        ("the prefix in NFD", [f"{nfc}_01"], nfd, None)):
        os.mkdir(dest)
        try:
            for other in others:
                with open(os.path.join(dest, other), "wb") as f:  # FAT takes no mode
                    f.write(b"another spelling\n")
        except OSError as refused:
            print(f"not checked here, {what}: the filesystem refuses the name: {refused.strerror}")
            shutil.rmtree(dest)
            continue
        if first is None:
            first = 2 if os.path.lexists(os.path.join(dest, f"{nfd}_01")) else 1
        made = [f"{prefix}_{number:02d}" for number in (first, first + 1)]
        for run, name in enumerate(made, 1):
            status, err = box.run([source, dest, prefix, "5"])
            expect_equal(f"{what}, run {run}", (status, err), (0, f"Copied '{source}' -> '{dest}/{name}'\n"))
        expect_equal(f"{what}: what the runs left", describe(dest),
                     dict({other: b"another spelling\n" for other in others},
                          **{name: b"a regular file\n" for name in made}))
        shutil.rmtree(dest)


def write_names(directory, names):
    """Empty files: a file with data takes a cluster of the small image."""
    os.makedirs(directory, exist_ok=True)
    for name in names:
        open(os.path.join(directory, name), "wb").close()  # FAT takes no mode


def directory_reads(box, args):
    """Runs the tool under strace; returns (status, standard error, its getdents64 calls)."""
    status, err = box.run(args, wrapper=strace_of(box, "getdents64"))
    with open(box.path("strace.log")) as f:
        return status, err, sum(1 for line in f if "getdents64(" in line)


def check_folded_names_without_end(box):
    """1,500 names in another spelling at the next numbers (P_02 to P_1501 after
    p_01): the run passes over them with one listing more than a run that passes
    over none (strace counts the directory reads). Then a run held right after that
    listing (strace holds its next lookup) while another process adds 30 more: it
    passes over no more numbers than the listing held entries, plus one, and fails
    with "File exists" before anything is pruned."""
    source = box.write(box.path("regular"), b"a regular file\n", 0o640)
    dest = os.path.join(box.mnt, "folded_many")
    write_names(dest, ["p_01"] + [f"P_{n:02d}" for n in range(2, 1502)])
    status, err, passing = directory_reads(box, [source, dest, "p", "5"])
    expect_equal("past 1,500 folded names", (status, err), (0, f"Copied '{source}' -> '{dest}/p_1502'\n"))
    status, err, plain = directory_reads(box, [source, dest, "p", "5"])
    expect_equal("the next run", (status, err), (0, f"Copied '{source}' -> '{dest}/p_1503'\n"))
    if passing > 2 * plain + 2:
        raise Failure(f"the run past the folded names read the directory {passing} times, "
                      f"one that passed none {plain} times")
    shutil.rmtree(dest)

    dest = os.path.join(box.mnt, "folded_held")
    args = [source, dest, "p", "1"]
    setup = lambda: write_names(dest, ["p_01", "p_02"] + [f"P_{n:02d}" for n in range(3, 13)])
    setup()
    looks = [(name, when) for name, when, line in traced_calls(box, args) if '"p_04"' in line]
    shutil.rmtree(dest)
    setup()
    with HeldRun(box, args, looks[0][0], when=looks[0][1]) as run:
        run.wait_held(lambda pid: held_call_names(pid, 1, "p_04"))
        write_names(dest, [f"P_{n:02d}" for n in range(13, 43)])
        run.release()
        status, err = run.finish()
    # 12 entries listed: numbers 3 to 15 passed over, and 16 is taken too.
    expect_equal("names added during the search", (status, err),
                 (1, f"Error copying '{source}' -> '{dest}/p_16': File exists\n"))
    expect_equal("copies kept", sorted(n for n in os.listdir(dest) if n.startswith("p_")), ["p_01", "p_02"])
    shutil.rmtree(dest)


def check_staging_leftover_cleared(box):
    """A run killed by SIGKILL as it removes the staging directory it cannot keep
    private here (strace holds that unlinkat), for a directory source and for a
    link: the next run clears the empty leftover, and none is left."""
    os.makedirs(directory := box.path("directory"), exist_ok=True)
    box.write(box.path("target"), b"what the link leads to\n")
    if not os.path.lexists(link := box.path("link")):
        os.symlink("target", link)
    for kind, source, said in (("dir", directory, True), ("link", link, False)):
        dest = os.path.join(box.mnt, f"killed_{kind}")
        staging = os.path.join(dest, f".{kind}_01.staging")
        with HeldRun(box, [source, dest, kind, "3"], "unlinkat") as run:
            run.wait_held(lambda pid: os.path.isdir(staging))
            run.kill()
            run.tool.wait()
        status, err = box.run([source, dest, kind, "3"])
        expect_equal(f"{kind}: the run after the kill", (status, err),
                     (0, f"Copied '{source}' -> '{dest}/{kind}_01'\n" if said else ""))
        expect_equal(f"{kind}: entries left beside the copy", sorted(os.listdir(dest)), [f"{kind}_01"])
        shutil.rmtree(dest)


def check_filesystem(box, name):
    mount, outcomes = FILESYSTEMS[name]
    box.mnt = box.path("mnt")
    box.dest = os.path.join(box.mnt, "logs")
    os.mkdir(box.mnt)
    undo = mount(box)
    try:
        writable = name != "read_only"
        if writable:
            os.mkdir(box.dest)
        failures = []
        for kind, outcome in outcomes.items():
            try:
                check_source(box, kind, outcome)
            except Failure as failure:
                failures.append(str(failure))
        checks = [lambda: check_rotation(box, writable)]
        if name == "read_only":
            checks.append(lambda: check_reason_of_an_unreadable_source(box))
        if name == "xfs":
            checks.append(lambda: check_shared_extents(box))
        if name == "fuse_without_acls":
            checks.append(lambda: check_acl_refused(box))
            checks.append(lambda: check_group_taken_back(box))
        if name in ("fat", "exfat"):
            checks.append(lambda: check_folded_names(box))
        if name == "exfat":
            checks.append(lambda: check_made_in_place(box))
            checks.append(lambda: check_folded_names_without_end(box))
        if name == "exfat_for_another_user":
            checks.append(lambda: check_staging_leftover_cleared(box))
        checks.append(lambda: expect_equal("entries left beside the copies",
                                           [n for n in os.listdir(box.dest) if n.startswith(".")] if writable else [],
                                           []))
        for check in checks:
            try:
                check()
            except Failure as failure:
                failures.append(str(failure))
        if failures:
            raise Failure("\n".join(failures))
    finally:
        unmount(box, undo)


def unmount(box, undo):
    """Undoes the mount, a stuck one too: a FUSE daemon that no longer answers has
    its connection aborted, or it would hold up sync() for the whole machine."""
    connection = None
    with contextlib.suppress(OSError):
        device = os.stat(box.mnt).st_dev
        connection = f"/sys/fs/fuse/connections/{os.minor(device)}/abort" if os.major(device) == 0 else None
    for cmd in undo:
        try:
            done = subprocess.run(cmd, capture_output=True, timeout=20)
            if done.returncode == 0 or cmd[0] != "umount":
                continue
        except subprocess.TimeoutExpired:
            pass
        if connection and os.path.exists(connection):
            with open(connection, "w") as f:
                f.write("1")
        subprocess.run(["umount", "-l", cmd[-1]], capture_output=True, timeout=20)


class TimedOut(Failure):
    pass


def stop_in_time(signum, frame):
    raise TimedOut(f"stopped by signal {signum}: the case ran past its time")


def prepare():
    os.umask(0o022)  # the bits the copies are created with
    # CTest ends a case at 120 s: the case ends itself first, unmounting on the way.
    signal.signal(signal.SIGALRM, stop_in_time)
    signal.signal(signal.SIGTERM, stop_in_time)
    signal.alarm(100)
    private_mount_namespace()


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, {name: lambda box, name=name: check_filesystem(box, name)
                                  for name in FILESYSTEMS}, prepare))
