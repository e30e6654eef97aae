#!/usr/bin/env python3
"""Processor time of the running program while nothing happens.

    bench/idle_cpu.py [--program PATH] [--seconds N] [--settle N] [--live-metadata] [--keep-root]

Starts qel-vask in isolated line mode (--vorna-root in a temporary folder, --rpc),
gives it one connection (to a closed port: nothing is sent), switches tracing on
(the gateway, the trace writer and the local bridge run) and
asks for the dashboard address (the dashboard server runs), then sends nothing for
--seconds (default 60) after --settle seconds (default 5). It prints the program's
processor time over that minute from /proc/PID/stat (user and system, all threads)
as a share of one core, and for every thread that woke up its wake-ups
(voluntary and involuntary context switches, /proc/PID/task/TID/status) and what
it was waiting in at the end (/proc/PID/task/TID/wchan).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from big_message_memory import Program  # the line-mode driver both scripts share

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of stat(5); the split starts at field 3.
    return int(fields[11]) + int(fields[12])


def switches(pid, tid):
    counts = {}
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                key, value = line.split(":")
                counts[key] = int(value)
    return counts.get("voluntary_ctxt_switches", 0) + counts.get("nonvoluntary_ctxt_switches", 0)


def read_small(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads(pid):
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            found[tid] = (switches(pid, tid), cpu_ticks(f"/proc/{pid}/task/{tid}/stat"))
        except (OSError, ValueError):
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "release", "src", "qel-vask"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--keep-root", action="store_true")
    parser.add_argument("--live-metadata", action="store_true",
                        help="also run the metadata scheduler against the public registry (--vorna-live-metadata)")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qv-idle-")
    root = os.path.join(work, "root")
    err = open(os.path.join(work, "program-stderr.txt"), "w")
    # Tracing needs a connection selected for a client; nothing is ever sent to it.
    first = Program(options.program, root, err)
    first.call(1, "getState", [])
    first.finish()
    settings_path = os.path.join(root, "settings.json")
    with open(settings_path) as f:
        settings = json.load(f)
    settings["connections"] = [{"id": "c1", "displayName": "Idle upstream", "baseUrl": "http://127.0.0.1:9/v1",
                                "bearerToken": "sk-bench", "adapter": "responses", "codexModel": "m1"}]
    settings["selected"] = {"codex": "c1", "claude": "c1"}
    with open(settings_path, "w") as f:
        json.dump(settings, f, indent=2)

    program = Program(options.program, root, err, ["--vorna-live-metadata"] if options.live_metadata else [])
    pid = program.proc.pid
    tracing = program.call(1, "toggleTracing", [True])
    base = tracing.get("result", {}).get("localBaseUrl", "")
    dashboard = program.call(2, "getDashboardUrl", [])
    if not base.startswith("http://127.0.0.1:") or not dashboard.get("ok"):
        print("the gateway or the dashboard did not start:", tracing, dashboard)
        program.finish()
        return 1
    print(f"program {options.program} pid {pid}, gateway {base}, data folder {root}")
    time.sleep(options.settle)

    before_threads = threads(pid)
    before = cpu_ticks(f"/proc/{pid}/stat")
    started = time.monotonic()
    time.sleep(options.seconds)
    after = cpu_ticks(f"/proc/{pid}/stat")
    elapsed = time.monotonic() - started
    after_threads = threads(pid)

    share = (after - before) / TICKS / elapsed * 100
    print(f"idle for {elapsed:.1f} s: {after - before} ticks of {1 / TICKS * 1000:.0f} ms, "
          f"{share:.2f} % of one core; {len(after_threads)} threads")
    woke = 0
    for tid, (wakes, ticks) in sorted(after_threads.items(), key=lambda item: int(item[0])):
        was_wakes, was_ticks = before_threads.get(tid, (0, 0))
        if wakes == was_wakes:
            continue
        woke += 1
        print(f"  thread {tid} ({read_small(f'/proc/{pid}/task/{tid}/comm')}): {wakes - was_wakes} wake-ups, "
              f"{ticks - was_ticks} ticks, waits in {read_small(f'/proc/{pid}/task/{tid}/wchan')}")
    if woke == 0:
        print("  no thread woke up")

    code = program.finish()
    err.close()
    if options.keep_root:
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
