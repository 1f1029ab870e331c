#!/usr/bin/env python3
"""Randomized runs of the built binary checked against a small model of the rotation.

It builds random destination directories (copies with random numbers and leading zeros,
look-alike names, directories, links, pipes), runs the tool several times on each with
random prefixes and maxnum, and after every run compares the whole directory with what
the model says: which copies are deleted, the new copy's name and bytes, the message and
the status. Numbers must only grow across the runs on one directory.

    model_test.py [--long]     ROTCOPY_MODEL_SEED and ROTCOPY_MODEL_RUNS override the defaults
"""

import os
import random
import re
import sys

from e2e_harness import Failure, Sandbox, describe

MAX_NUMBER = 2**31 - 1
PREFIXES = ["data", "a.b", "a+b", "(x", "log[1]", "p*", "a%d", "x_1", "caf\u00e9"]


def look_alikes(prefix, rng):
    """Names that resemble copies of prefix but are not."""
    mutated = re.sub(r"[.+*(\[\]%]", "X", prefix)
    names = [prefix + "_", prefix + "_12a", prefix + "-12", prefix + "_5.bak", "x" + prefix + "_4",
             prefix + "_1_2", prefix.upper() + "_3", prefix + "_ 7", prefix + "_99999999999"]
    if mutated != prefix:
        names.append(mutated + "_8")
    return rng.sample(names, rng.randint(0, 4))


def copy_name(prefix, number, rng):
    """A name the tool recognises as number, sometimes with more or fewer leading zeros."""
    width = rng.choice([1, 2, 2, 3, 5])
    return f"{prefix}_{number:0{width}d}"


def populate(box, prefix, rng):
    os.mkdir(box.dest)
    numbers = rng.sample(range(0, 130), rng.randint(0, 12))
    if rng.random() < 0.05:
        numbers.append(MAX_NUMBER - rng.randint(0, 1))
    for number in numbers:
        name = copy_name(prefix, number, rng)
        kind = rng.random()
        path = os.path.join(box.dest, name)
        if kind < 0.8:
            box.write(path, f"old {name}\n".encode())
        elif kind < 0.9:
            target = f"target_{number}"
            box.write(os.path.join(box.dest, target), b"target\n")
            os.symlink(target, path)
        elif kind < 0.95:
            os.mkdir(path)
        else:
            os.symlink("missing", path)
    for name in look_alikes(prefix, rng):
        box.write(os.path.join(box.dest, name), b"look-alike\n")


def recognised(dest, prefix):
    """The model of recognition: the literal prefix, "_", digits, within 32 bits, naming a
    regular file or a link to one."""
    copies = {}
    for name in os.listdir(dest):
        if not name.startswith(prefix + "_"):
            continue
        digits = name[len(prefix) + 1:]
        if not re.fullmatch(r"[0-9]+", digits) or int(digits) > MAX_NUMBER:
            continue
        if os.path.isfile(os.path.join(dest, name)):
            copies[int(digits)] = name
    return copies


def predict(box, prefix, maxnum):
    """What one run must do: (status, standard error, directory afterwards, the number
    the run takes, or None when it takes none)."""
    before = describe(box.dest)
    copies = recognised(box.dest, prefix)
    next_number = max(copies, default=0) + 1
    if next_number > MAX_NUMBER:
        return 255, f"error: no copy number is left after '{box.dest}/{copies[MAX_NUMBER]}'\n", before, None
    new_name = f"{prefix}_{next_number:02d}"
    new_path = f"{box.dest}/{new_name}"
    if new_name in before:
        # A taken name fails the run before anything is deleted.
        return 1, f"Error copying '{box.source}' -> '{new_path}': File exists\n", before, next_number
    after = dict(before)
    for number in sorted(copies)[:max(0, len(copies) - maxnum)]:
        del after[copies[number]]
    after[new_name] = box.source_content
    return 0, f"Copied '{box.source}' -> '{new_path}'\n", after, next_number


def check_directory(box, prefix, rng, runs):
    populate(box, prefix, rng)
    highest_used = max(recognised(box.dest, prefix), default=0)
    for _ in range(runs):
        maxnum = rng.choice([1, 1, 2, 3, 5, 8])
        box.source_content = rng.randbytes(rng.choice([0, 1, 63, 64, 65, 4096, 70000]))
        box.write(box.source, box.source_content)
        status, err, after, number = predict(box, prefix, maxnum)
        got_status, got_err = box.run([box.source, box.dest, prefix, str(maxnum)])
        context = f"prefix {prefix!r}, maxnum {maxnum}, directory before {sorted(describe(box.dest))}"
        if (got_status, got_err) != (status, err):
            raise Failure(f"{context}: expected {status} {err!r}, got {got_status} {got_err!r}")
        found = describe(box.dest)
        if found != after:
            missing = sorted(set(after) - set(found))
            extra = sorted(set(found) - set(after))
            changed = sorted(n for n in set(after) & set(found) if after[n] != found[n])
            raise Failure(f"{context}: missing {missing}, unexpected {extra}, changed {changed}")
        if number is not None and status == 0:
            if number <= highest_used:
                raise Failure(f"{context}: number {number} is not above {highest_used}")
            highest_used = number


def main(argv):
    long_mode = "--long" in argv
    seed = int(os.environ.get("ROTCOPY_MODEL_SEED", "20261222"))
    runs = int(os.environ.get("ROTCOPY_MODEL_RUNS", "20000" if long_mode else "300"))
    rng = random.Random(seed)
    done = 0
    while done < runs:
        box = Sandbox()
        try:
            prefix = rng.choice(PREFIXES)
            per_directory = min(rng.randint(1, 6), runs - done)
            check_directory(box, prefix, rng, per_directory)
            done += per_directory
        except Failure as failure:
            print(f"FAILED with seed {seed} after {done} runs: {failure}")
            return 1
        finally:
            box.close()
    print(f"ok: {done} runs against the model, seed {seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
