#!/usr/bin/env python3
"""The static 64-bit ARM binary on the storage Android's /data has: f2fs and ext4 with
file-based encryption (fscrypt v2 policies, each under its own key), casefolded
directories and, on f2fs, compressed ones; and cards that fold names (vfat, exfat).

    device_storage.py --list     the cases
    device_storage.py CASE...    boots the machine for each; exits 77 where the
                                 emulator, the kit or the helper is missing

The machine is the device suite's arm64 one (device_suite.py), its disks made with every
feature Android's /data uses, and the kernel's crypto, unicode and card modules loaded.
Busybox has no chattr and no fscrypt ioctls: tests/storage_guest.cpp, built static for
the machine, sets the flags, adds and removes keys and sets policies.
"""

import os
import stat
import sys
import unicodedata

from device_suite import COPY_SIZE, MODULES, Machine
from e2e_harness import Failure, Skip, expect_equal, run_cases, sh

GUEST = os.environ.get("ROTCOPY_STORAGE_GUEST", "")
# fscrypt's hashes and modes (without sha512 a key cannot be added, without cts no
# encrypted name made), the cards' filesystems and character sets.
STORAGE_MODULES = MODULES + ["sha512_generic", "ecb", "xts", "cts", "quota_tree", "quota_v2",
                             "fat", "vfat", "exfat", "nls_cp437", "nls_ascii", "nls_utf8"]
DISK_SIZE = 256 << 20
F2FS = ["mkfs.f2fs", "-q", "-f", "-O", "encrypt,extra_attr,casefold,compression,project_quota,quota,verity",
        "-C", "utf8"]
# 4 KiB blocks: a small image would get 1 KiB ones.
EXT4 = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "encrypt,casefold,project,quota,verity"]
MOUNTS = "/dev/vda /data f2fs compress_algorithm=lz4\n/dev/vdb /ext ext4\n"
# The cards, mounted by the scenario once their disks are there; vfat with UTF-8 names.
CARDS = """n=0; while [ ! -b /dev/vdd ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mkdir -p /fat /exfat
mount -t vfat -o utf8 /dev/vdc /fat || echo "@@ mount failed"
mount -t exfat /dev/vdd /exfat || echo "@@ mount failed"
"""
RUN = 'r() { /rotcopy "$@" 2>&1; echo "status $?"; }\nsg() { /storage_guest "$@"; }\n'
# A directory under a v2 policy of the fixed key, which the scenario can add again.
ENCRYPTED = 'encrypted() { mkdir -p "$1"; sg policy "$1" "$(sg add_key "$2")" || echo "@@ no policy on $1"; }\n'


def machine(box):
    if not GUEST or not os.path.exists(GUEST):
        raise Skip("the storage helper of the aarch64 build is missing (ROTCOPY_STORAGE_GUEST)")
    found = Machine(box, modules=STORAGE_MODULES, make_disks=False)
    if found.arch != "arm64":
        raise Skip("the storage cases run on the 64-bit machine")
    for tool in ("mkfs.vfat", "mkfs.exfat"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ["PATH"].split(":")):
            raise Skip(f"{tool} is missing (scripts/setup installs it)")
    found.disks = []
    for name, mkfs in (("f2fs", F2FS), ("ext4", EXT4), ("vfat", ["mkfs.vfat"]), ("exfat", ["mkfs.exfat"])):
        disk = box.path(f"{name}.img")
        with open(disk, "wb") as f:
            f.truncate(DISK_SIZE)
        sh(*mkfs, disk)
        found.disks.append(disk)
    return found


def boot(box, scenario, found=None, **options):
    with open(GUEST, "rb") as f:
        guest = f.read()
    found = found or machine(box)
    lines = found.boot(RUN + ENCRYPTED + CARDS + scenario, mounts=MOUNTS,
                       files=[("storage_guest", stat.S_IFREG | 0o755, guest)], **options)
    return lines if options.get("cut_at") else lines[:-1]  # a cut machine never ends its scenario


def copied(source, copy):
    return [f"Copied '{source}' -> '{copy}'", "status 0"]


# Encryption ------------------------------------------------------------------------------

