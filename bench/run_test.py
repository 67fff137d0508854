#!/usr/bin/env python3
"""The benchmark runner (run.py): its rows and verdicts, and whole runs over a build tree of
small scripts standing in for benchmarks."""

import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import run  # noqa: E402  (the runner beside this file)

RUNNER = os.path.join(HERE, "run.py")
GOOD = ('{"path":"p","figure":"1.0 s","peer":"tar 0.5 s","ratio":2.0,"goal":"≤ 3×",'
        '"met":true}')


def alive(pid):
    """Whether the process runs (a zombie waiting for its parent's wait does not)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Rows(unittest.TestCase):
    def test_lines(self):
        cases = [
            # line, rows, problems
            ("bench-row " + GOOD + "\n", 1, 0),
            ('bench-row {"path":"p","figure":"f","peer":"q","ratio":null,"goal":"","met":false}',
             1, 0),
            ("plain output, ratio 1.2 (goal <= 1.5)\n", 0, 0),
            ("  bench-row " + GOOD, 0, 0),  # only at the start of a line
            ("bench-row {not json", 0, 1),
            ("bench-row [1, 2]", 0, 1),
            ('bench-row {"path":"p","figure":"f","peer":"q","ratio":"2","goal":"","met":true}',
             0, 1),
            ('bench-row {"path":"p","figure":"f","peer":"q","ratio":true,"goal":"","met":true}',
             0, 1),
            ('bench-row {"path":"p","figure":"f","peer":"q","ratio":1,"goal":"","met":"yes"}',
             0, 1),
            ('bench-row {"path":"p","figure":3,"peer":"q","ratio":1,"goal":"","met":true}', 0, 1),
            ('bench-row {"figure":"f","peer":"q","ratio":1,"goal":"","met":true}', 0, 1),
        ]
        for line, rows, problems in cases:
            with self.subTest(line=line):
                outcome = run.Outcome()
                run.take_line(outcome, line)
                self.assertEqual((len(outcome.rows), len(outcome.problems)), (rows, problems))

    def test_texts_are_kept_as_printed(self):
        outcome = run.Outcome()
        run.take_line(outcome, "bench-row " + GOOD)
        self.assertEqual(outcome.rows, [{"path": "p", "figure": "1.0 s", "peer": "tar 0.5 s",
                                         "ratio": 2.0, "goal": "≤ 3×", "met": True}])


class Verdicts(unittest.TestCase):
    bench = run.Bench("demo", "demo_folder", ["bench_demo"])

    def rows_of(self, status=0, timed_out=0, rows=(), problems=(), skipped_reason=None):
        outcome = run.Outcome(rows=list(rows), problems=list(problems), status=status,
                              timed_out=timed_out)
        return run.table_rows(self.bench, outcome, skipped_reason)

    def test_outcomes(self):
        met = {"path": "a", "figure": "1 s", "peer": "2 s", "ratio": 0.5, "goal": "≤ 1×",
               "met": True}
        missed = dict(met, met=False, ratio=1.5)
        free = dict(met, goal="", ratio=None)
        cases = [
            # keyword arguments, verdicts of the rows in order
            ({"rows": [met, missed, free]}, ["met", "not met", "—"]),
            ({}, ["no figure"]),
            ({"status": 1}, ["failed"]),
            ({"status": 1, "rows": [met]}, ["met", "failed"]),
            ({"status": -9, "rows": [missed]}, ["not met", "failed"]),
            ({"timed_out": 5, "status": -15}, ["failed"]),
            ({"rows": [met], "problems": ["not JSON"]}, ["met", "failed"]),
            ({"status": 77, "skipped_reason": "skipped: the port is taken"}, ["skipped"]),
            ({"status": 77}, ["failed"]),  # 77 of a benchmark itself is a failure
        ]
        for arguments, verdicts in cases:
            with self.subTest(arguments=arguments):
                rows = self.rows_of(**arguments)
                self.assertEqual([r["verdict"] for r in rows], verdicts)
                self.assertEqual(run.failed(rows), "failed" in verdicts)

    def test_failure_rows_name_the_benchmark_and_how_it_ended(self):
        cases = [({"status": 3}, "exit status 3"), ({"status": -9}, "ended by SIGKILL"),
                 ({"timed_out": 5, "status": -15}, "timed out after 5 s"),
                 ({"status": 77, "skipped_reason": "no namespace"}, "no namespace")]
        for arguments, figure in cases:
            with self.subTest(arguments=arguments):
                row = self.rows_of(**arguments)[-1]
                self.assertEqual((row["path"], row["figure"]),
                                 ("bench_demo (bench/demo_folder)", figure))

    def test_ratio_and_goal_texts(self):
        row = {"path": "a", "figure": "f", "peer": "p", "goal": "", "met": True}
        cases = [(None, "—"), (14.23, "14.2×"), (1.234, "1.23×"), (0.0412, "0.041×")]
        for ratio, text in cases:
            with self.subTest(ratio=ratio):
                shown = self.rows_of(rows=[dict(row, ratio=ratio)])[0]
                self.assertEqual((shown["ratio"], shown["goal"]), (text, "—"))

    def test_markdown_escapes_cells(self):
        table = run.markdown([{"path": "a | b", "figure": "x\ny", "peer": "c\\d", "ratio": "1×",
                               "goal": "≤ 2×", "verdict": "met"}])
        self.assertEqual(table.splitlines(), [
            "| path | figure | peer | ratio | goal | verdict |",
            "|---|---|---|---|---|---|",
            "| a \\| b | x y | c\\\\d | 1× | ≤ 2× | met |",
        ])


class Runs(unittest.TestCase):
    """run.py over a build tree whose benchmarks are shell scripts."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.build = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def bench(self, folder, name, body, executable=True):
        path = os.path.join(self.build, "bench", folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\n" + body + "\n")
        if executable:
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def run_py(self, *arguments):
        return subprocess.run([sys.executable, RUNNER, "--build-dir", self.build, *arguments],
                              capture_output=True, text=True, timeout=300, check=False)

    def table(self, stdout):
        lines = [line for line in stdout.splitlines() if line.startswith("| ")][1:]
        return [[c.strip() for c in line.strip("|").split(" | ")] for line in lines]

    def test_a_whole_run(self):
        self.bench("alpha", "bench_alpha", "\n".join([
            "echo 'alpha: 1.0 s against 2.0 s'",
            "echo 'to stderr' >&2",
            "echo 'bench-row " + GOOD + "'",
            "echo 'bench-row {\"path\":\"q\",\"figure\":\"2 s\",\"peer\":\"1 s\",\"ratio\":2,"
            "\"goal\":\"≤ 1.5×\",\"met\":false}'",
            "echo 'bench-row {\"path\":\"err\",\"figure\":\"f\",\"peer\":\"p\",\"ratio\":1,"
            "\"goal\":\"\",\"met\":true}' >&2",  # rows count on standard output only
        ]))
        self.bench("beta", "bench_quiet", "echo 'nothing to report'")
        self.bench("beta", "bench_broken", "echo 'bench-row " + GOOD + "'; exit 3")
        self.bench("beta", "bench_bare_webview", "exit 9")  # a helper: never run on its own
        self.bench("gamma", "bench_plain_file", "exit 9", executable=False)
        self.bench("gamma", "notes.txt", "exit 9")

        done = self.run_py()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(self.table(done.stdout), [
            ["p", "1.0 s", "tar 0.5 s", "2.00×", "≤ 3×", "met"],
            ["q", "2 s", "1 s", "2.00×", "≤ 1.5×", "not met"],
            ["p", "1.0 s", "tar 0.5 s", "2.00×", "≤ 3×", "met"],
            ["bench_broken (bench/beta)", "exit status 3", "—", "—", "—", "failed"],
            ["bench_quiet (bench/beta)", "printed no bench-row line", "—", "—", "—",
             "no figure"],
        ])
        with open(os.path.join(self.build, "bench-table.md"), encoding="utf-8") as saved:
            self.assertEqual(self.table(saved.read()), self.table(done.stdout))
        with open(os.path.join(self.build, "bench-logs", "alpha.log"), encoding="utf-8") as log:
            text = log.read()
        for expected in ("alpha: 1.0 s against 2.0 s", "to stderr", "[exit status 0"):
            self.assertIn(expected, text)

    def test_a_missed_goal_is_no_failure(self):
        self.bench("alpha", "bench_alpha", "echo 'bench-row {\"path\":\"q\",\"figure\":\"2 s\","
                   "\"peer\":\"1 s\",\"ratio\":2,\"goal\":\"≤ 1.5×\",\"met\":false}'")
        done = self.run_py()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([r[-1] for r in self.table(done.stdout)], ["not met"])

    def test_names_choose_benchmarks(self):
        row = "echo 'bench-row {\"path\":\"%s\",\"figure\":\"f\",\"peer\":\"p\",\"ratio\":1," \
              "\"goal\":\"\",\"met\":true}'"
        self.bench("common", "bench_json_writer", row % "json")
        self.bench("storage", "bench_storage", row % "storage")
        self.bench("watcher", "bench_watcher", row % "watcher")
        cases = [(["storage"], ["storage"]), (["bench_json_writer"], ["json"]),
                 (["common", "watcher"], ["json", "watcher"]),
                 (["watcher", "json_writer"], ["watcher", "json"]), ([], ["json", "storage",
                                                                         "watcher"])]
        for names, paths in cases:
            with self.subTest(names=names):
                done = self.run_py(*names)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([r[0] for r in self.table(done.stdout)], paths)
        unknown = self.run_py("nosuch")
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("no benchmark named 'nosuch'", unknown.stderr)

    def test_quick_shortens_only_google_benchmark_loops(self):
        shows_arguments = ("echo \"bench-row {\\\"path\\\":\\\"$(basename $0)\\\",\\\"figure\\\":"
                           "\\\"[$*]\\\",\\\"peer\\\":\\\"p\\\",\\\"ratio\\\":null,\\\"goal\\\":"
                           "\\\"\\\",\\\"met\\\":true}\"")
        # The runner recognises Google Benchmark by its Initialize symbol in the executable.
        self.bench("a", "bench_gb", "# _ZN9benchmark10InitializeEPiPPcPFvvE\n" + shows_arguments)
        self.bench("b", "bench_other", shows_arguments)
        for flags, figures in [([], ["[]", "[]"]),
                               (["--quick"], ["[--benchmark_min_time=0.01]", "[]"])]:
            with self.subTest(flags=flags):
                done = self.run_py(*flags)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([(r[0], r[1]) for r in self.table(done.stdout)],
                                 list(zip(["bench_gb", "bench_other"], figures)))

    def test_a_benchmark_past_its_time_is_stopped_with_what_it_started(self):
        pid_file = os.path.join(self.build, "child.pid")
        # A child of its own that outlives the script unless the whole group is ended.
        self.bench("slow", "bench_slow", f"sh -c 'echo $$ > {pid_file}; exec sleep 600' &\n"
                   "echo 'bench-row " + GOOD + "'\nsleep 600")
        done = self.run_py("--timeout", "2")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual([r[-1] for r in self.table(done.stdout)], ["met", "failed"])
        self.assertEqual(self.table(done.stdout)[-1][1], "timed out after 2 s")
        with open(pid_file, encoding="utf-8") as written:
            child = int(written.read())
        deadline = time.monotonic() + 60
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(child))

    def test_an_empty_tree_is_an_error(self):
        done = self.run_py()
        self.assertEqual(done.returncode, 2)
        self.assertIn("no benchmarks in", done.stderr)


if __name__ == "__main__":
    unittest.main()
