#!/usr/bin/python3
"""Closing summary of a ctest run: the cases that were skipped, with their reasons, and
the count of cases that passed, failed and were skipped.

Usage: scripts/test_summary.py CTEST_JUNIT REPORT_DIR

CTEST_JUNIT is ctest's own report (--output-junit): which entries ran. REPORT_DIR holds
one JUnit report per entry, <entry>.xml, written by GoogleTest (GTEST_OUTPUT) or pytest
(--junitxml). A skipped case is invisible in a green run otherwise: GoogleTest's brief
output and pytest's -q name none, and ctest shows only the output of failed entries.

The last line is "test.sh: N passed, N failed, N skipped", counted over every case of the
entries that ran, and is printed only when each of those entries left its report: a count
that left one out would not be the run's.
"""
import os
import sys
import xml.etree.ElementTree as ET


def case_name(case):
    cls = case.get("classname", "")
    name = case.get("name", "")
    if case.get("file") is not None:  # GoogleTest names its source file
        return f"{cls}.{name}"
    return f"{cls}::{name}"  # pytest: the module's dotted path


def skip_reason(case, skipped):
    if skipped is None:
        return "disabled" if case.get("result") == "suppressed" else "not run"
    text = skipped.get("message") or skipped.text or ""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    # GoogleTest puts "file:line" first and the reason under it.
    if len(lines) > 1 and lines[0].rsplit(":", 1)[-1].isdigit():
        lines = lines[1:]
    return " ".join(lines) or "no reason given"


def read_report(path):
    """(passed, failed, [(case, reason)]) of one entry's report."""
    passed = failed = 0
    skips = []
    for case in ET.parse(path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif skipped is not None or case.get("result") in ("skipped", "suppressed") or case.get("status") == "notrun":
            skips.append((case_name(case), skip_reason(case, skipped)))
        else:
            passed += 1
    return passed, failed, skips


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    ctest_junit, report_dir = sys.argv[1], sys.argv[2]
    entries = [case.get("name") for case in ET.parse(ctest_junit).getroot().iter("testcase")
               if case.get("status") != "notrun"]
    passed = failed = 0
    skips = []
    missing = []
    for entry in entries:
        path = os.path.join(report_dir, entry + ".xml")
        if not os.path.exists(path):
            missing.append(entry)
            continue
        p, f, s = read_report(path)
        passed += p
        failed += f
        skips += [(entry, case, reason) for case, reason in s]

    # One line per entry and reason, so that many cases skipped for one reason stay short.
    print(f"skipped: {len(skips)}")
    by_reason = {}
    for entry, case, reason in skips:
        by_reason.setdefault((entry, reason), []).append(case)
    for (entry, reason), cases in by_reason.items():
        named = ", ".join(cases[:3]) + (f" and {len(cases) - 3} more" if len(cases) > 3 else "")
        print(f"  {entry}: {reason}: {named}")
    if missing:
        print(f"test.sh: no case report from {', '.join(missing)}; cases not counted")
        return
    print(f"test.sh: {passed} passed, {failed} failed, {len(skips)} skipped")


if __name__ == "__main__":
    main()
