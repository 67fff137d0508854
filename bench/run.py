#!/usr/bin/env python3
"""Runs the benchmarks of a build tree and prints one table of their figures.

Every benchmark prints its figures as lines "bench-row {json}" (bench/support/table.hpp): path,
figure, peer, ratio, goal and met. This runs the benchmark executables found in
<build>/bench/*/ (and the scripts named in SCRIPTS) one after the other, each in the
surroundings it needs (an X server, a network namespace of its own), writes each one's own
output to <build>/bench-logs/<name>.log, and ends with one Markdown table on standard output,
also written to <build>/bench-table.md.

A benchmark that fails (exit status, signal, time-out, a malformed row) gets a row with the
verdict "failed" and makes the exit status 1; one that ends well without a row gets "no
figure"; a missed goal is the verdict "not met", not a failure. A row whose goal is empty is
recorded without a verdict ("—").

Usage: bench/run.py [--build-dir DIR] [--quick] [--timeout SECONDS] [NAME...]
NAME is a benchmark's name (json_writer, storage, ...), its executable (bench_storage) or its
folder under bench/ (common, project_paths, ...); without names every benchmark runs.
"""

import argparse
import datetime
import json
import os
import selectors
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROW_PREFIX = "bench-row "
COLUMNS = ("path", "figure", "peer", "ratio", "goal", "verdict")

# How a benchmark runs when it needs more than a plain start (by name):
#   x       an X server and a session bus of its own (tests/x-session.sh);
#   gui     that in a network namespace of its own (tests/gui-run.sh): it starts the application,
#           whose bridge takes 127.0.0.1:17860, beside a running copy and its listener;
#   net     a network namespace of its own only (tests/private-net.sh);
#   screen  an X server with one 1920x1080 screen (capture grabs a screen of that size).
SURROUNDINGS = {
    "ipc": "x",
    "page_storage": "gui",
    "workspace": "gui",
    "workspace_save_search": "gui",
    "mcp_app": "gui",
    "memory_soak": "gui",
    "shell": "net",
    "capture": "screen",
}

# Executables that are parts of another benchmark, not benchmarks themselves.
HELPERS = {"bench_bare_webview"}

# Benchmarks that are scripts: name -> (folder under bench/, script). Each gets the build
# directory as its argument.
SCRIPTS = {"shell": ("shell", "startup.sh")}

# What skipped means for the wrappers of tests/: the port is taken and no namespace can be made.
SKIPPED_STATUS = 77


@dataclass
class Bench:
    name: str  # json_writer
    folder: str  # common
    command: list  # what runs it, without the wrapper
    google_benchmark: bool = False


@dataclass
class Outcome:
    """What one benchmark's run gave: its rows, the lines that were not rows, how it ended."""

    rows: list = field(default_factory=list)
    problems: list = field(default_factory=list)
    status: int = 0  # exit status; negative: the signal that ended it
    timed_out: float = 0  # the time-out, when it was reached
    seconds: float = 0
    last_error: str = ""  # the last line it wrote to standard error


def uses_google_benchmark(path):
    """Whether the executable calls Google Benchmark's Initialize (its flags apply then)."""
    try:
        with open(path, "rb") as binary:
            return b"_ZN9benchmark10Initialize" in binary.read()
    except OSError:
        return False


def discover(build_dir):
    """The benchmarks of a build tree, in the order of their folders."""
    found = []
    bench_dir = os.path.join(build_dir, "bench")
    folders = sorted(os.listdir(bench_dir)) if os.path.isdir(bench_dir) else []
    for folder in folders:
        path = os.path.join(bench_dir, folder)
        if not os.path.isdir(path):
            continue
        for entry in sorted(os.listdir(path)):
            binary = os.path.join(path, entry)
            if (entry.startswith("bench_") and entry not in HELPERS and os.path.isfile(binary)
                    and os.access(binary, os.X_OK)):
                found.append(Bench(entry[len("bench_"):], folder, [binary],
                                   uses_google_benchmark(binary)))
    for name, (folder, script) in sorted(SCRIPTS.items()):
        if folder in folders:
            found.append(Bench(name, folder, [os.path.join(ROOT, "bench", folder, script),
                                              build_dir]))
    return found


def select(benches, names):
    """The benchmarks named (name, executable or folder), in the order given; raises
    ValueError naming what matched nothing."""
    if not names:
        return benches
    chosen = []
    for wanted in names:
        matches = [b for b in benches
                   if wanted in (b.name, "bench_" + b.name, b.folder, "bench/" + b.folder)]
        if not matches:
            known = ", ".join(b.name for b in benches) or "none"
            raise ValueError(f"no benchmark named {wanted!r} (there are: {known})")
        chosen += [b for b in matches if b not in chosen]
    return chosen


