#!/usr/bin/env python3
"""Where start to window goes: for each run, the wall time from spawning the
binary to its "phase=window" line, and the CPU time (user + system, ms) each
process of its tree (the program, the WebKit web and network processes) has
spent by then. Subjects alternate order each round; run under its own display
and session bus (DISPLAY, DBUS_SESSION_BUS_ADDRESS), pinned to CORES (4-5).
Usage: start_cpu.py <rounds> name='binary args' [name='binary args' ...]"""
import os, shlex, shutil, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "anchors"))
from common import tree

rounds = int(sys.argv[1])
subjects = [(a.split("=", 1)[0], shlex.split(a.split("=", 1)[1])) for a in sys.argv[2:]]
tick = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / tick
    except OSError:
        return 0.0


seen = {name: [] for name, _ in subjects}
for r in range(rounds):
    for name, cmd in (subjects if r % 2 == 0 else subjects[::-1]):
        home = tempfile.mkdtemp()
        os.makedirs(home + "/run", mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home + "/run", QUILLMORNE_LOG="info",
                   GTK_OVERLAY_SCROLLING="0")
        err = open(home + "/stderr", "wb")
        t0 = time.monotonic()
        p = subprocess.Popen(["taskset", "-c", os.environ.get("CORES", "4-5")] + cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err, env=env, start_new_session=True)
        t1 = None
        while time.monotonic() - t0 < 60 and p.poll() is None:
            if b"phase=window" in open(home + "/stderr", "rb").read():
                t1 = time.monotonic()
                break
            time.sleep(0.003)
        per = {}
        for q in tree(p.pid):
            try:
                per[open("/proc/%d/comm" % q).read().strip()] = cpu_ms(q)
            except OSError:
                pass
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        shutil.rmtree(home, ignore_errors=True)
        if t1 is None:
            print("%-8s no window" % name, flush=True)
            continue
        seen[name].append((t1 - t0) * 1000)
        print("%-8s %5.0f ms  cpu %s" % (name, (t1 - t0) * 1000, "  ".join("%s=%.0f" % kv for kv in per.items())),
              flush=True)
for name, v in seen.items():
    if v:
        print("%-8s median %.0f ms [%.0f-%.0f]" % (name, statistics.median(v), min(v), max(v)))
