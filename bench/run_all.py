#!/usr/bin/python3
"""Runs the README's benchmarks several separate times and prints every figure as the median of
the runs with its range.

Each benchmark program is started RUNS times (3 unless told), one run after the other, and its
output is kept. The lines of one benchmark's runs are matched by their text with the numbers taken
out (and by how often that text came before), so a table row of run 2 is the same row of run 1.
Each line is printed once with every number that differs between runs replaced by
"MEDIAN (MIN-MAX)" over the runs; a number that is the same in every run is left as it stands. A
ratio a benchmark computes (a speed-up "5.9x", a "median / target") is one number of its run's
table like any other, so it too is the median of the ratios of the separate runs, with their range.
The load average (1 minute) before and after every run is printed with the run's duration: run
the benchmarks on a quiet machine (no other build, test or benchmark running).

Usage: bench/run_all.py [--build DIR] [--before DIR] [--runs N] [--repeats N] [--only NAME,...]
                        [--list] [--keep DIR]
  --build   the build folder (default: build, beside this folder)
  --before  the build folder of the version before a change: the benchmarks that compare builds
            (mcp_server, image_memory, window, batch_window) run it too, side by side with --build; the batch
            benchmark runs BUILD/bench/batch_bench_before when the build made it (configured with
            SPOTRA_BENCH_BEFORE_BUILD and SPOTRA_BENCH_BEFORE_SOURCE)
  --runs    separate runs of each benchmark (default 3)
  --repeats passed to each benchmark as its own repeat count (default: each benchmark's own);
            use 1 to check that everything runs
  --only    run only these benchmarks (names as --list prints them)
  --keep    write each run's whole output to DIR/NAME.RUN.txt
The heavy stand-in models are made first when the model benchmarks are asked for and missing
(cmake --build BUILD --target spotra_heavy_models)."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The peers need Debian's Python with its python3-pil, python3-numpy and python3-opencv.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def benchmarks(build, before, repeats, scratch):
    """name -> (list of argv, environment additions). Each argv is one program of the run."""
    rep = [] if repeats is None else [str(repeats)]
    server = os.path.join(build, "mcp", "spotra-mcp")
    heavy = os.path.join(build, "heavymodels")
    light = os.path.join(build, "testmodels", "fp16")

    # The "one core" build of the server comparison: the same program started under taskset.
    one_core = os.path.join(scratch, "spotra-mcp-one-core")
    with open(one_core, "w") as f:
        f.write("#!/bin/sh\nexec taskset -c 0 '%s' \"$@\"\n" % server.replace("'", "'\\''"))
    os.chmod(one_core, 0o755)
    servers = ["after-one-core=" + one_core]
    if before:
        servers.append("before=" + os.path.join(before, "mcp", "spotra-mcp"))
    servers.append("after=" + server)
    memory_servers = (["before=" + os.path.join(before, "mcp", "spotra-mcp")] if before else []) + ["after=" + server]

    # The batch runner linked against the build before (configured with SPOTRA_BENCH_BEFORE_BUILD).
    batch_before = os.path.join(build, "bench", "batch_bench_before")
    batch_programs = (["before=" + batch_before] if os.path.exists(batch_before) else []) + [
        "after=" + os.path.join(build, "bench", "batch_bench")]

    # The window beside the bare WebKitGTK window (its floor); the build before alone, when given.
    starts = str(repeats if repeats is not None else 5)
    window_bench = os.path.join(SOURCE, "bench", "window_bench.py")
    window = [[PYTHON, window_bench, os.path.join(build, "desktop", "spotra_desktop_app"), starts,
               os.path.join(build, "bench", "webkit_floor")]]
    if before:
        window.insert(0, [PYTHON, window_bench, os.path.join(before, "desktop", "spotra_desktop_app"), starts])
    # The Batch tab in the real window: 10,000 tiny images and 10,000 unreadable files; the build
    # before beside this one at 4,000 and 3,000 (its page takes minutes over 10,000).
    batch_window_bench = os.path.join(SOURCE, "bench", "batch_window_bench.py")
    after_app = "after=" + os.path.join(build, "desktop", "spotra_desktop_app")
    batch_window = [[PYTHON, batch_window_bench, os.path.join(build, "testmodels"), "--files", "10000", after_app],
                    [PYTHON, batch_window_bench, os.path.join(build, "testmodels"), "--files", "10000", "--broken",
                     after_app]]
    if before:
        before_app = "before=" + os.path.join(before, "desktop", "spotra_desktop_app")
        batch_window[:0] = [
            [PYTHON, batch_window_bench, os.path.join(build, "testmodels"), "--files", "4000", before_app,
             after_app],
            [PYTHON, batch_window_bench, os.path.join(build, "testmodels"), "--files", "3000", "--broken",
             before_app, after_app]]
    return {
        "engine": ([[os.path.join(build, "bench", "engine_bench")] + rep], {}),
        "codecs": ([[os.path.join(build, "bench", "image_codecs_bench")] + rep], {}),
        "mcp": ([[os.path.join(build, "bench", "mcp_bench"), light] + rep], {}),
        "models": ([[os.path.join(build, "bench", "model_bench"), heavy] + rep], {}),
        "mcp_server": ([[os.path.join(build, "bench", "mcp_server_bench"), os.path.join(heavy, "fp16"), light]
                        + servers + (["--repeats", str(repeats)] if repeats is not None else [])], {}),
        "image_memory": ([[PYTHON, os.path.join(SOURCE, "bench", "image_memory_bench.py"), light]
                          + memory_servers], {}),
        "wide_images": ([[os.path.join(build, "bench", "wide_image_bench"), light, server]], {}),
        "desktop": ([[os.path.join(build, "bench", "desktop_bench")] + rep], {}),
        "batch": ([[os.path.join(build, "bench", "batch_bench"), light] + batch_programs
                   + (["--repeats", str(repeats)] if repeats is not None else [])], {}),
        "window": (window, {}),
        "batch_window": (batch_window, {}),
        "page_overlay": ([["node", os.path.join(SOURCE, "bench", "page_overlay_bench.mjs")] + rep],
                         {"SPOTRA_PAGE_DIST": os.path.join(build, "desktop", "ui", "dist")}),
    }


# A number: digits with an optional thousands separator and decimals, optionally signed, with an
# optional "x" (a ratio) or "%" right after it.
NUMBER = re.compile(r"[-+]?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?")


def tokens(line):
    """Splits a line into its template (numbers replaced by {}) and its numbers, each as
    (value, decimals, thousands separator used, suffix). Digits inside a word (fp16, q92,
    4000x3000) are text."""
    parts, numbers, pos = [], [], 0
    for m in NUMBER.finditer(line):
        start, text = m.start(), m.group()
        if text[0] in "+-" and start > 0 and line[start - 1].isalnum():
            start, text = start + 1, text[1:]  # "803-982": a range, not a negative number
        if start > 0 and (line[start - 1].isalnum() or line[start - 1] in "._"):
            continue
        end = m.end()
        suffix = ""
        if end < len(line) and line[end] in "x%" and (end + 1 == len(line) or not line[end + 1].isalnum()):
            suffix, end = line[end], end + 1
        elif end < len(line) and (line[end].isalnum() or line[end] == "_"):
            continue
        decimals = len(text.split(".")[1]) if "." in text else 0
        parts.append(line[pos:start].replace("{", "{{").replace("}", "}}"))
        parts.append("{}")
        numbers.append((float(text.replace(",", "")), decimals, "," in text, suffix, text + suffix))
        pos = end
    parts.append(line[pos:].replace("{", "{{").replace("}", "}}"))
    return "".join(parts), numbers


def keyed_lines(output):
    """[(key, template, numbers)] for the lines of one run; the key is the template with its runs
    of blanks made one (a number printed wider pads its column less) and how many times that came
    before."""
    seen, out = {}, []
    for line in output.splitlines():
        template, numbers = tokens(line.rstrip())
        shape = " ".join(template.split())
        n = seen.get(shape, 0)
        seen[shape] = n + 1
        out.append(((shape, n), template, numbers))
    return out


def fmt(value, decimals, thousands, suffix):
    text = ("{:,.%df}" if thousands else "{:.%df}") % decimals
    return text.format(value) + suffix


def combine(outputs):
    """The lines of several runs' outputs, each number the median (min-max) over the runs."""
    keyed = [keyed_lines(o) for o in outputs]
    runs = [dict((k, nums) for k, _, nums in lines) for lines in keyed]
    order = [(k, t) for k, t, _ in keyed[0]]
    known = {k for k, _ in order}
    for other in keyed[1:]:  # lines some later run has and the first has not
        for k, t, _ in other:
            if k not in known:
                known.add(k)
                order.append((k, t))
    lines = []
    for key, template in order:
        per_run = [r[key] for r in runs if key in r]
        cells = []
        for i in range(len(per_run[0])):
            column = [nums[i] for nums in per_run]
            texts = {c[4] for c in column}
            if len(texts) == 1:
                cells.append(column[0][4])
                continue
            values = [c[0] for c in column]
            decimals = max(c[1] for c in column)
            thousands = any(c[2] for c in column)
            suffix = column[0][3]
            cells.append("%s (%s\u2013%s)" % (fmt(statistics.median(values), decimals, thousands, suffix),
                                         fmt(min(values), decimals, thousands, suffix),
                                         fmt(max(values), decimals, thousands, suffix)))
        line = template.format(*cells)
        if len(per_run) < len(runs):
            line += "   [in %d of %d runs]" % (len(per_run), len(runs))
        lines.append(line)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--repeats", type=int)
    ap.add_argument("--only")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    before = os.path.abspath(args.before) if args.before else None
    scratch = tempfile.mkdtemp(prefix="spotra_run_all_")
    try:
        table = benchmarks(build, before, args.repeats, scratch)
        if args.list:
            for name, (commands, _) in table.items():
                print(name + ": " + " ; ".join(" ".join(c) for c in commands))
            return 0
        names = list(table) if not args.only else [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in names if n not in table]
        if unknown:
            print("unknown benchmark: %s (known: %s)" % (", ".join(unknown), ", ".join(table)), file=sys.stderr)
            return 2
        if {"models", "mcp_server"} & set(names) and not os.path.exists(os.path.join(build, "heavymodels", "stamp")):
            subprocess.run(["cmake", "--build", build, "--target", "spotra_heavy_models"], check=True)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
        print("%d separate runs of each benchmark on %d cores; figures are the median (min\u2013max) of the runs"
              % (args.runs, os.cpu_count()))
        failed = []
        for name in names:
            commands, extra_env = table[name]
            env = dict(os.environ, **extra_env)
            for command in commands:
                outputs, notes = [], []
                for run in range(args.runs):
                    load_before = os.getloadavg()[0]
                    started = time.monotonic()
                    proc = subprocess.run(command, cwd=SOURCE, env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                    seconds = time.monotonic() - started
                    load_after = os.getloadavg()[0]
                    notes.append("run %d: %.0f s, load average %.2f before, %.2f after"
                                 % (run + 1, seconds, load_before, load_after))
                    if args.keep:
                        with open(os.path.join(args.keep, "%s.%d.txt" % (name, run + 1)), "a") as f:
                            f.write(proc.stdout)
                    if proc.returncode != 0:
                        notes[-1] += " -- FAILED with status %d: %s" % (proc.returncode, proc.stderr.strip()[-2000:])
                        break
                    outputs.append(proc.stdout)
                print()
                print("## %s: %s" % (name, " ".join(command)))
                print()
                for note in notes:
                    print("- " + note)
                print()
                if len(outputs) < args.runs:
                    failed.append(name)
                if outputs:
                    print(combine(outputs))
                sys.stdout.flush()
        if failed:
            print("\nfailed: " + ", ".join(failed), file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
