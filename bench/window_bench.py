#!/usr/bin/env python3
"""Start-up of the desktop window: time from process start to the page's first paint, and the
resident memory of the whole process tree (the program and WebKit's processes) 2 s later.

Usage: bench/window_bench.py BUILD/desktop/spotra_desktop_app [repeats] [BUILD/bench/webkit_floor]
Runs under Xvfb with its own D-Bus session (re-runs itself through xvfb-run and dbus-run-session
when there is no display). Every start gets fresh per-user folders and no models, so the page
shows the engine's error, as on a first start. Prints one table; targets: first paint within 1 s,
memory within 400 MB. The CPU time the process tree spent until the first paint is printed too: on
a busy machine it shows what the wall-clock time would be without the other load.

With the third argument, every start of the program is followed by a start of the bare WebKitGTK
window (bench/webkit_floor.cpp: the same WebKit settings, an empty page), the floor of the
program's start-up, and the ratio of the two medians is printed. A second table splits the
program's start into the phases it prints on standard error (desktop/shell/start_trace.h): the
wall time from process start and the program's own CPU time at each, and the CPU time of each
kind of process of the tree at the first paint."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

APP = os.path.abspath(sys.argv[1])
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
FLOOR = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None


def tree(root_pid):
    """The pid and every descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_by_kind(pids):
    """CPU seconds (with waited-for children) of the processes, summed by process name."""
    kinds = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        kinds[name] = kinds.get(name, 0) + sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    return kinds


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def one_start(app=APP):
    root = tempfile.mkdtemp(prefix="spotra_bench_")
    env = dict(os.environ)
    for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[key] = os.path.join(root, sub)
    env.update(NO_AT_BRIDGE="1", SPOTRA_TRACE_PAINT="1", SPOTRA_MODEL_DIR=os.path.join(root, "none"))
    started = time.monotonic()
    proc = subprocess.Popen([app], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    paint = None
    phases = []  # (name, ms from process start, the program's CPU ms)
    try:
        for line in proc.stderr:
            if line.startswith("phase "):
                fields = line.split()
                phases.append((" ".join(fields[1:-3]), (float(fields[-3]) - started) * 1000, float(fields[-2])))
            if line.startswith("first-paint "):
                paint = float(line.split()[1]) - started
                pids = tree(proc.pid)
                kinds = cpu_by_kind(pids)  # one reading of the tree: the total is its sum
                cpu = sum(kinds.values())
                break
        if paint is None:
            raise SystemExit("the program ended before its first paint")
        time.sleep(2)
        pids = tree(proc.pid)
        rss, pss = memory_kib(pids)
        return paint, rss, pss, len(pids), cpu, phases, kinds
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
                               sys.executable] + sys.argv)
    one_start()  # warm the file cache
    if FLOOR:
        one_start(FLOOR)
    runs, floor = [], []
    for _ in range(REPEATS):
        runs.append(one_start())
        if FLOOR:
            floor.append(one_start(FLOOR))
    paint = [r[0] * 1000 for r in runs]
    rss = [r[1] / 1024 for r in runs]
    pss = [r[2] / 1024 for r in runs]
    procs = runs[-1][3]
    cpu = [r[4] * 1000 for r in runs]
    load = os.getloadavg()[0]
    print("Desktop window start-up under Xvfb, %d starts (median, min-max); load average %.1f on %d cores"
          % (REPEATS, load, os.cpu_count()))
    print()
    print("| measure | median | range | target | median / target |")
    print("|---|---:|---:|---:|---:|")
    print("| process start to first paint | %.0f ms | %.0f-%.0f ms | 1000 ms | %.2f |"
          % (statistics.median(paint), min(paint), max(paint), statistics.median(paint) / 1000))
    print("| CPU time of the process tree until first paint | %.0f ms | %.0f-%.0f ms | | |"
          % (statistics.median(cpu), min(cpu), max(cpu)))
    print("| resident memory of the process tree 2 s later (RSS, %d processes) | %.0f MB | %.0f-%.0f MB | 400 MB | %.2f |"
          % (procs, statistics.median(rss), min(rss), max(rss), statistics.median(rss) / 400))
    print("| the same as proportional set size (PSS) | %.0f MB | %.0f-%.0f MB | 400 MB | %.2f |"
          % (statistics.median(pss), min(pss), max(pss), statistics.median(pss) / 400))
    if floor:
        floor_paint = [r[0] * 1000 for r in floor]
        floor_cpu = [r[4] * 1000 for r in floor]
        floor_rss = [r[1] / 1024 for r in floor]
        print("| bare WebKitGTK window, empty page: start to first paint | %.0f ms | %.0f-%.0f ms | | |"
              % (statistics.median(floor_paint), min(floor_paint), max(floor_paint)))
        print("| bare WebKitGTK window: CPU time of the process tree until first paint | %.0f ms | %.0f-%.0f ms | | |"
              % (statistics.median(floor_cpu), min(floor_cpu), max(floor_cpu)))
        print("| bare WebKitGTK window: RSS of the process tree 2 s later (%d processes) | %.0f MB | %.0f-%.0f MB | | |"
              % (floor[-1][3], statistics.median(floor_rss), min(floor_rss), max(floor_rss)))
        print("| first paint: program / bare WebKitGTK window (medians) | %.2fx | | | |"
              % (statistics.median(paint) / statistics.median(floor_paint)))
        print("| CPU until first paint: program / bare WebKitGTK window (medians) | %.2fx | | | |"
              % (statistics.median(cpu) / statistics.median(floor_cpu)))
    print_phases(runs, floor)


def print_phases(runs, floor):
    """The program's phases (medians over the starts) and the tree's CPU time by process."""
    names = []
    for r in runs:
        for name, _, _ in r[5]:
            if name not in names:
                names.append(name)
    if not names:
        return
    print()
    print("Phases of the program's start (medians over the starts): wall time from process start, the "
          "program's own CPU time (all its threads), and both since the phase before")
    print()
    print("| phase | wall ms | CPU ms | wall ms since previous | CPU ms since previous |")
    print("|---|---:|---:|---:|---:|")
    previous_wall = previous_cpu = 0.0
    for name in names:
        walls = [w for r in runs for n, w, _ in r[5] if n == name]
        cpus = [c for r in runs for n, _, c in r[5] if n == name]
        wall, cpu = statistics.median(walls), statistics.median(cpus)
        print("| %s | %.0f | %.0f | %.0f | %.0f |" % (name, wall, cpu, wall - previous_wall, cpu - previous_cpu))
        previous_wall, previous_cpu = wall, cpu
    kinds = []
    for r in runs + floor:
        for k in r[6]:
            if k not in kinds:
                kinds.append(k)
    print()
    print("| process (name) | CPU ms until first paint (median) |" + (" bare WebKitGTK window |" if floor else ""))
    print("|---|---:|" + ("---:|" if floor else ""))
    for k in kinds:
        line = "| %s | %.0f |" % (k, statistics.median([r[6].get(k, 0) * 1000 for r in runs]))
        if floor:
            line += " %.0f |" % statistics.median([r[6].get(k, 0) * 1000 for r in floor])
        print(line)


if __name__ == "__main__":
    main()
