#!/usr/bin/env python3
"""Checks the two decisions of insn_count.py that the count check rests on:
how the instruction log is cut into operations, and which differences from
the record fail the check."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import insn_count  # noqa: E402

BEGIN, END = 0x1000, 0x1010
MARKS = (0x1000, 0x20)


def log(*pcs):
    return [f"Trace 0: 0x7f0000 [00000000/{pc:08x}/104000b3/00000201] \n".encode() for pc in pcs]


class CutLog(unittest.TestCase):
    def test_counts_between_marker_calls(self):
        cases = [
            ("one operation", log(0x9000, BEGIN, 0x9000, 0x9004, END), [2]),
            ("markers' own instructions skipped",
             log(BEGIN, BEGIN + 1, 0x9000, END, END + 1, END + 2), [1]),
            ("instructions outside operations skipped",
             log(0x9000, BEGIN, END, 0x9000, BEGIN, 0x9000, 0x9000, 0x9000, END, 0x9000), [0, 3]),
            ("lines that are not traces ignored",
             [b"Linking TBs\n"] + log(BEGIN, 0x9000, END), [1]),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                self.assertEqual(insn_count.cut_log(lines, BEGIN, END, MARKS), want)

    def test_unpaired_markers_are_refused(self):
        for name, lines in [("begin twice", log(BEGIN, BEGIN, 0x9000)),
                            ("end first", log(END, BEGIN, END)),
                            ("no end", log(BEGIN, 0x9000))]:
            with self.subTest(name), self.assertRaises(insn_count.Failure):
                insn_count.cut_log(lines, BEGIN, END, MARKS)


class Check(unittest.TestCase):
    RECORD = {"image": {"counts": {"A": 1000, "B": 50}}}

    def problems(self, counts):
        return insn_count.check(counts, self.RECORD, "image", "record.json")

    def test_growth_beyond_two_percent_fails(self):
        cases = [
            ("equal", {"A": 1000, "B": 50}, 0),
            ("two percent more", {"A": 1020, "B": 51}, 0),
            ("just over two percent", {"A": 1021, "B": 50}, 1),
            ("both over", {"A": 1100, "B": 52}, 2),
            ("fewer instructions", {"A": 10, "B": 1}, 0),
            ("case gone", {"A": 1000}, 1),
            ("case added", {"A": 1000, "B": 50, "C": 5}, 1),
        ]
        for name, counts, n in cases:
            with self.subTest(name):
                self.assertEqual(len(self.problems(counts)), n, self.problems(counts))

    def test_build_not_recorded_fails(self):
        self.assertEqual(len(insn_count.check({"A": 1}, self.RECORD, "host", "record.json")), 1)


if __name__ == "__main__":
    unittest.main()
