#!/usr/bin/env python3
"""Runs the copy benchmark against a running throwaway server (scripts/testdb)
and prints one table. scripts/bench starts the server, builds and calls this.

    run.py --env ENVFILE --build BUILD_DIR [--sizes 1000,10000,100000]
           [--reps 3] [--smoke] [--json FILE] [--rtt MS]

For each N the school table gets N active students plus N/10 inactive ones
(scripts/sampledata.py, fixed seed). Four contenders copy them into the
site's users table: korvaden (bench/korvaden_bench), the floor
(bench/korvaden_floor, one statement at a time), the pipelined floor
(bench/korvaden_floor --pipelined) and the script peer (bench/peer.py), in two
scenarios: "first", into an emptied site table, and "recheck", where every
student already has a site user. Runs alternate between the contenders and
repeat (--reps times, three times as often for N up to 10,000, where runs
are short); medians are reported. Before each run the server writes out its
dirty pages, so that no run pays for the one before. Every run is checked: it must see N students
and leave exactly the same site users as the others.

--smoke also compares, in the server's general log, what korvaden and the
pipelined floor sent: the same statements in the same order, byte for byte,
or the run fails; and that the one-at-a-time floor sent the same
statements, in its own order.

--rtt MS puts bench/korvaden_delayproxy between every contender and the
server, MS/2 each way; the script peer is left out (at 10 ms a run of it
takes as long as the one-at-a-time floor, and its targets are loopback's). The other runs switch the general log off, as a production
server has it.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

import pymysql

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONTENDERS = ("korvaden", "floor", "pipelined", "script")
SCENARIOS = ("first", "recheck")
SEED = 2024


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


class Bench:
    def __init__(self, args):
        self.args = args
        self.env = read_env(args.env)
        self.root = pymysql.connect(unix_socket=self.env["KVDB_SOCKET"],
                                    user=self.env["KVDB_ROOT_USER"],
                                    password=self.env["KVDB_ROOT_PASSWORD"],
                                    charset="utf8mb4", autocommit=True)
        bench_dir = os.path.join(args.build, "bench")
        self.proxy = None
        env_file = args.env
        self.contenders = CONTENDERS
        if args.rtt:
            # The contenders reach the server through the proxy: the same
            # coordinates, another port.
            self.proxy = subprocess.Popen(
                [os.path.join(bench_dir, "korvaden_delayproxy"), self.env["KVDB_PORT"],
                 str(round(args.rtt * 1000 / 2))],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = self.proxy.stdout.readline().strip()
            if not line.startswith("port="):
                raise RuntimeError("the delaying proxy did not start")
            env_file = args.env + ".rtt"
            with open(args.env, encoding="utf-8") as src, open(env_file, "w", encoding="utf-8") as dst:
                for entry in src:
                    dst.write(f"KVDB_PORT={line[5:]}\n" if entry.startswith("KVDB_PORT=") else entry)
            self.contenders = tuple(c for c in CONTENDERS if c != "script")
        self.commands = {
            "korvaden": [os.path.join(bench_dir, "korvaden_bench"), "--env", env_file],
            "floor": [os.path.join(bench_dir, "korvaden_floor"), "--env", env_file],
            "pipelined": [os.path.join(bench_dir, "korvaden_floor"), "--env", env_file, "--pipelined"],
            "script": [sys.executable, os.path.join(HERE, "peer.py"), "--env", env_file],
        }

    def close(self):
        if self.proxy:
            self.proxy.stdin.close()
            self.proxy.wait(timeout=30)

    # ---------------------------------------------------------------- SQL

    def query(self, sql):
        with self.root.cursor() as c:
            c.execute(sql)
            return c.fetchall()

    def load(self, n):
        inactive = n // 10
        total = n + inactive
        ratio = inactive / total if total else 0.0
        assert round(total * ratio) == inactive
        client = ["mariadb", "--no-defaults", "-S", self.env["KVDB_SOCKET"],
                  "-u" + self.env["KVDB_ROOT_USER"]]
        env = dict(os.environ, MYSQL_PWD=self.env["KVDB_ROOT_PASSWORD"])
        for part, database in (("school", "tallavent"), ("site", "wp_8vnal")):
            gen = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "sampledata.py"),
                                    "--students", str(total), "--inactive-ratio", repr(ratio),
                                    "--seed", str(SEED), "--part", part], stdout=subprocess.PIPE)
            subprocess.run(client + [database], stdin=gen.stdout, env=env, check=True)
            gen.stdout.close()
            if gen.wait() != 0:
                raise RuntimeError("sampledata.py failed")
        rows, active = self.query("SELECT COUNT(*), SUM(activo) FROM tallavent.alumnos")[0]
        if rows != total or active != n:
            raise RuntimeError(f"loaded {rows} students, {active} active; wanted {total}, {n}")
        self.empty_site()

    def quiesce(self):
        """Lets the server write out its dirty pages before a timed run, so
        that no run pays for the writes of the one before it (or of the
        load)."""
        pct = self.query("SELECT @@innodb_max_dirty_pages_pct")[0][0]
        self.query("SET GLOBAL innodb_max_dirty_pages_pct = 0")
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                dirty = self.query("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'")
                if int(dirty[0][1]) == 0:
                    break
                time.sleep(0.05)
        finally:
            self.query(f"SET GLOBAL innodb_max_dirty_pages_pct = {pct}")

    def empty_site(self):
        self.query("TRUNCATE TABLE wp_8vnal.SBLbUAz9_users")

    def site_state(self):
        """Count and fingerprint of the site's users; the registration time
        is left out of the fingerprint (a run may cross midnight) and checked
        on its own: midnight, always."""
        count, crc, odd = self.query(
            "SELECT COUNT(*), COALESCE(BIT_XOR(CRC32(CONCAT_WS(0x1f, ID, user_login, user_pass,"
            " user_nicename, user_email, user_url, user_activation_key, user_status,"
            " display_name))), 0), COALESCE(SUM(TIME(user_registered) <> '00:00:00'), 0)"
            " FROM wp_8vnal.SBLbUAz9_users")[0]
        if odd:
            raise RuntimeError(f"{odd} site users registered at a time other than midnight")
        return int(count), int(crc)

    # ----------------------------------------------------------- running

    def run(self, contender):
        p = subprocess.run(self.commands[contender], capture_output=True, text=True, timeout=3600)
        if p.returncode != 0:
            raise RuntimeError(f"{contender} failed ({p.returncode}): {p.stderr.strip()}")
        out = {}
        for token in p.stdout.split():
            key, _, value = token.partition("=")
            out[key] = float(value)
        return out

    def run_baseline(self):
        p = subprocess.run(self.commands["korvaden"] + ["--baseline"], capture_output=True,
                           text=True, timeout=120)
        if p.returncode != 0:
            raise RuntimeError(f"baseline failed: {p.stderr.strip()}")
        return {k: float(v) for k, _, v in (t.partition("=") for t in p.stdout.split())}

    def reps(self, n):
        """Runs of a few seconds vary by a fifth from one to the next on a
        shared machine; where they are cheap, more of them steady the median."""
        if self.args.smoke or self.args.rtt:
            return self.args.reps
        return self.args.reps * 3 if n <= 10000 else self.args.reps

    def measure(self, n):
        contenders = self.contenders
        runs = {(c, s): [] for c in contenders for s in SCENARIOS}
        logs = {}
        reference = None
        for s_index, scenario in enumerate(SCENARIOS):
            for rep in range(self.reps(n)):
                shift = (rep + s_index) % len(contenders)
                for contender in contenders[shift:] + contenders[:shift]:
                    if scenario == "first":
                        self.empty_site()
                    before = self.site_state()
                    if scenario == "recheck" and before != reference:
                        raise RuntimeError("the re-check did not start from the full site table")
                    self.quiesce()
                    mark = self.log_mark() if self.args.smoke else None
                    result = self.run(contender)
                    if mark is not None:
                        logs.setdefault((contender, scenario), self.log_since(mark))
                    after = self.site_state()
                    if int(result["students"]) != n:
                        raise RuntimeError(f"{contender} saw {result['students']:.0f} students, not {n}")
                    if after[0] != n:
                        raise RuntimeError(f"{contender} left {after[0]} site users, not {n}")
                    if reference is None:
                        reference = after
                    elif after != reference:
                        raise RuntimeError(f"{contender} left other site users than the first run")
                    runs[(contender, scenario)].append(result)
                    print(f"  N={n} {scenario:7} {contender:8} {result['wall_s']:9.3f} s",
                          file=sys.stderr, flush=True)
        baselines = [self.run_baseline() for _ in range(self.reps(n))]
        return runs, baselines, logs

    # ------------------------------------------------------- general log

    def log_mark(self):
        return os.path.getsize(self.env["KVDB_GENERAL_LOG"])

    HEADER = re.compile(rb"^(?:\d{6}\s+\d{1,2}:\d{2}:\d{2})?\t\s*(\d+) ([A-Za-z][A-Za-z ]*?)\t(.*)$")

    def log_since(self, mark):
        """Entries of the general log after `mark`, as (connection, command,
        argument), connections numbered in order of appearance so that two
        runs compare. Waits for the runs' connections to have quit."""
        path = self.env["KVDB_GENERAL_LOG"]
        for _ in range(50):
            with open(path, "rb") as f:
                f.seek(mark)
                data = f.read()
            entries = []
            for line in data.split(b"\n"):
                m = self.HEADER.match(line)
                if m:
                    entries.append([int(m.group(1)), m.group(2).decode(), m.group(3)])
                elif entries:
                    entries[-1][2] += b"\n" + line
            threads = {}
            for e in entries:
                threads.setdefault(e[0], len(threads))
            quits = sum(1 for e in entries if e[1] == "Quit")
            if threads and quits >= len(threads):
                break
            time.sleep(0.1)
        # Two connections quit at once: the server's threads log their Quit
        # in either order, so Quits are compared as a set, at the end.
        # The text after the last entry's line break reads as a continuation.
        entries = [(threads[t], c, a.rstrip(b"\n")) for t, c, a in entries]
        return [e for e in entries if e[1] != "Quit"] + sorted(e for e in entries if e[1] == "Quit")