def parse_row(text):
    """The row of one "bench-row" line's JSON, or raises ValueError."""
    try:
        row = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"not JSON: {error}") from None
    if not isinstance(row, dict):
        raise ValueError("not an object")
    for key in ("path", "figure", "peer", "goal"):
        if not isinstance(row.get(key), str):
            raise ValueError(f'"{key}" is not a text')
    ratio = row.get("ratio")
    if ratio is not None and (isinstance(ratio, bool) or not isinstance(ratio, (int, float))):
        raise ValueError('"ratio" is neither a number nor null')
    if not isinstance(row.get("met"), bool):
        raise ValueError('"met" is not true or false')
    return {key: row[key] for key in ("path", "figure", "peer", "ratio", "goal", "met")}


def take_line(outcome, line):
    """Files one line of a benchmark's standard output: a row, a malformed row or neither."""
    if not line.startswith(ROW_PREFIX):
        return
    try:
        outcome.rows.append(parse_row(line[len(ROW_PREFIX):]))
    except ValueError as error:
        outcome.problems.append(f"{error}: {line.strip()}")


def format_ratio(ratio):
    if ratio is None:
        return "—"
    if ratio >= 10:
        return f"{ratio:.1f}×"
    if ratio >= 0.1:
        return f"{ratio:.2f}×"
    return f"{ratio:.3f}×"


def verdict(row):
    if not row["goal"]:
        return "—"
    return "met" if row["met"] else "not met"


def table_rows(bench, outcome, skipped_reason=None):
    """The table's rows for one benchmark's outcome: its own rows, then one for how it failed,
    if it did. Each row is a dict of COLUMNS' texts."""
    rows = [{"path": r["path"], "figure": r["figure"], "peer": r["peer"],
             "ratio": format_ratio(r["ratio"]), "goal": r["goal"] or "—", "verdict": verdict(r)}
            for r in outcome.rows]

    def note(figure, state):
        rows.append({"path": f"bench_{bench.name} (bench/{bench.folder})", "figure": figure,
                     "peer": "—", "ratio": "—", "goal": "—", "verdict": state})

    if outcome.timed_out:
        note(f"timed out after {outcome.timed_out:g} s", "failed")
    elif outcome.status == SKIPPED_STATUS and skipped_reason is not None:
        note(skipped_reason, "skipped")
    elif outcome.status < 0:
        try:
            name = signal.Signals(-outcome.status).name
        except ValueError:
            name = f"signal {-outcome.status}"
        note(f"ended by {name}", "failed")
    elif outcome.status != 0:
        note(f"exit status {outcome.status}", "failed")
    elif outcome.problems:
        note(f"{len(outcome.problems)} malformed bench-row line(s)", "failed")
    elif not outcome.rows:
        note("printed no bench-row line", "no figure")
    return rows


def failed(rows):
    return any(r["verdict"] == "failed" for r in rows)


def cell(text):
    return text.replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


def markdown(rows):
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for row in rows:
        lines.append("| " + " | ".join(cell(row[c]) for c in COLUMNS) + " |")
    return "\n".join(lines) + "\n"


class Screen:
    """An X server with one 1920x1080 screen of depth 24, on a display it picks itself."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-noreset", "-nolisten",
             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as reported:
            ready = selectors.DefaultSelector()
            ready.register(reported, selectors.EVENT_READ)
            display = reported.readline().strip() if ready.select(60) else ""
        if not display:
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb did not report a display within 60 s")
        return ":" + display

    def __exit__(self, *_):
        self.server.terminate()
        self.server.wait()


def wrapped(bench):
    """The command line of a benchmark in the surroundings it needs (but the screen)."""
    wrapper = {"x": "x-session.sh", "gui": "gui-run.sh", "net": "private-net.sh"}.get(
        SURROUNDINGS.get(bench.name))
    prefix = [os.path.join(ROOT, "tests", wrapper)] if wrapper else []
    return prefix + bench.command


def stop(process):
    """Ends the benchmark's process group (it was started as a session of its own)."""
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def run_one(command, log, timeout, env=None, echo=None):
    """Runs `command`, its standard output and error line by line into `log` (and `echo`),
    and returns its Outcome."""
    outcome = Outcome()
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
    streams = selectors.DefaultSelector()
    pending = {}
    for stream in (process.stdout, process.stderr):
        streams.register(stream, selectors.EVENT_READ)
        pending[stream] = b""

    def emit(stream, data):
        text = data.decode("utf-8", "replace")
        log.write(text)
        if echo is not None:
            echo.write(text)
        if stream is process.stdout:
            take_line(outcome, text)
        elif text.strip():
            outcome.last_error = text.strip()

    while streams.get_map():
        left = timeout - (time.monotonic() - start)
        if left <= 0:
            outcome.timed_out = timeout
            stop(process)
            break
        for key, _ in streams.select(min(left, 1.0)):
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                streams.unregister(key.fileobj)
                if pending[key.fileobj]:
                    emit(key.fileobj, pending[key.fileobj] + b"\n")
                continue
            lines = (pending[key.fileobj] + chunk).split(b"\n")
            pending[key.fileobj] = lines.pop()
            for line in lines:
                emit(key.fileobj, line + b"\n")
        log.flush()
    streams.close()
    process.stdout.close()
    process.stderr.close()
    outcome.status = process.wait()
    outcome.seconds = time.monotonic() - start
    return outcome