def encrypt(mount):
    """Copies of a file, a directory and a link from one policy into another: each is
    under the destination's policy and stays readable once the source's key is
    removed. A destination whose key is removed refuses the copy ("Required key not
    available") with nothing made or pruned; one under a locked directory cannot be
    made; a source in a locked directory does not exist."""
    def case(box):
        lines = boot(box, f"""M={mount}
encrypted $M/src $M; K2=$(sg key_byte $M 0x33); mkdir $M/dst; sg policy $M/dst $K2
echo "the source" > $M/src/f; mkdir $M/src/d; ln -s f $M/src/l
r $M/src/f $M/dst f 3; r $M/src/d $M/dst d 3; r $M/src/l $M/dst l 3
K=$(sg add_key $M); sg remove_key $M $K
cat $M/dst/f_01; ls -A $M/dst/d_01 | wc -l; readlink $M/dst/l_01
ls $M/src | grep -c '^f$'
r $M/src/f $M/dst f 3
K3=$(sg key_byte $M 0x44); mkdir $M/locked; sg policy $M/locked $K3
mkdir $M/locked/sub
for n in 01 02 03 04; do echo old > $M/locked/data_$n; done
sg remove_key $M $K3
echo "another source" > /tmp/source
r /tmp/source $M/locked data 3
ls $M/locked | wc -l
r /tmp/source $M/locked/sub data 3
""")
        dst, locked = f"{mount}/dst", f"{mount}/locked"
        expect_equal(f"encrypted copies on {mount}", lines, [
            *copied(f"{mount}/src/f", f"{dst}/f_01"), *copied(f"{mount}/src/d", f"{dst}/d_01"),
            *copied(f"{mount}/src/l", f"{dst}/l_01"),
            "the source", "0", "f",
            "0", f"error: {mount}/src/f does not exist", "status 255",
            f"Error copying '/tmp/source' -> '{locked}/data_01': Required key not available", "status 1",
            "5",
            f"error: could not create dir: {locked}/sub", "status 255"])
    return case


def long_link_into_an_encrypted_directory(box):
    """A link whose target is 4094 bytes cannot be held in an encrypted directory,
    whose link targets are encrypted at a greater length: the copy fails with the
    filesystem's reason, and nothing is left, no staging directory either."""
    target = "./" * 2045 + "file"  # /tmp/file, 4094 bytes long
    lines = boot(box, f"""encrypted /data/dst /data
echo inside > /tmp/file; ln -s {target} /tmp/long
r /tmp/long /data/dst link 3
ls -A /data/dst | wc -l
""")
    expect_equal("a long link into an encrypted directory", lines, [
        "Error copying '/tmp/long' -> '/data/dst/link_01': File name too long", "status 1", "0"])


# Names that fold -------------------------------------------------------------------------

NFC, NFD = unicodedata.normalize("NFC", "café"), unicodedata.normalize("NFD", "café")
# Each directory, how it is made, and whether it folds NFC and NFD into one name (the
# casefolded ones do, with Unicode's normalisation; FAT and exFAT fold case only).
FOLDING = [("/data/cf", "mkdir /data/cf; sg set /data/cf casefold", True),
           ("/ext/cf", "mkdir /ext/cf; sg set /ext/cf casefold", True),
           ("/data/ecf", "mkdir /data/ecf; sg set /data/ecf casefold; encrypted /data/ecf /data", True),
           ("/fat/cf", "mkdir /fat/cf", False),
           ("/exfat/cf", "mkdir /exfat/cf", False)]
# Another case at the next number, the prefix typed in another case, the prefix in NFD
# after a copy in NFC: the entries there, the prefix, and the first number whose name
# is free where NFC and NFD fold together, and where they do not.
SPELLINGS = [("another_case", ["Data_05", "data_06", "DATA_07"], "data", 8, 8),
             ("prefix_case", ["data_01"], "DATA", 2, 2),
             ("normalisation", [f"{NFC}_01"], NFD, 2, 1)]


def casefold(box):
    """In every directory that folds names, each spelling case: two runs, each to the
    first number whose name is free, the entries in other spellings never counted or
    deleted."""
    script, expected = [], []
    for directory, make, normalises in FOLDING:
        script.append(make)
        for what, others, prefix, folded, unfolded in SPELLINGS:
            dest = f"{directory}/{what}"
            script.append(f"mkdir {dest}; for n in {' '.join(others)}; do echo other > {dest}/$n; done")
            script.append(f"r /tmp/source {dest} {prefix} 5; r /tmp/source {dest} {prefix} 5")
            script.append(f"echo '@@ {dest}'; for f in {dest}/*; do echo \"${{f##*/}}\"; done")
            first = folded if normalises else unfolded
            made = [f"{prefix}_{n:02d}" for n in (first, first + 1)]
            expected += [*copied("/tmp/source", f"{dest}/{made[0]}"), *copied("/tmp/source", f"{dest}/{made[1]}"),
                         f"@@ {dest}", *sorted(others + made, key=lambda n: n.encode())]
    lines = boot(box, "echo source > /tmp/source\n" + "\n".join(script) + "\n")
    # The shell's glob sorts the names by their bytes.
    expect_equal("runs among names in other spellings", lines, expected)