def median(values):
    return statistics.median(values) if values else float("nan")


def summarize(n, runs, baselines):
    rows = []
    base_kb = median([b["maxrss_kb"] for b in baselines])
    result_bytes = median([r["result_heap_bytes"] for s in SCENARIOS for r in runs[("floor", s)]])
    payload = median([r["result_payload_bytes"] for s in SCENARIOS for r in runs[("floor", s)]])
    for scenario in SCENARIOS:
        row = {"n": n, "scenario": scenario, "baseline_kb": base_kb,
               "result_bytes": result_bytes, "payload_bytes": payload}
        for c in CONTENDERS:
            rs = runs.get((c, scenario))
            if not rs:
                continue
            row[c + "_wall"] = median([r["wall_s"] for r in rs])
            row[c + "_cpu"] = median([r["user_s"] + r["sys_s"] for r in rs])
            row[c + "_rss_kb"] = max(r["maxrss_kb"] for r in rs)
            row[c + "_walls"] = [r["wall_s"] for r in rs]
        rows.append(row)
    return rows


def fmt_table(rows):
    head = ["N", "scenario", "korvaden s", "floor s", "pipelined s", "script s",
            "korvaden µs/st", "floor µs/st", "pipelined µs/st", "script µs/st",
            "korvaden/floor", "korvaden/pipelined", "korvaden/script",
            "korvaden CPU µs/st", "floor CPU µs/st", "CPU ratio",
            "korvaden peak RSS MiB", "empty baseline MiB", "buffered result MiB", "peak/result"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    mib = 1024 * 1024
    for r in rows:
        n = r["n"]
        us = {c: r[c + "_wall"] / n * 1e6 for c in CONTENDERS if c + "_wall" in r}
        script = "script_wall" in r
        cpu = {c: r[c + "_cpu"] / n * 1e6 for c in ("korvaden", "floor")}
        peak = r["korvaden_rss_kb"] * 1024
        cells = [f"{n:,}", r["scenario"],
                 f"{r['korvaden_wall']:.3f}", f"{r['floor_wall']:.3f}", f"{r['pipelined_wall']:.3f}",
                 f"{r['script_wall']:.3f}" if script else "–",
                 f"{us['korvaden']:.1f}", f"{us['floor']:.1f}", f"{us['pipelined']:.1f}",
                 f"{us['script']:.1f}" if script else "–",
                 f"{r['korvaden_wall'] / r['floor_wall']:.3f}",
                 f"{r['korvaden_wall'] / r['pipelined_wall']:.3f}",
                 f"{r['korvaden_wall'] / r['script_wall']:.3f}" if script else "–",
                 f"{cpu['korvaden']:.1f}", f"{cpu['floor']:.1f}",
                 f"{cpu['korvaden'] / cpu['floor']:.2f}",
                 f"{peak / mib:.1f}", f"{r['baseline_kb'] * 1024 / mib:.1f}",
                 f"{r['result_bytes'] / mib:.1f}", f"{peak / r['result_bytes']:.2f}"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def targets(rows, rtt=None):
    """(text, status) for each target; status is met, not met or not measured."""
    by = {(r["n"], r["scenario"]): r for r in rows}
    measured = sorted({r["n"] for r in rows})
    out = []

    def verdict(checks, needed):
        missing = [n for n in needed if n not in measured]
        if any(not ok for ok in checks):
            return "not met"
        if missing or not checks:
            return "not measured" + (f" (N = {', '.join(f'{n:,}' for n in missing)})" if missing else "")
        return "met"

    if rtt:
        return rtt_targets(by, measured, verdict, rtt)

    wall = [(n, s, by[(n, s)]["korvaden_wall"] / by[(n, s)]["floor_wall"])
            for n in (10000, 100000) if n in measured for s in SCENARIOS]
    out.append(("korvaden/floor wall ≤ 1.05 in both scenarios at N = 10,000 and 100,000: "
                + ", ".join(f"{n:,} {s} {v:.3f}" for n, s, v in wall),
                verdict([v <= 1.05 for _, _, v in wall], (10000, 100000))))

    cpu = [(r["n"], r["scenario"], r["korvaden_cpu"] / r["floor_cpu"]) for r in rows]
    out.append(("korvaden client CPU per student ≤ 1.5 × the floor's (every N and scenario): "
                + ", ".join(f"{n:,} {s} {v:.2f}" for n, s, v in cpu),
                verdict([v <= 1.5 for _, _, v in cpu], ())))

    mem = []
    if 100000 in measured:
        r = by[(100000, "first")]
        peak = max(by[(100000, s)]["korvaden_rss_kb"] for s in SCENARIOS) * 1024
        limit = r["baseline_kb"] * 1024 + 2 * r["result_bytes"]
        mem.append((peak, limit))
    out.append(("korvaden peak RSS at N = 100,000 ≤ empty baseline + 2 × buffered result: "
                + ", ".join(f"{p / 2**20:.1f} MiB vs {lim / 2**20:.1f} MiB" for p, lim in mem),
                verdict([p <= lim for p, lim in mem], (100000,))))

    ahead = [(r["n"], r["scenario"], r["korvaden_wall"] / r["script_wall"]) for r in rows]
    out.append(("korvaden ahead of the script peer (every N and scenario): "
                + ", ".join(f"{n:,} {s} {v:.3f}" for n, s, v in ahead),
                verdict([v < 1 for _, _, v in ahead], ())))
    return out


def rtt_targets(by, measured, verdict, rtt):
    """Over a long link: the lookups ahead must win what they can. Judged
    at N = 1,000 and a round trip of 10 ms."""
    out = []
    here = 1000 in measured and rtt == 10
    needed = (1000,) if rtt == 10 else (-1,)
    first = by.get((1000, "first")) if here else None
    recheck = by.get((1000, "recheck")) if here else None
    a = [first["korvaden_wall"] / first["floor_wall"]] if first else []
    out.append(("at --rtt 10, N = 1,000, first copy: korvaden ≤ 0.55 × the one-at-a-time floor: "
                + ", ".join(f"{v:.3f}" for v in a), verdict([v <= 0.55 for v in a], needed)))
    b = [first["korvaden_wall"] / first["pipelined_wall"]] if first else []
    out.append(("at --rtt 10, N = 1,000, first copy: korvaden ≤ 1.10 × the pipelined floor: "
                + ", ".join(f"{v:.3f}" for v in b), verdict([v <= 1.10 for v in b], needed)))
    c = [recheck["korvaden_wall"] / recheck["floor_wall"]] if recheck else []
    out.append(("at --rtt 10, N = 1,000, re-check: korvaden ≤ 0.05 × the one-at-a-time floor: "
                + ", ".join(f"{v:.3f}" for v in c), verdict([v <= 0.05 for v in c], needed)))
    return out


def compare_logs(logs):
    """korvaden and the pipelined floor must have sent the same thing, and
    the one-at-a-time floor the same statements in its own order. Returns
    the problems found; the script peer's difference is only told."""
    problems, notes = [], []
    for scenario in SCENARIOS:
        k, f = logs.get(("korvaden", scenario)), logs.get(("pipelined", scenario))
        one = logs.get(("floor", scenario))
        if k and one and sorted(k) != sorted(one):
            problems.append(f"{scenario}: korvaden and the one-at-a-time floor sent other statements")
        if not k or not f:
            problems.append(f"{scenario}: no general-log entries captured")
            continue
        if k != f:
            for i, (a, b) in enumerate(zip(k, f)):
                if a != b:
                    problems.append(f"{scenario}: entry {i} differs: korvaden {a!r}, floor {b!r}")
                    break
            else:
                problems.append(f"{scenario}: korvaden sent {len(k)} entries, the floor {len(f)}")
        else:
            notes.append(f"{scenario}: korvaden and the pipelined floor sent the same {len(k)} log entries")
        s = logs.get(("script", scenario))
        if s is not None:
            same = [e[1:] for e in s if e[1] == "Query"] == [e[1:] for e in f if e[1] == "Query"]
            notes.append(f"{scenario}: the script peer's statements are "
                         + ("the same" if same else "not the same (different client)"))
    return problems, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--env", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--rtt", type=float)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]

    bench = Bench(args)
    bench.query("SET GLOBAL general_log = %s" % ("ON" if args.smoke else "OFF"))
    flush = bench.query("SELECT @@innodb_flush_log_at_trx_commit")[0][0]
    rows, problems, notes = [], [], []
    # A stopped run still shows the sizes it finished.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    try:
        for n in sizes:
            print(f"N = {n:,}: loading", file=sys.stderr, flush=True)
            bench.load(n)
            runs, baselines, logs = bench.measure(n)
            rows += summarize(n, runs, baselines)
            if args.smoke:
                p, nt = compare_logs(logs)
                problems += p
                notes += nt
    except (Exception, KeyboardInterrupt, SystemExit) as e:
        problems.append(f"the run stopped: {e}")
    finally:
        bench.close()

    if not rows:
        for p in problems:
            print(f"PROBLEM: {p}", file=sys.stderr)
        return 1
    print()
    reps = ", ".join(f"{bench.reps(n)} at N = {n:,}" for n in sorted({r["n"] for r in rows}))
    link = f"a delaying proxy, round trip {args.rtt:g} ms" if args.rtt else "loopback"
    print(f"innodb_flush_log_at_trx_commit={flush}; {link}; repetitions: {reps}; medians")
    print()
    print(fmt_table(rows))
    print()
    for text, status in targets(rows, args.rtt):
        print(f"- {status.upper()}: {text}")
    for note in notes:
        print(f"  {note}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"flush": flush, "reps": args.reps, "rtt": args.rtt, "rows": rows}, f, indent=1)
    for p in problems:
        print(f"PROBLEM: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
