#!/usr/bin/env python3
"""Runs the copy benchmark against a running throwaway server (scripts/testdb)
and prints one table. scripts/bench starts the server, builds and calls this.

    run.py --env ENVFILE --build BUILD_DIR [--sizes 1000,10000,100000]
           [--reps 3] [--smoke] [--json FILE] [--rtt MS] [--today FILE]
           [--chunk C] [--chunk-bytes B] [--check-chunked]

For each N the school table gets N active students plus N/10 inactive ones
(scripts/sampledata.py, fixed seed); the site gets its users table and,
beside it, WordPress's user meta and options tables, the options holding
the site's roles (WordPress's defaults). Seven contenders copy the students
into the site: korvaden (bench/korvaden_bench), korvaden with a role
(korvaden_bench --role subscriber), the floor (bench/korvaden_floor, one
statement at a time), the pipelined floor (--pipelined), the chunked floor
(--chunked), the chunked floor with a role (--chunked --role subscriber) and
the script peer (bench/peer.py), in two scenarios: "first", into emptied
users and user meta tables, and "recheck", where every student already has
a site user. Runs alternate between the contenders and repeat (--reps
times, three times as often for N up to 10,000, where runs are short);
medians are reported. Before each run the server writes out its dirty
pages, so that no run pays for the one before. Every run is checked: it must
see N students and leave exactly the same site users as the others; a run
with a role must leave the same three meta rows per added user as the
others (korvaden with a role may leave none while its copy writes the user
rows alone: that is told, and its targets are not judged), a run without
one no meta row at all.

--smoke also compares, in the server's general log, what korvaden and the
pipelined floor sent: the same statements in the same order, byte for byte,
or the run fails; and that the one-at-a-time floor sent the same
statements, in its own order. With CHUNKED_LOG_CHECK (or --check-chunked)
korvaden is compared with the chunked floor instead, and korvaden with a
role with the chunked floor with a role (savepoint names aside).

--rtt MS puts bench/korvaden_delayproxy between every contender and the
server, MS/2 each way; the script peer is left out (at 10 ms a run of it
takes as long as the one-at-a-time floor, and its targets are loopback's). The other runs switch the general log off, as a production
server has it.

--today FILE: the JSON (--json) of a run of the program as it was before,
on the same machine with the same link; the targets "within 1.05 × of
today's" then compare korvaden's medians with that run's. Without it they
compare korvaden's ratio to the one-at-a-time floor with the ratio recorded
in bench/README.md (TODAY below): the floor sends what it always sent, so
the ratio stands for the machine's speed.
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
CONTENDERS = ("korvaden", "korvaden_role", "floor", "pipelined", "chunked", "chunked_role", "script")
# The role the contenders with a role give: one of WordPress's default roles.
ROLE = "subscriber"
WITH_ROLE = ("korvaden_role", "chunked_role")
SCENARIOS = ("first", "recheck")
SEED = 2024

# The chunk the chunked floor closes: at most this many students, or once
# its statements reach this many bytes. Keep them equal to the copy's own
# (sync/writer/sitewriter.h) so that the floor sends what korvaden sends.
CHUNK_STUDENTS = 32
CHUNK_BYTES = 16 * 1024

# --smoke compares korvaden's statements with the chunked floor's (korvaden
# with a role with the chunked floor with a role), as korvaden writes in
# transactions; CHUNK_STUDENTS and CHUNK_BYTES are the copy's constants.
CHUNKED_LOG_CHECK = True

# korvaden's figures before its inserts went in transactions (bench/README.md):
# (link, N, scenario) -> (korvaden's median wall s, the one-at-a-time floor's
# in the same run); and korvaden's peak RSS at N = 100,000 (MiB).
TODAY = {
    ("loopback", 1000, "first"): (0.191, 0.211),
    ("loopback", 1000, "recheck"): (0.052, 0.087),
    ("loopback", 10000, "first"): (1.737, 1.870),
    ("loopback", 10000, "recheck"): (0.604, 0.900),
    ("loopback", 100000, "first"): (24.364, 36.504),
    ("loopback", 100000, "recheck"): (3.618, 16.975),
    ("rtt 10", 1000, "first"): (12.385, 24.547),
    ("rtt 10", 1000, "recheck"): (0.262, 12.194),
}
TODAY_PEAK_100K_MIB = 63.4
# Medians of fewer runs than this do not judge the targets that ask for them.
MIN_RUNS = 5


def php_serialize(value):
    """PHP's serialize() of str, bool, int and dict (an array): what
    WordPress stores in its options table."""
    if isinstance(value, bool):
        return "b:%d;" % value
    if isinstance(value, int):
        return "i:%d;" % value
    if isinstance(value, str):
        return 's:%d:"%s";' % (len(value.encode("utf-8")), value)
    if isinstance(value, dict):
        return "a:%d:{%s}" % (len(value), "".join(php_serialize(k) + php_serialize(v)
                                                  for k, v in value.items()))
    raise TypeError(type(value))


def default_roles():
    """WordPress's default roles (populate_roles) with their capabilities,
    every one granted: {key: {"name": ..., "capabilities": {...}}}."""
    subscriber = ["read", "level_0"]
    contributor = ["edit_posts", "read", "level_1", "level_0", "delete_posts"]
    author = ["upload_files", "edit_posts", "edit_published_posts", "publish_posts", "read",
              "level_2", "level_1", "level_0", "delete_posts", "delete_published_posts"]
    editor = ["moderate_comments", "manage_categories", "manage_links", "upload_files",
              "unfiltered_html", "edit_posts", "edit_others_posts", "edit_published_posts",
              "publish_posts", "edit_pages", "read"] + ["level_%d" % n for n in range(7, -1, -1)] + [
              "edit_others_pages", "edit_published_pages", "publish_pages", "delete_pages",
              "delete_others_pages", "delete_published_pages", "delete_posts", "delete_others_posts",
              "delete_published_posts", "delete_private_posts", "edit_private_posts",
              "read_private_posts", "delete_private_pages", "edit_private_pages",
              "read_private_pages"]
    administrator = ["switch_themes", "edit_themes", "activate_plugins", "edit_plugins",
                     "edit_users", "edit_files", "manage_options", "moderate_comments",
                     "manage_categories", "manage_links", "upload_files", "import",
                     "unfiltered_html", "edit_posts", "edit_others_posts", "edit_published_posts",
                     "publish_posts", "edit_pages", "read"] + [
                     "level_%d" % n for n in range(10, -1, -1)] + [
                     "edit_others_pages", "edit_published_pages", "publish_pages", "delete_pages",
                     "delete_others_pages", "delete_published_pages", "delete_posts",
                     "delete_others_posts", "delete_published_posts", "delete_private_posts",
                     "edit_private_posts", "read_private_posts", "delete_private_pages",
                     "edit_private_pages", "read_private_pages", "delete_users", "create_users",
                     "unfiltered_upload", "edit_dashboard", "update_plugins", "delete_plugins",
                     "install_plugins", "update_themes", "install_themes", "update_core",
                     "list_users", "remove_users", "promote_users", "edit_theme_options",
                     "delete_themes", "export"]
    roles = {}
    for key, caps in (("administrator", administrator), ("editor", editor), ("author", author),
                      ("contributor", contributor), ("subscriber", subscriber)):
        roles[key] = {"name": key.capitalize(), "capabilities": {c: True for c in caps}}
    return roles


def table_statements(names):
    """The CREATE TABLE statements of tests/support/tables.sql for `names`
    (qualified: wp_8vnal.SBLbUAz9_usermeta)."""
    with open(os.path.join(ROOT, "tests", "support", "tables.sql"), encoding="utf-8") as f:
        text = f.read()
    out = []
    for name in names:
        start = text.index("CREATE TABLE %s (" % name)
        out.append(text[start:text.index(";\n", start)])
    return out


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
        korvaden = [os.path.join(bench_dir, "korvaden_bench"), "--env", env_file]
        floor = [os.path.join(bench_dir, "korvaden_floor"), "--env", env_file]
        chunked = floor + ["--chunked", "--chunk", str(args.chunk), "--chunk-bytes", str(args.chunk_bytes)]
        self.commands = {
            "korvaden": korvaden,
            "korvaden_role": korvaden + ["--role", ROLE],
            "floor": floor,
            "pipelined": floor + ["--pipelined"],
            "chunked": chunked,
            "chunked_role": chunked + ["--role", ROLE],
            "script": [sys.executable, os.path.join(HERE, "peer.py"), "--env", env_file],
        }
        # Set once korvaden with a role left no meta rows: its copy writes
        # the user rows alone, and its targets are not judged.
        self.role_unwritten = False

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
        self.site_tables()
        self.empty_site()

    def site_tables(self):
        """The site's user meta and options tables beside its users table,
        the options holding the site's roles as WordPress installs them."""
        self.query("DROP TABLE IF EXISTS wp_8vnal.SBLbUAz9_usermeta, wp_8vnal.SBLbUAz9_options")
        for create in table_statements(("wp_8vnal.SBLbUAz9_usermeta", "wp_8vnal.SBLbUAz9_options")):
            self.query(create)
        with self.root.cursor() as c:
            c.execute("INSERT INTO wp_8vnal.SBLbUAz9_options (option_name, option_value, autoload)"
                      " VALUES ('SBLbUAz9_user_roles', %s, 'yes')", (php_serialize(default_roles()),))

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
        self.query("TRUNCATE TABLE wp_8vnal.SBLbUAz9_usermeta")

    def meta_state(self):
        """Count and fingerprint of the site's user meta rows (their ids
        aside: they count up across runs), and how many of them are the
        rows the role gives a user of the site: its capabilities, level 0,
        its login as nickname and the marker naming the role."""
        with self.root.cursor() as c:
            c.execute(
                "SELECT COUNT(*), COALESCE(BIT_XOR(CRC32(CONCAT_WS(0x1f, m.user_id, m.meta_key,"
                " m.meta_value))), 0), COALESCE(SUM(u.ID IS NOT NULL AND ("
                "(m.meta_key = 'SBLbUAz9_capabilities' AND m.meta_value = %s)"
                " OR (m.meta_key = 'SBLbUAz9_user_level' AND m.meta_value = '0')"
                " OR (m.meta_key = 'nickname' AND BINARY m.meta_value = BINARY u.user_login)"
                " OR (m.meta_key = '_korvaden_role' AND m.meta_value = %s))), 0)"
                " FROM wp_8vnal.SBLbUAz9_usermeta m"
                " LEFT JOIN wp_8vnal.SBLbUAz9_users u ON u.ID = m.user_id",
                (php_serialize({ROLE: True}), ROLE))
            count, crc, right = c.fetchone()
        return int(count), int(crc), int(right)

    def check_meta(self, contender, scenario, users_before, users_after, meta_before, meta_after,
                   reference):
        """What a run left in the user meta table; `reference` holds the
        state the first run with a role that wrote meta rows left."""
        added = users_after[0] - users_before[0]
        if scenario == "recheck" or contender not in WITH_ROLE:
            if meta_after != meta_before:
                raise RuntimeError(f"{contender} changed the user meta table in a {scenario} run")
            return
        if contender == "korvaden_role" and meta_after[0] == 0 and added > 0:
            self.role_unwritten = True
            return
        if meta_after[0] != 4 * added or meta_after[2] != 4 * added:
            raise RuntimeError(f"{contender} left {meta_after[0]} user meta rows, {meta_after[2]} of them"
                               f" the role's, for {added} added users; wanted 4 each")
        if reference.setdefault("meta", meta_after) != meta_after:
            raise RuntimeError(f"{contender} left other user meta rows than the first run with a role")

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
        meta_reference = {}
        for s_index, scenario in enumerate(SCENARIOS):
            for rep in range(self.reps(n)):
                shift = (rep + s_index) % len(contenders)
                for contender in contenders[shift:] + contenders[:shift]:
                    if scenario == "first":
                        self.empty_site()
                    before = self.site_state()
                    meta_before = self.meta_state()
                    if scenario == "recheck" and before != reference:
                        raise RuntimeError("the re-check did not start from the full site table")
                    self.quiesce()
                    mark = self.log_mark() if self.args.smoke else None
                    result = self.run(contender)
                    if mark is not None:
                        logs.setdefault((contender, scenario), self.log_since(mark))
                    after = self.site_state()
                    self.check_meta(contender, scenario, before, after, meta_before, self.meta_state(),
                                    meta_reference)
                    if int(result["students"]) != n:
                        raise RuntimeError(f"{contender} saw {result['students']:.0f} students, not {n}")
                    if after[0] != n:
                        raise RuntimeError(f"{contender} left {after[0]} site users, not {n}")
                    if reference is None:
                        reference = after
                    elif after != reference:
                        raise RuntimeError(f"{contender} left other site users than the first run")
                    runs[(contender, scenario)].append(result)
                    print(f"  N={n} {scenario:7} {contender:13} {result['wall_s']:9.3f} s",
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
            row[c + "_runs"] = len(rs)
        rows.append(row)
    return rows


LABEL = {"korvaden": "korvaden", "korvaden_role": "korvaden+role", "floor": "floor",
         "pipelined": "pipelined", "chunked": "chunked", "chunked_role": "chunked+role",
         "script": "script"}
# The wall-time ratios the table shows: (numerator, denominator).
RATIOS = (("korvaden", "floor"), ("korvaden", "pipelined"), ("korvaden", "chunked"),
          ("korvaden_role", "floor"), ("korvaden_role", "chunked_role"), ("korvaden_role", "korvaden"),
          ("korvaden", "script"))


def markdown(head, lines):
    return "\n".join(["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
                     + ["| " + " | ".join(cells) + " |" for cells in lines])


def fmt_table(rows):
    """Two tables: wall times and their ratios; client CPU and memory."""
    wall_head = ["N", "scenario"] + [f"{LABEL[c]} s" for c in CONTENDERS] + [
        f"{LABEL[a]}/{LABEL[b]}" for a, b in RATIOS]
    client_head = ["N", "scenario", "korvaden CPU µs/st", "korvaden+role CPU µs/st", "floor CPU µs/st",
                   "chunked CPU µs/st", "chunked+role CPU µs/st", "CPU ratio",
                   "korvaden peak RSS MiB", "korvaden+role peak RSS MiB", "empty baseline MiB",
                   "buffered result MiB", "peak/result"]
    walls, clients = [], []
    mib = 1024 * 1024
    for r in rows:
        n = r["n"]
        has = lambda c: c + "_wall" in r  # noqa: E731
        walls.append([f"{n:,}", r["scenario"]]
                     + [f"{r[c + '_wall']:.3f}" if has(c) else "–" for c in CONTENDERS]
                     + [f"{r[a + '_wall'] / r[b + '_wall']:.3f}" if has(a) and has(b) else "–"
                        for a, b in RATIOS])
        cpu = {c: r[c + "_cpu"] / n * 1e6 for c in CONTENDERS if has(c)}
        peak = r["korvaden_rss_kb"] * 1024
        clients.append([f"{n:,}", r["scenario"]]
                       + [f"{cpu[c]:.1f}" if c in cpu else "–"
                          for c in ("korvaden", "korvaden_role", "floor", "chunked", "chunked_role")]
                       + [f"{cpu['korvaden'] / cpu['floor']:.2f}", f"{peak / mib:.1f}",
                          f"{r['korvaden_role_rss_kb'] / 1024:.1f}" if has("korvaden_role") else "–",
                          f"{r['baseline_kb'] * 1024 / mib:.1f}", f"{r['result_bytes'] / mib:.1f}",
                          f"{peak / r['result_bytes']:.2f}"])
    return markdown(wall_head, walls) + "\n\n" + markdown(client_head, clients)


class Judge:
    """Verdicts on the targets: met, not met, not measured or not judged (and why)."""

    def __init__(self, rows, rtt, today, role_unwritten):
        self.by = {(r["n"], r["scenario"]): r for r in rows}
        self.measured = sorted({r["n"] for r in rows})
        self.rtt = rtt
        self.today = today
        self.role_unwritten = role_unwritten
        self.out = []

    def add(self, text, values, ok, needed=(), runs=None, role=False, shown=None):
        """values: [(label, value)]; ok(value) -> bool; needed: the sizes
        the target is judged at; runs: the fewest runs behind the medians,
        when the target asks for MIN_RUNS; shown: the values as told, when
        not as "label value"."""
        missing = [n for n in needed if n not in self.measured]
        if shown is None:
            shown = ", ".join(f"{label} {v:.3f}".strip() for label, v in values)
        if role and self.role_unwritten:
            status = "not judged (korvaden with a role wrote the user rows alone)"
        elif values and runs is not None and runs < MIN_RUNS:
            status = f"not judged (medians of {runs} runs, fewer than {MIN_RUNS})"
        elif any(not ok(v) for _, v in values):
            status = "not met"
        elif missing or not values:
            status = "not measured" + (f" (N = {', '.join(f'{n:,}' for n in missing)})" if missing else "")
        else:
            status = "met"
        self.out.append((text + ": " + shown, status))

    def today_ratio(self, contender, n, scenario):
        """The contender's median wall against korvaden's of today: with a
        run of today's program (--today) directly, else its ratio to the
        one-at-a-time floor against the ratio recorded (TODAY). None when
        there is nothing to compare with."""
        r = self.by.get((n, scenario))
        if not r or contender + "_wall" not in r:
            return None
        if self.today is not None:
            then = self.today.get((n, scenario))
            return r[contender + "_wall"] / then["korvaden_wall"] if then else None
        rec = TODAY.get(("rtt %g" % self.rtt if self.rtt else "loopback", n, scenario))
        return (r[contender + "_wall"] / r["floor_wall"]) / (rec[0] / rec[1]) if rec else None

    def today_seconds(self, n, scenario):
        """korvaden's wall of today, in this run's seconds (see today_ratio)."""
        r = self.by.get((n, scenario))
        if self.today is not None:
            then = self.today.get((n, scenario))
            return then["korvaden_wall"] if then else None
        rec = TODAY.get(("rtt %g" % self.rtt if self.rtt else "loopback", n, scenario))
        return r["floor_wall"] * rec[0] / rec[1] if rec and r else None

    def fewest_runs(self, keys, contenders):
        return min((self.by[k].get(c + "_runs", 0) for k in keys if k in self.by for c in contenders),
                   default=0)


def targets(rows, rtt=None, today=None, role_unwritten=False):
    """(text, status) for each target; status is met, not met, not measured
    or not judged."""
    j = Judge(rows, rtt, today, role_unwritten)
    if rtt:
        rtt_targets(j)
        return j.out
    by, rows_n = j.by, j.measured

    wall = [(f"{n:,} {s}", by[(n, s)]["korvaden_wall"] / by[(n, s)]["floor_wall"])
            for n in (10000, 100000) if n in rows_n for s in SCENARIOS]
    j.add("korvaden/floor wall ≤ 1.05 in both scenarios at N = 10,000 and 100,000", wall,
          lambda v: v <= 1.05, (10000, 100000))

    cpu = [(f"{r['n']:,} {r['scenario']}", r["korvaden_cpu"] / r["floor_cpu"]) for r in rows]
    j.add("korvaden client CPU per student ≤ 1.5 × the floor's (every N and scenario)", cpu,
          lambda v: v <= 1.5)

    mem, shown = [], ""
    if 100000 in rows_n:
        r = by[(100000, "first")]
        peak = max(by[(100000, s)]["korvaden_rss_kb"] for s in SCENARIOS) * 1024
        limit = r["baseline_kb"] * 1024 + 2 * r["result_bytes"]
        mem.append(("", peak / limit))
        shown = f"{peak / 2**20:.1f} MiB vs {limit / 2**20:.1f} MiB"
    j.add("korvaden peak RSS at N = 100,000 ≤ empty baseline + 2 × buffered result", mem,
          lambda v: v <= 1, (100000,), shown=shown)

    ahead = [(f"{r['n']:,} {r['scenario']}", r["korvaden_wall"] / r["script_wall"])
             for r in rows if "script_wall" in r]
    j.add("korvaden ahead of the script peer (every N and scenario)", ahead, lambda v: v < 1)

    keys = [(n, s) for n in rows_n for s in SCENARIOS]
    since = [(f"{n:,} {s}", j.today_ratio("korvaden", n, s)) for n, s in keys]
    since += [(f"{n:,} {s} with a role", j.today_ratio("korvaden_role", n, s)) for n, s in keys
              if s == "recheck"]
    since = [(label, v) for label, v in since if v is not None]
    j.add("first copy and re-check within 1.05 × of today's (korvaden; the re-check also with a role)",
          since, lambda v: v <= 1.05, runs=j.fewest_runs(keys, ("korvaden", "korvaden_role")))

    role = [(f"{n:,} {s}", by[(n, s)]["korvaden_role_wall"] / by[(n, s)]["chunked_role_wall"])
            for n, s in keys if "korvaden_role_wall" in by[(n, s)]]
    j.add("with a role: korvaden ≤ 1.10 × the chunked floor with a role (every N and scenario)", role,
          lambda v: v <= 1.10, runs=j.fewest_runs(keys, ("korvaden_role", "chunked_role")), role=True)

    peaks = []
    if 100000 in rows_n:
        then = (today[(100000, "first")]["korvaden_rss_kb"] / 1024 if today and (100000, "first") in today
                else TODAY_PEAK_100K_MIB)
        for c in ("korvaden", "korvaden_role"):
            if c + "_rss_kb" in by[(100000, "first")]:
                peak = max(by[(100000, s)][c + "_rss_kb"] for s in SCENARIOS) / 1024
                peaks.append((LABEL[c], peak / then))
    j.add("peak RSS at N = 100,000 within 1.10 × of today's", peaks, lambda v: v <= 1.10, (100000,))
    return j.out


def rtt_targets(j):
    """Over a long link: judged at N = 1,000 and a round trip of 10 ms."""
    needed = (1000,) if j.rtt == 10 else (-1,)
    first = j.by.get((1000, "first")) if j.rtt == 10 else None
    recheck = j.by.get((1000, "recheck")) if j.rtt == 10 else None

    def ratio(row, a, b):
        return [("", row[a + "_wall"] / row[b + "_wall"])] if row and a + "_wall" in row else []

    pre = "at --rtt 10, N = 1,000, "
    j.add(pre + "first copy: korvaden ≤ 0.08 × the one-at-a-time floor", ratio(first, "korvaden", "floor"),
          lambda v: v <= 0.08, needed)
    j.add(pre + "first copy: korvaden ≤ 1.10 × the chunked floor", ratio(first, "korvaden", "chunked"),
          lambda v: v <= 1.10, needed)
    j.add(pre + "first copy with a role: korvaden ≤ 0.10 × the one-at-a-time floor",
          ratio(first, "korvaden_role", "floor"), lambda v: v <= 0.10, needed, role=True)
    j.add(pre + "first copy with a role: ≤ 1.15 × korvaden's first copy without one",
          ratio(first, "korvaden_role", "korvaden"), lambda v: v <= 1.15, needed, role=True)
    j.add(pre + "re-check: korvaden ≤ 0.05 × the one-at-a-time floor", ratio(recheck, "korvaden", "floor"),
          lambda v: v <= 0.05, needed)
    keys = [(1000, "first"), (1000, "recheck")]
    runs = j.fewest_runs(keys, ("korvaden", "korvaden_role"))
    if j.rtt == 10:
        v = [(LABEL[c], j.today_ratio(c, 1000, "recheck")) for c in ("korvaden", "korvaden_role")]
        v = [(label, x) for label, x in v if x is not None]
        j.add(pre + "re-check within 1.05 × of today's", v, lambda x: x <= 1.05, needed, runs)
        t = j.today_ratio("korvaden", 1000, "first")
        j.add(pre + "first copy within 1.05 × of today's", [("", t)] if t is not None else [],
              lambda x: x <= 1.05, needed, runs)
        # The site lock and the check of idle connections may cost up to
        # four round trips per run.
        base = j.today_seconds(1000, "recheck")
        cs = [c for c in ("korvaden", "korvaden_role") if base is not None and recheck and c + "_wall" in recheck]
        j.add(pre + "re-check within today's plus four round trips (0.040 s)",
              [(c, recheck[c + "_wall"] - base) for c in cs], lambda x: x <= 4 * j.rtt / 1000, needed, runs,
              shown=", ".join(f"{LABEL[c]} {recheck[c + '_wall']:.3f} s against {base:.3f} s" for c in cs))
    else:
        j.add(pre + "the targets against today's figures", [], lambda x: True, needed)


TRANSACTION = re.compile(rb"^\s*(?:SET\s+autocommit\s*=\s*([01])|(COMMIT|ROLLBACK)"
                         rb"|(SAVEPOINT|ROLLBACK\s+TO(?:\s+SAVEPOINT)?|RELEASE\s+SAVEPOINT)\s+`?(\w+)`?)\s*;?\s*$",
                         re.I)
META_INSERT = b"insert into SBLbUAz9_usermeta "
# The site lock a run of korvaden takes around its copy (no floor takes it).
SITE_LOCK = re.compile(rb"^SELECT (?:GET_LOCK|RELEASE_LOCK)\('korvaden:")


def without_lock(entries):
    """The entries without korvaden's site lock: each run takes it once and
    gives it back once, around the copy."""
    return [e for e in entries if not (e[1] == "Query" and SITE_LOCK.match(e[2]))]


def transactions_canonical(entries):
    """The entries with the transaction statements written one way (letter
    case and spaces aside) and each savepoint's name replaced by its number
    within its transaction (#0 for the first one named): what matters is
    which statement goes where and which savepoint it names, not how the
    copy spells them. Every other entry stays byte for byte."""
    out, names = [], {}
    for conn, cmd, arg in entries:
        m = TRANSACTION.match(arg) if cmd == "Query" else None
        if m and m.group(1) is not None:
            arg = b"SET autocommit=" + m.group(1)
        elif m and m.group(2):
            arg = m.group(2).upper()
            names = {}
        elif m:
            verb = b" ".join(m.group(3).upper().split())
            verb = b"ROLLBACK TO SAVEPOINT" if verb == b"ROLLBACK TO" else verb
            arg = verb + b" #" + str(names.setdefault(m.group(4), len(names))).encode()
        out.append((conn, cmd, arg))
    return out


def own_statements(entries):
    """The entries without the transaction statements and the meta rows'
    inserts: what one statement at a time sends."""
    return sorted(e for e in entries
                  if not (e[1] == "Query" and (TRANSACTION.match(e[2]) or e[2].startswith(META_INSERT))))


def first_difference(a, b, what):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"{what}: entry {i} differs: {x!r} against {y!r}"
    return f"{what}: {len(a)} entries against {len(b)}"


def compare_logs(logs, chunked_check):
    """korvaden and its floor must have sent the same thing (the pipelined
    floor; with `chunked_check` the chunked floor, and korvaden with a role
    the chunked floor with a role), and the one-at-a-time floor the same
    students' statements in its own order, as must the chunked floors.
    Returns the problems found and notes; the script peer's difference is
    only told."""
    problems, notes = [], []
    base = "chunked" if chunked_check else "pipelined"
    pairs = (("korvaden", base), ("korvaden_role", "chunked_role" if chunked_check else base))
    for scenario in SCENARIOS:
        one = logs.get(("floor", scenario))
        for contender, floor in pairs:
            k, f = logs.get((contender, scenario)), logs.get((floor, scenario))
            if not k or not f:
                problems.append(f"{scenario}: no general-log entries captured for {contender} or {floor}")
                continue
            locks = len(k) - len(without_lock(k))
            if locks != 2:
                problems.append(f"{scenario}: {LABEL[contender]} took and gave back the site lock in"
                                f" {locks} statements, not 2")
            k, f = transactions_canonical(without_lock(k)), transactions_canonical(f)
            if k == f:
                notes.append(f"{scenario}: {LABEL[contender]} and the {LABEL[floor]} floor sent the same {len(k)} log entries")
            else:
                problems.append(first_difference(k, f, f"{scenario}: {LABEL[contender]} against the {LABEL[floor]} floor"))
                if not chunked_check and any(e[1] == "Query" and TRANSACTION.match(e[2]) for e in k):
                    problems.append(f"{scenario}: {contender} sent transaction statements: to compare it with"
                                    " the chunked floor, switch CHUNKED_LOG_CHECK on in bench/run.py")
        for contender in ("korvaden", "chunked", "chunked_role"):
            k = logs.get((contender, scenario))
            if k and one and own_statements(without_lock(k)) != sorted(one):
                problems.append(f"{scenario}: {contender} and the one-at-a-time floor sent other statements")
        f = logs.get(("pipelined", scenario))
        s = logs.get(("script", scenario))
        if s is not None and f:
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
    parser.add_argument("--today")
    parser.add_argument("--chunk", type=int, default=CHUNK_STUDENTS)
    parser.add_argument("--chunk-bytes", type=int, default=CHUNK_BYTES)
    parser.add_argument("--check-chunked", action="store_true")
    args = parser.parse_args()
    today = None
    if args.today:
        with open(args.today, encoding="utf-8") as f:
            then = json.load(f)
        if then.get("rtt") != args.rtt:
            parser.error(f"--today: that run's link (rtt {then.get('rtt')}) is not this one's")
        today = {(r["n"], r["scenario"]): r for r in then["rows"]}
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
                p, nt = compare_logs(logs, CHUNKED_LOG_CHECK or args.check_chunked)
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
    print(f"chunks: {args.chunk} students or {args.chunk_bytes} bytes; role: {ROLE}; today's figures: "
          + (args.today if args.today else "bench/README.md, by the ratio to the one-at-a-time floor"))
    if bench.role_unwritten:
        print("korvaden with a role wrote the user rows alone (no user meta rows): its copy does not"
              " write the role yet")
    print()
    for text, status in targets(rows, args.rtt, today, bench.role_unwritten):
        verdict, _, why = status.partition(" (")
        print(f"- {verdict.upper()}{' (' + why if why else ''}: {text}")
    for note in notes:
        print(f"  {note}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"flush": flush, "reps": args.reps, "rtt": args.rtt, "chunk": args.chunk,
                       "chunk_bytes": args.chunk_bytes, "rows": rows}, f, indent=1)
    for p in problems:
        print(f"PROBLEM: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
