#!/usr/bin/env python3
"""Strict reader of the Prometheus text exposition format (0.0.4) as braidhub
writes it.  Reads the text on stdin; exits 1 with one line per fault, else
prints the samples as JSON: [[name, {label: value}, number], ...].

Checked: every family has HELP and TYPE before its samples, its samples stand
together, types are counter or gauge, counters end in _total and are not
negative, names carry the prefix braidhub_, label syntax and escapes, values
are numbers, and no series appears twice."""
import json
import math
import re
import sys

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(r"^(%s)(?:\{(.*)\})? (\S+)$" % NAME)
LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')


def labels_of(text, faults, n):
    out, pos = {}, 0
    while pos < len(text):
        m = LABEL.match(text, pos)
        if not m:
            faults.append("line %d: bad labels {%s}" % (n, text))
            return out
        name, value = m.group(1), m.group(2)
        if re.search(r'\\[^\\"n]', value):
            faults.append("line %d: bad escape in label %s" % (n, name))
        if name in out:
            faults.append("line %d: label %s twice" % (n, name))
        out[name] = value.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")
        pos = m.end()
    return out


def main():
    faults, samples = [], []
    helps, types, done, seen = {}, {}, set(), set()
    current = None
    for n, line in enumerate(sys.stdin.read().split("\n"), 1):
        if line == "":
            continue
        if line.startswith("#"):
            m = re.match(r"^# (HELP|TYPE) (%s) (.+)$" % NAME, line)
            if not m:
                faults.append("line %d: bad comment %r" % (n, line))
                continue
            kind, name, rest = m.groups()
            table = helps if kind == "HELP" else types
            if name in table:
                faults.append("line %d: second %s for %s" % (n, kind, name))
            if name in done:
                faults.append("line %d: %s for %s after its samples" % (n, kind, name))
            table[name] = rest
            if kind == "TYPE" and rest not in ("counter", "gauge"):
                faults.append("line %d: type %s of %s" % (n, rest, name))
            continue
        m = SAMPLE.match(line)
        if not m:
            faults.append("line %d: not a sample %r" % (n, line))
            continue
        name, ltext, vtext = m.groups()
        if not name.startswith("braidhub_"):
            faults.append("line %d: %s lacks the braidhub_ prefix" % (n, name))
        if name not in types or name not in helps:
            faults.append("line %d: %s without HELP and TYPE before it" % (n, name))
        if current != name:
            if name in done:
                faults.append("line %d: samples of %s are not together" % (n, name))
            if current:
                done.add(current)
            current = name
        try:
            value = float(vtext)
        except ValueError:
            faults.append("line %d: value %r" % (n, vtext))
            continue
        if types.get(name) == "counter":
            if not name.endswith("_total"):
                faults.append("line %d: counter %s does not end in _total" % (n, name))
            if value < 0 or math.isnan(value):
                faults.append("line %d: counter %s is %s" % (n, name, vtext))
        labels = labels_of(ltext or "", faults, n)
        key = (name, tuple(sorted(labels.items())))
        if key in seen:
            faults.append("line %d: series %s%s twice" % (n, name, labels))
        seen.add(key)
        samples.append([name, labels, value])
    if faults:
        print("\n".join(faults))
        return 1
    json.dump(samples, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
