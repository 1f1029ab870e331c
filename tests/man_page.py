#!/usr/bin/env python3
"""Cases on the man page against the code.

    man_page.py --list     the names of the cases
    man_page.py CASE...    runs them
"""

import glob
import os
import re
import sys

from e2e_harness import Failure, case, expect_equal, run_cases

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def read(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return f.read()


def roff_text(line):
    """The text of one roff line: a font macro's arguments joined as roff joins them."""
    line = line.replace("\\(aq", "'").replace("\\-", "-").replace("\\~", " ")
    macro, _, rest = line.partition(" ")
    words = re.findall(r'"([^"]*)"|(\S+)', rest)
    words = [quoted or plain for quoted, plain in words]
    if macro in (".B", ".I"):
        return " ".join(words)
    return "".join(words)


def diagnostics(page):
    """The first line of every entry of the DIAGNOSTICS section, as text."""
    section = page.split(".SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
    lines = section.splitlines()
    return [roff_text(lines[i + 1]) for i, line in enumerate(lines) if line == ".TP"]


def message_patterns(source):
    """Every message's format, in the order of messages.cpp, as a pattern: what
    the run fills in matches anything."""
    formats = re.findall(r'std::fp(?:rintf|uts)\((?:stderr, )?"((?:[^"\\]|\\.)*)"', source)
    return [re.compile(re.escape(f.replace("\\n", "")).replace("%s", "(.*)").replace("%d", "(.*)")) for f in formats]


@case
def diagnostics_match_messages(box):
    """The man page's DIAGNOSTICS and messages.cpp list the same lines, one for one, in one order."""
    entries = diagnostics(read("docs", "rotcopy.1.in"))
    patterns = message_patterns(read("src", "messages.cpp"))
    if len(entries) != len(patterns):
        raise Failure(f"{len(entries)} entries in the man page, {len(patterns)} messages in the code")
    for entry, pattern in zip(entries, patterns):
        if not pattern.fullmatch(entry):
            raise Failure(f"the man page's {entry!r} is not the code's {pattern.pattern!r}")


def include_floors():
    """Each unit's floor: 0 for one that includes no other unit, else one above the
    highest it includes."""
    includes = {}
    for path in glob.glob(os.path.join(ROOT, "src", "*.?pp")):
        unit = os.path.basename(path).split(".")[0]
        with open(path) as f:
            includes.setdefault(unit, set()).update(set(re.findall(r'#include "(\w+)\.hpp"', f.read())) - {unit})
    floors = {}

    def floor(unit):
        if unit not in floors:
            floors[unit] = max((floor(other) + 1 for other in includes.get(unit, ()) if other != "build_config"),
                               default=0)
        return floors[unit]
    return {unit: floor(unit) for unit in includes}


@case
def floors_are_the_includes(box):
    """ARCHITECTURE.md's table of floors puts each unit where its includes put it."""
    table = read("docs", "ARCHITECTURE.md").split("| floor | units |\n", 1)[1].split("\n\n", 1)[0]
    documented = {unit: int(row.split("|")[1]) for row in table.splitlines()[1:]
                  for unit in re.findall(r"`(\w+)`", row.split("|")[2])}
    expect_equal("the units' floors", documented, include_floors())


@case
def performance_figures_are_the_reports(box):
    """Every figure docs/performance.md gives stands in docs/benchmarks.md, the
    report bench/run writes, so that the two cannot drift apart."""
    text = re.sub(r"\(benchmarks\.md[^)]*\)", "", read("docs", "performance.md"))
    figures = r"\d[\d,.]*\d|\d"
    missing = sorted(set(re.findall(figures, text)) - set(re.findall(figures, read("docs", "benchmarks.md"))))
    if missing:
        raise Failure(f"figures of docs/performance.md that docs/benchmarks.md does not hold: {missing}")


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv))