def run_bench(bench, logs, timeout, quick, echo):
    command = wrapped(bench)
    if quick and bench.google_benchmark:
        command.append("--benchmark_min_time=0.01")
    log_path = os.path.join(logs, bench.name + ".log")
    env = dict(os.environ)
    with open(log_path, "w", encoding="utf-8") as log:
        log.write("$ " + " ".join(command) + "\n")
        log.flush()
        if SURROUNDINGS.get(bench.name) == "screen":
            with Screen() as display:
                env["DISPLAY"] = display
                env.pop("WAYLAND_DISPLAY", None)
                outcome = run_one(command, log, timeout, env, echo)
        else:
            outcome = run_one(command, log, timeout, env, echo)
        log.write(f"[exit status {outcome.status}, {outcome.seconds:.1f} s"
                  + (f", timed out after {timeout:g} s" if outcome.timed_out else "") + "]\n")
    # The wrappers' "skipped" (the port is taken and no namespace can be made).
    wrapper_skip = SURROUNDINGS.get(bench.name) in ("gui", "net")
    reason = (outcome.last_error or "skipped") if wrapper_skip else None
    return outcome, table_rows(bench, outcome, reason)


def preamble(build_dir):
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, check=False).stdout.strip()
    changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True, check=False).stdout.strip()
    load = os.getloadavg()[0]
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"`make bench`, {when}, {os.path.relpath(build_dir, ROOT)} at "
            f"{commit or 'unknown commit'}{' with changes' if changed else ''}; "
            f"{os.cpu_count()} processors, load average {load:.1f} at the start.\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help="benchmarks to run (name, executable or folder); all by default")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"),
                        help="the build tree (default: build/release)")
    parser.add_argument("--quick", action="store_true",
                        help="Google Benchmark's own loops for 0.01 s each instead of their "
                             "default (the rows' rounds are unchanged)")
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds one benchmark may take before it is stopped (3600)")
    parser.add_argument("--verbose", action="store_true",
                        help="show each benchmark's output as it runs, not only in its log")
    parser.add_argument("--list", action="store_true", help="list the benchmarks and stop")
    args = parser.parse_args(argv)

    build_dir = os.path.abspath(args.build_dir)
    benches = discover(build_dir)
    if not benches:
        print(f"no benchmarks in {build_dir}/bench (build the target bench_targets, or run "
              "`make bench`)", file=sys.stderr)
        return 2
    try:
        chosen = select(benches, args.names)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2
    if args.list:
        for bench in benches:
            print(f"{bench.name:16} bench/{bench.folder:16} {SURROUNDINGS.get(bench.name, '')}")
        return 0

    logs = os.path.join(build_dir, "bench-logs")
    os.makedirs(logs, exist_ok=True)
    head = preamble(build_dir)
    rows = []
    for number, bench in enumerate(chosen, 1):
        print(f"[{number}/{len(chosen)}] {bench.name} ...", file=sys.stderr, flush=True)
        outcome, own = run_bench(bench, logs, args.timeout, args.quick,
                                 sys.stderr if args.verbose else None)
        states = sorted({r["verdict"] for r in own})
        print(f"[{number}/{len(chosen)}] {bench.name}: {outcome.seconds:.0f} s, "
              f"{len(outcome.rows)} row(s), {', '.join(states)}; log "
              f"{os.path.relpath(os.path.join(logs, bench.name + '.log'), ROOT)}",
              file=sys.stderr, flush=True)
        rows += own

    table = markdown(rows)
    with open(os.path.join(build_dir, "bench-table.md.new"), "w", encoding="utf-8") as out:
        out.write(head + "\n" + table)
    os.replace(os.path.join(build_dir, "bench-table.md.new"),
               os.path.join(build_dir, "bench-table.md"))
    sys.stdout.write("\n" + head + "\n" + table)
    return 1 if failed(rows) else 0


if __name__ == "__main__":
    sys.exit(main())