# Compression -----------------------------------------------------------------------------

FS_COMPR_FL = 0x4


def compress(box):
    """A copy into a compressed f2fs directory is compressed like a file made there by
    name: its flags hold FS_COMPR_FL and it has compressed blocks, for a compressible
    file, a sparse one and a 64 MiB one."""
    lines = boot(box, """mkdir /data/c; sg set /data/c compress; mkdir /data/src
yes 'a line that compresses' | head -c 204800 > /data/src/text
dd if=/data/src/text of=/data/src/sparse bs=65536 count=1 seek=16 2>/dev/null
yes 'sixty-four' | head -c 67108864 > /data/src/large
for f in text sparse large; do
  r /data/src/$f /data/c $f 3
  cmp /data/src/$f /data/c/${f}_01 && echo "$f whole"
  echo "$f flags $(sg flags /data/c/${f}_01) blocks $(sg compressed_blocks /data/c/${f}_01 2>&1)"
done
""", seconds=600)
    shown = {line.split()[0]: line for line in lines if line.split()[1:2] == ["flags"]}
    for name in ("text", "sparse", "large"):
        words = shown.get(name, "").split()
        if len(words) != 5 or not int(words[2], 16) & FS_COMPR_FL or int(words[4]) == 0:
            raise Failure(f"{name}'s copy is not compressed ({shown.get(name)}):\n" + "\n".join(lines))
    expect_equal("the compressed copies", [line for line in lines if line.split()[1:2] != ["flags"]],
                 [line for f in ("text", "sparse", "large")
                  for line in (*copied(f"/data/src/{f}", f"/data/c/{f}_01"), f"{f} whole")])


# Power cuts ------------------------------------------------------------------------------

def power_cut(kind):
    """Six older copies and one run in an encrypted, a casefolded or a compressed f2fs
    directory, the power cut the moment the run reports status 0: after the next boot
    (the key added again), the copy is whole and the older copies are as they were,
    but the one pruned."""
    make = {"encrypt": "encrypted $DIR /data", "casefold": "mkdir $DIR; sg set $DIR casefold",
            "compress": "mkdir $DIR; sg set $DIR compress"}[kind]

    def case(box):
        found = machine(box)
        older = " ".join(f"{n:02d}" for n in range(1, 7))
        made = boot(box, f'DIR=/data/logs; {make}\n'
                         f'for n in {older}; do head -c {COPY_SIZE} /dev/urandom > $DIR/data_$n; done\n'
                         f'head -c {COPY_SIZE} /dev/urandom > /tmp/crash.txt\n'
                         'sync\n'
                         'cd $DIR; md5sum data_* /tmp/crash.txt | sed "s/^/before /"; cd /\n'
                         '/rotcopy /tmp/crash.txt $DIR data 5 2>&1\n'
                         'echo "@@ status $?"\n'
                         'sleep 600\n', found, cut_at="@@ status")
        expect_equal("the run before the cut", [l for l in made if not l.startswith("before ")],
                     ["Copied '/tmp/crash.txt' -> '/data/logs/data_07'", "@@ status 0"])
        sums = dict(reversed(line.split()[1:3]) for line in made if line.startswith("before "))
        unlock = "sg add_key /data > /dev/null\n" if kind == "encrypt" else ""
        kept = boot(box, unlock + "cd /data/logs && md5sum data_*\n", found)
        got = dict(reversed(line.split()[:2]) for line in kept if len(line.split()) == 2)
        expected = {name: digest for name, digest in sums.items() if name.startswith("data_") and name != "data_01"}
        expected["data_07"] = sums["/tmp/crash.txt"]
        expect_equal(f"copies in a {kind} directory after the power cut (md5 by name)", got, expected)
    return case


CASES = {
    "encrypt_on_f2fs": encrypt("/data"),
    "encrypt_on_ext4": encrypt("/ext"),
    "encrypt_long_link_on_f2fs": long_link_into_an_encrypted_directory,
    "casefold_on_f2fs_ext4_and_cards": casefold,
    "compress_on_f2fs": compress,
    **{f"power_cut_{kind}_on_f2fs": power_cut(kind) for kind in ("encrypt", "casefold", "compress")},
}

if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES))
