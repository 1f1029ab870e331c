#!/usr/bin/env python3
"""Fails unless every case a suite skipped is one its flavour expects to skip.

    check_skips.py JUNIT EXPECTED

JUNIT is the report `ctest --output-junit` wrote; EXPECTED lists, one name a line,
the cases the flavour skips by design (`#` begins a comment: the reason). A skip
that is not listed fails, with the reason the case gave; a case listed that ran
is named, so the list can shrink.
"""

import sys
import xml.etree.ElementTree as ET


def expected_skips(path):
    with open(path) as f:
        return {line.split("#", 1)[0].strip() for line in f} - {""}


def skipped_cases(junit):
    """Each skipped case's name and the last line of its output: its reason."""
    skipped = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            lines = (case.findtext("system-out") or "").strip().splitlines()
            skipped[case.get("name")] = lines[-1] if lines else "(no reason given)"
    return skipped


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    junit, listed = argv[1], argv[2]
    skipped, expected = skipped_cases(junit), expected_skips(listed)
    unexpected = sorted(set(skipped) - expected)
    for name in unexpected:
        print(f"unexpected skip: {name}: {skipped[name]}")
    ran = sorted(name for name in expected - set(skipped)
                 if any(case.get("name") == name for case in ET.parse(junit).getroot().iter("testcase")))
    for name in ran:
        print(f"listed in {listed} as a skip, but it ran: {name}")
    print(f"skips: {len(skipped)}, each one {listed} expects" if not unexpected
          else f"{len(unexpected)} skips that {listed} does not expect")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
