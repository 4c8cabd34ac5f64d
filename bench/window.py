#!/usr/bin/env python3
"""The setup window's copy against --copy: both copy the same students into
an emptied site, alternating, and their medians are compared. scripts/bench
--window starts the server, builds and calls this.

    window.py --env ENVFILE --build BUILD_DIR [--students N] [--reps R]

The school gets N active students plus N/10 inactive ones
(scripts/sampledata.py, fixed seed); the site's users table is emptied
before each run. "--copy" is the program (app/korvaden --copy); "window" is
bench/korvaden_window_bench, the window's copy without a window: the same
windowRun() the setup windows call, on a thread of its own, with the
window's observer handing its progress to the main thread as a window's
event loop takes it. Each run is a process of its own, timed from its
start to its end (reading the settings, both connections, the run, the
run log); before each run the server writes out its dirty pages. Every run
must leave exactly N site users.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pymysql

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEED = 2024
TARGET = 1.05


def read_env(path):
    with open(path, encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def quoted(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--env", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--students", type=int, default=10000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    env = read_env(args.env)
    root = pymysql.connect(unix_socket=env["KVDB_SOCKET"], user=env["KVDB_ROOT_USER"],
                           password=env["KVDB_ROOT_PASSWORD"], autocommit=True, charset="utf8mb4")

    def query(sql):
        with root.cursor() as c:
            c.execute(sql)
            return c.fetchall()

    n = args.students
    total = n + n // 10
    client = ["mariadb", "--no-defaults", "-S", env["KVDB_SOCKET"], "-u" + env["KVDB_ROOT_USER"]]
    mysql_env = dict(os.environ, MYSQL_PWD=env["KVDB_ROOT_PASSWORD"])
    for part, database in (("school", "tallavent"), ("site", "wp_8vnal")):
        gen = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "sampledata.py"), "--students",
                                str(total), "--inactive-ratio", repr((n // 10) / total), "--seed", str(SEED),
                                "--part", part], stdout=subprocess.PIPE)
        subprocess.run(client + [database], stdin=gen.stdout, env=mysql_env, check=True)
        gen.stdout.close()
        if gen.wait() != 0:
            sys.exit("sampledata.py failed")
    active = int(query("SELECT SUM(activo) FROM tallavent.alumnos")[0][0])
    if active != n:
        sys.exit(f"loaded {active} active students, wanted {n}")

    # In the build folder, not /tmp: the program refuses a settings file in a
    # folder others can change.
    work = tempfile.mkdtemp(prefix="korvaden-window-bench.", dir=os.path.abspath(args.build))
    os.chmod(work, 0o700)
    settings = os.path.join(work, "korvaden.ini")
    with open(settings, "w", encoding="utf-8") as f:
        for section, password in (("dbplova", env["KVDB_PLOVA_PASSWORD"]), ("dbkorvaden", env["KVDB_WP_PASSWORD"])):
            f.write(f"[{section}]\nHostName = {env['KVDB_HOST']}\nPort = {env['KVDB_PORT']}\n"
                    f"Password = {quoted(password)}\nLibraryLocation = {env['KVDB_LIBRARY']}\n")
    os.chmod(settings, 0o600)
    log = os.path.join(work, "korvaden.log")
    commands = {
        "--copy": [os.path.join(args.build, "app", "korvaden"), "--copy", "--settings", settings, "--log", log],
        "window": [os.path.join(args.build, "bench", "korvaden_window_bench"), "--settings", settings, "--log", log],
    }
    times = {name: [] for name in commands}
    updates = []
    for rep in range(args.reps):
        order = list(commands) if rep % 2 == 0 else list(reversed(commands))
        for name in order:
            query("TRUNCATE TABLE wp_8vnal.SBLbUAz9_users")
            pct = query("SELECT @@innodb_max_dirty_pages_pct")[0][0]
            query("SET GLOBAL innodb_max_dirty_pages_pct = 0")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and int(
                    query("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'")[0][1]) != 0:
                time.sleep(0.05)
            query(f"SET GLOBAL innodb_max_dirty_pages_pct = {pct}")
            start = time.perf_counter()
            run = subprocess.run(commands[name], capture_output=True, text=True)
            took = time.perf_counter() - start
            users = int(query("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")[0][0])
            if run.returncode != 0 or users != n:
                sys.exit(f"{name}: exit code {run.returncode}, {users} site users (wanted {n}): {run.stderr}")
            times[name].append(took)
            if name == "window":
                updates.append(int(run.stdout.split("updates=")[1].split()[0]))
            print(f"  {name:7} run {rep + 1}: {took:.2f} s", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    copy = statistics.median(times["--copy"])
    window = statistics.median(times["window"])
    ratio = window / copy
    print(f"\nN = {n}, medians of {args.reps}:")
    print("| contender | median (s) | runs (s) |")
    print("|---|---|---|")
    for name in commands:
        print(f"| {name} | {statistics.median(times[name]):.2f} | "
              + ", ".join(f"{t:.2f}" for t in times[name]) + " |")
    print(f"\nwindow / --copy = {ratio:.3f} (target: at most {TARGET}); the window was told "
          f"{statistics.median(updates):.0f} progress updates (median)")
    print("target met" if ratio <= TARGET else "target NOT met")


if __name__ == "__main__":
    main()
