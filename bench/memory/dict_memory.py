#!/usr/bin/env python3
"""Headless memory over many dictations' worth of commands, with the driver of
bench/anchors/head.py (`dict`: context, mute, overlay show/updates/hide, paste,
restore, a debug log line and a store_set per dictation). Prints the marks and
the growth per dictation after warm-up (from the first mark at or after
`--from`, default 1000, to the last), for resident anonymous memory, PSS and
VmRSS. The aim is flat: the growth per dictation near zero.

Usage: dict_memory.py <program> [dictations] [--from N] [--pin CORE]
  e.g. bench/memory/dict_memory.py build-bench/quillmorne 4000 --pin 6"""
import json, os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
head = os.path.join(here, "..", "anchors", "head.py")

args = sys.argv[1:]
pin, start = None, 1000
rest = []
while args:
    a = args.pop(0)
    if a == "--pin":
        pin = args.pop(0)
    elif a == "--from":
        start = int(args.pop(0))
    else:
        rest.append(a)
program = os.path.abspath(rest[0])
n = int(rest[1]) if len(rest) > 1 else 4000
out = tempfile.mktemp(suffix=".json")
cmd = [sys.executable, head, "dict", program, str(n), out]
if pin is not None:
    cmd = ["taskset", "-c", pin] + cmd
subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
data = json.load(open(out))
os.unlink(out)
marks = {int(k): v for k, v in data["marks"].items()}
print("dictations  RssAnon kB  Pss kB  VmRSS kB")
for k in sorted(marks):
    m = marks[k]
    print("%10d  %10d  %6.0f  %8d" % (k, m["RssAnon"], m["Pss"], m["VmRSS"]))
first = min((k for k in marks if k >= start), default=None)
last = max(marks)
if first is not None and last > first:
    span = last - first
    print("growth per dictation from %d to %d: RssAnon %+.3f kB, Pss %+.3f kB, VmRSS %+.3f kB" % (
        first, last, (marks[last]["RssAnon"] - marks[first]["RssAnon"]) / span,
        (marks[last]["Pss"] - marks[first]["Pss"]) / span, (marks[last]["VmRSS"] - marks[first]["VmRSS"]) / span))
print("failed calls:", sum(data["fails"].values()))
