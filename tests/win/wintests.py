#!/usr/bin/env python3
"""Tests of the real korvaden.exe under Wine, on the test run's own X display.

    wintests.py CASE      CASE: window, copy, errors, settings, installer

Run by ctest in the Windows build (tests/win/CMakeLists.txt), which gives
every path in the environment:

    KORVADEN_WINE_STATE      wineprefix.env of the wineprefix fixture
    KORVADEN_TESTDB          testdb.env of the testdb fixture
    KORVADEN_EXE             korvaden.exe of the build
    KORVADEN_WININSPECT      wininspect.exe (wininspect_hook.dll next to it)
    KORVADEN_WINCLIENT_DLL   the Windows libmariadb.dll
    KORVADEN_CLIENT32_DLL    a 32-bit DLL (for the "could not be loaded" box)
    KORVADEN_PLANTED_DLL     a DLL that marks its loading (errors case)
    KORVADEN_LINUX_PROGRAM   the Linux build's korvaden (copy case)
    KORVADEN_INSTALLER       korvaden-VERSION-win64.exe (installer case)
    KORVADEN_SOURCE_DIR      the source tree (scripts/xclose.py, the example)

Windows windows are read with wininspect (their own controls, never pixels),
keys are typed with xdotool, a close request is scripts/xclose.py. What the
program says to the database is read from the test server's general log.
Every process a case starts is ended when the case ends, also on failure.
"""

import csv
import datetime
import difflib
import io
import ntpath
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pymysql

# The students of every copy: accented names, a blank in a first name, a
# quote, an inactive student and one whose id is already a site user's.
STUDENTS = [
    # id, nombre, apellidos, nombre_completo, correo_alumno, activo
    (1, "Admin", "Ya Existe", "Admin Ya Existe", "admin@example.org", 1),
    (3, "Ana María", "López Núñez", "Ana María López Núñez", "ana.maria@example.org", 1),
    (5, "José", "Pérez Gómez", "José Pérez Gómez", "jose@example.org", 1),
    (7, "Zoë", "O'Brien", "Zoë O'Brien", "zoe@example.org", 1),
    (8, "Inés", "Inactiva", "Inés Inactiva", "ines@example.org", 0),
    (12, "Ñandú", "Çelik Ågren", "Ñandú Çelik Ågren", "nandu@example.org", 1),
]
SITE_ADMIN = (1, "admin", "admin", "admin@example.org", "admin")

COPIED = [s for s in STUDENTS if s[5] == 1 and s[0] != SITE_ADMIN[0]]

BOX_TITLE = "Application Error"
# The start's one look at the site's catalogue, for its tables' engines.
ENGINE_QUERY = "select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS, @@max_allowed_packet from information_schema.TABLES"
WAIT = 30  # seconds for anything that should take one


STARTED = time.monotonic()


def say(*args):
    """A line of the case's output, with the seconds since it started."""
    print(f"[{time.monotonic() - STARTED:5.1f}]", *args, flush=True)


class CaseFailed(Exception):
    pass


class Checks:
    """Collects failed checks, so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def that(self, condition, what):
        if not condition:
            self.failures.append(what)
            say("FAILED: " + what)
        return condition

    def equal(self, actual, expected, what):
        return self.that(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")

    def match(self, pattern, actual, what):
        return self.that(re.fullmatch(pattern, actual or "", re.S) is not None,
                         f"{what}: {actual!r} does not match {pattern!r}")


def plugin_asking_server(plugin):
    """A stand-in database server for one connection, on a thread: its
    greeting names the login plugin `plugin`, which the client library then
    loads by name ("<plugin>.dll"); it closes the connection once the client
    has answered. Returns (port, thread, greeted): greeted is set once the
    greeting went out."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(WAIT)

    def serve():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        finally:
            listener.close()
        with connection:
            # Protocol 10: version, connection id, scramble (8 + 12 bytes),
            # capabilities (long password, connect with database, 4.1,
            # secure connection, plugin login), utf8, the plugin's name.
            payload = (b"\x0a" + b"5.5.5-10.11.0-MariaDB\0" + struct.pack("<I", 1) + b"abcdefgh\0"
                       + struct.pack("<H", 0x8209) + b"\x21" + struct.pack("<H", 2)
                       + struct.pack("<H", 0x0008) + b"\x15" + bytes(10) + b"ijklmnopqrst\0"
                       + plugin.encode() + b"\0")
            connection.sendall(struct.pack("<I", len(payload))[:3] + b"\0" + payload)
            greeted.set()
            connection.settimeout(WAIT)
            try:
                connection.recv(4096)
            except OSError:
                pass

    greeted = threading.Event()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread, greeted


def create_statement(table):
    """The statement of tests/support/tables.sql that creates `table`."""
    path = os.path.join(os.environ["KORVADEN_SOURCE_DIR"], "tests", "support", "tables.sql")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"CREATE TABLE {table} (")
    return text[start:text.index(";\n", start)]


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def windows_path(path):
    """A Linux path as Windows programs under Wine name it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def ini_quote(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Runner:
    """Starts and ends the processes of one case."""

    def __init__(self):
        self.state = read_env(os.environ["KORVADEN_WINE_STATE"])
        self.prefix = self.state["WINEPREFIX"]
        self.display = self.state["DISPLAY"]
        self.env = dict(os.environ, WINEPREFIX=self.prefix, DISPLAY=self.display,
                        WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        self.wininspect = os.environ["KORVADEN_WININSPECT"]
        self.source = os.environ["KORVADEN_SOURCE_DIR"]
        self.started = []
        self.holder = None

    def hold(self):
        """Keeps a program running in the prefix while the case starts its
        programs (see `wininspect hold`)."""
        self.holder = subprocess.Popen(["wine", self.wininspect, "hold"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.started.append(self.holder)
        line = self.holder.stdout.readline().decode()
        if line.strip() != "holding: yes":
            raise CaseFailed(f"wininspect hold: {line!r}")
        say("a program holds the prefix's desktop")

    def release_hold(self):
        if self.holder and self.holder.poll() is None:
            self.holder.stdin.close()
            self.wait(self.holder, 10)

    # --- processes -------------------------------------------------------

    def start(self, argv, env=None, cwd=None):
        # A process group of its own, so that ending it ends what it started.
        p = subprocess.Popen(argv, env=env or self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.started.append(p)
        return p

    def start_windows(self, program, *args, env=None, cwd=None):
        """Starts a Windows program; `env` adds to the environment, `cwd` is
        its current folder (a Linux path; Wine gives it the Z: name)."""
        return self.start(["wine", program, *args], env=dict(self.env, **env) if env else None, cwd=cwd)

    def wait(self, p, timeout=WAIT):
        try:
            return p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailed(f"{p.args} still runs after {timeout} s")

    def end_all(self):
        # The holder last, and asked rather than killed: Wine then ends its
        # desktop process in its own time.
        for p in [p for p in self.started if p is not self.holder] + [self.holder]:
            if p is None:
                continue
            if p is self.holder and p.stdin and not p.stdin.closed:
                p.stdin.close()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            if p.stdout:
                p.stdout.close()

    def wine(self, *args, timeout=WAIT):
        """Runs a Windows program to its end: (exit code, output)."""
        p = self.start(["wine", *args])
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailed(f"{args} still runs after {timeout} s")
        return p.returncode, out.decode("utf-8", "replace")

    def inspect(self, *args, timeout=WAIT):
        """wininspect ARGS: (exit code, facts as a list of (key, value))."""
        code, out = self.wine(self.wininspect, *args, timeout=timeout + 15)
        facts = []
        for line in out.splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                value = value.replace("\\\\", "\0").replace("\\r", "\r").replace("\\n", "\n").replace("\0", "\\")
                facts.append((key, value))
        return code, facts

    # --- X ---------------------------------------------------------------

    def x_windows(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                           env=self.env, capture_output=True, text=True, timeout=WAIT)
        return r.stdout.split()

    def x_window(self, title, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            found = self.x_windows(title)
            if found:
                return found[0]
            if time.monotonic() > end:
                raise CaseFailed(f"no X window titled {title!r} within {timeout} s")
            time.sleep(0.1)

    def press_enter(self, title):
        window = self.x_window(title)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], env=self.env,
                       check=True, timeout=WAIT)

    def close_request(self, title):
        window = self.x_window(title)
        subprocess.run([sys.executable, os.path.join(self.source, "scripts", "xclose.py"), window],
                       env=self.env, check=True, timeout=WAIT)

    def end_session(self):
        """What logging off Windows does to the prefix's programs. Without the
        holder: wineboot may wait for a console program such as it."""
        self.release_hold()
        try:
            return subprocess.run(["wineboot", "--end-session"], env=self.env, capture_output=True,
                                  timeout=WAIT).returncode
        except subprocess.TimeoutExpired:
            raise CaseFailed(f"wineboot --end-session still runs after {WAIT} s")

    def linux_path(self, windows):
        r = subprocess.run(["winepath", "-u", windows], env=self.env, capture_output=True, text=True,
                           timeout=WAIT)
        return r.stdout.strip()


def facts_of(facts):
    """The facts as a dict; a key given more than once keeps its last value."""
    return dict(facts)


def values(facts, key):
    return [v for k, v in facts if k == key]


class Database:
    """The test server, as its administrator, and its general log."""

    def __init__(self):
        self.env = read_env(os.environ["KORVADEN_TESTDB"])
        self.conn = pymysql.connect(unix_socket=self.env["KVDB_SOCKET"], user=self.env["KVDB_ROOT_USER"],
                                    password=self.env["KVDB_ROOT_PASSWORD"], charset="utf8mb4",
                                    autocommit=True)
        self.log = self.env["KVDB_GENERAL_LOG"]

    def close(self):
        self.conn.close()

    def execute(self, sql, args=None):
        with self.conn.cursor() as c:
            c.execute(sql, args)
            return c.fetchall()

    def reset(self, students=STUDENTS, alumnos=True):
        """Fresh tables: the students, and a site with its administrator."""
        self.execute("DROP TABLE IF EXISTS tallavent.alumnos")
        self.execute("DROP TABLE IF EXISTS wp_8vnal.SBLbUAz9_users")
        # An earlier case's meta rows would be a deleted user's to the
        # copy, which refuses a student at such an id.
        self.execute("DROP TABLE IF EXISTS wp_8vnal.SBLbUAz9_usermeta")
        if alumnos:
            self.execute(create_statement("tallavent.alumnos"))
            if students:
                with self.conn.cursor() as c:
                    c.executemany("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo,"
                                  " correo_alumno, activo) VALUES (%s, %s, %s, %s, %s, %s)", students)
        self.execute(create_statement("wp_8vnal.SBLbUAz9_users"))
        self.execute("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_nicename, user_email,"
                     " display_name) VALUES (%s, %s, %s, %s, %s)", SITE_ADMIN)

    def site_users(self):
        return self.execute("SELECT ID, user_login, user_pass, user_nicename, user_email, user_url,"
                            " DATE(user_registered), user_activation_key, user_status, display_name"
                            " FROM wp_8vnal.SBLbUAz9_users ORDER BY ID")

    def wait_site_users(self, count, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            n = self.execute("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")[0][0]
            if n >= count or time.monotonic() > end:
                return n
            time.sleep(0.1)

    def mark(self):
        return os.path.getsize(self.log)

    def entries(self, mark):
        """(thread, command, argument) of the log after `mark`, bytes kept."""
        with open(self.log, "rb") as f:
            f.seek(mark)
            text = f.read().decode("utf-8", "surrogateescape")
        head = re.compile(r"(?:\d{6}\s+\d{1,2}:\d{2}:\d{2})?\t+ *(\d+) (Connect|Query|Quit|Init DB|Field List|"
                          r"Prepare|Execute|Close stmt|Change user|Ping|Set option|Refresh|Statistics|"
                          r"Processlist|Kill|Shutdown)\t?(.*)")
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()  # the line feed that ends the last entry
        out = []
        for line in lines:
            m = head.fullmatch(line)
            if m:
                out.append([int(m.group(1)), m.group(2), m.group(3)])
            elif out:
                # A statement with line breaks goes on on the next lines.
                out[-1][2] += "\n" + line
        return [tuple(e) for e in out]

    def sessions(self, mark):
        """The program's sessions after `mark`, in the order they began:
        [(user, [(command, argument), ...])]; the administrator's are left out."""
        users = {}
        order = []
        commands = {}
        for thread, command, argument in self.entries(mark):
            if command == "Connect":
                m = re.match(r"(\w+)@|Access denied for user '(\w+)'@", argument)
                user = m and (m.group(1) or m.group(2))
                if user in ("plova", "wp_fqnbx"):
                    users[thread] = user
                    order.append(thread)
                    commands[thread] = []
            if thread in users:
                commands[thread].append((command, argument))
        return [(users[t], commands[t]) for t in order]

    def wait_sessions_ended(self, mark, count, timeout=WAIT):
        """Waits until `count` sessions have begun and all have ended; the
        server logs a Quit a moment after the client sent it."""
        end = time.monotonic() + timeout
        while True:
            sessions = self.sessions(mark)
            # A refused login is logged as a Connect with the error, and ends there.
            if len(sessions) >= count and all(c[-1][0] == "Quit" or c[-1][1].startswith("Access denied")
                                              for _, c in sessions):
                return sessions
            if time.monotonic() > end:
                return sessions
            time.sleep(0.1)

    def queries(self, mark):
        """The statements of the program's sessions, in the order sent."""
        users = {}
        out = []
        for thread, command, argument in self.entries(mark):
            if command == "Connect":
                m = re.match(r"(\w+)@", argument)
                if m and m.group(1) in ("plova", "wp_fqnbx"):
                    users[thread] = m.group(1)
            elif command == "Query" and thread in users:
                out.append(f"{users[thread]}: {argument}")
        return out


class Case:
    def __init__(self):
        self.run = Runner()
        self.db = Database()
        self.check = Checks()
        # Settings files are refused in a folder others can change (/tmp).
        tight = os.environ["KORVADEN_TEST_TIGHT_DIR"]
        os.makedirs(tight, mode=0o700, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="korvaden-wintest.", dir=tight)
        self.exe = os.environ["KORVADEN_EXE"]
        self.exe_shown = self.exe  # the program as the boxes name it
        self.library = windows_path(os.environ["KORVADEN_WINCLIENT_DLL"])

    def finish(self):
        self.run.end_all()
        self.db.close()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- settings files --------------------------------------------------

    def settings_text(self, library=None, wp_password=None, omit_library=False, role=None, leavers=None,
                      prefix=None):
        env = self.db.env
        library = self.library if library is None else library
        lines = []
        for section, password in (("dbplova", env["KVDB_PLOVA_PASSWORD"]),
                                  ("dbkorvaden", env["KVDB_WP_PASSWORD"] if wp_password is None else wp_password)):
            lines += [f"[{section}]", f"HostName = {env['KVDB_HOST']}", f"Port = {env['KVDB_PORT']}",
                      f"Password = {ini_quote(password)}"]
            if library and not omit_library:
                lines.append(f"LibraryLocation = {library}")
            if section == "dbkorvaden" and prefix is not None:
                lines.append(f"TablePrefix = {prefix}")
        if role is not None:
            lines += ["[copy]", f"Role = {role}"]
        if leavers is not None:
            lines += ["[leavers]", f"Action = {leavers}"]
        return "\r\n".join(lines) + "\r\n"

    def settings(self, name="korvaden.ini", **kwargs):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(self.settings_text(**kwargs))
        os.chmod(path, 0o600)
        return path

    # --- shared checks ---------------------------------------------------

    def box(self, title=BOX_TITLE):
        code, facts = self.run.inspect("box", title, "--timeout", str(WAIT))
        if code != 0:
            raise CaseFailed(f"no box titled {title!r}: {facts}")
        say(f"box {title!r}: {facts}")
        return facts_of(facts), values(facts, "button")

    def startup_box(self, error, text_pattern, what):
        """The start-up box: one, unowned, the error icon and OK; no window."""
        box, buttons = self.box()
        self.check.equal(box.get("process"), ntpath.basename(self.exe_shown), f"{what}: the box's program")
        self.check.match(f"Exception {error} in module " + re.escape(ntpath.basename(self.exe_shown))
                         + r" at [0-9A-F]{8}\.\r\n" + text_pattern + r"\r\n", box.get("text"), f"{what}: text")
        self.check.equal(buttons, ["OK"], f"{what}: buttons")
        self.check.equal(box.get("owner"), "none", f"{what}: owner")
        self.check.equal(box.get("icon"), "error", f"{what}: icon")
        self.check.equal(box.get("topmost"), "no", f"{what}: topmost (task-modal, not system-modal)")
        self.check.equal(box.get("thread-windows-enabled"), "0", f"{what}: no other window of the program")
        self.check.equal(self.run.x_windows("Form1"), [], f"{what}: no Form1 window")
        return box

    def press_ok_and_exit(self, p, code, what, title=BOX_TITLE):
        rc, facts = self.run.inspect("press", title, "OK")
        self.check.equal(rc, 0, f"{what}: pressing OK ({facts})")
        self.check.equal(self.run.wait(p), code, f"{what}: exit code after OK")

    def press_enter_and_check_copy(self, what):
        """Presses Enter in Form1, waits for the copied students and checks
        every row of the site's users."""
        self.run.press_enter("Form1")
        n = self.db.wait_site_users(1 + len(COPIED))
        self.check.equal(n, 1 + len(COPIED), f"{what}: site users after Enter")
        self.copied_rows_are_right(what)

    def copied_rows_are_right(self, what):
        today = datetime.date.today()
        # The administrator was there before, untouched.
        expected = [(SITE_ADMIN[0], SITE_ADMIN[1], "", SITE_ADMIN[2], SITE_ADMIN[3], "", "0000-00-00", "", 0,
                     SITE_ADMIN[4])]
        for sid, nombre, apellidos, completo, correo, _ in COPIED:
            expected.append((sid, str(sid) + nombre.replace(" ", ""), "", completo, correo, "", today, "", 0,
                             apellidos + " " + nombre))
        rows = [tuple(r) for r in self.db.site_users()]
        self.check.equal(rows, expected, f"{what}: the site's users")


# --- the cases -----------------------------------------------------------

def case_window(t):
    """The main window: caption, size, button, font, colours, styles, focus
    and default button after showing and after re-activation; a maximised
    start; a close request ends with 0 and closes both sessions."""
    t.db.reset()
    settings = windows_path(t.settings())
    mark = t.db.mark()
    p = t.run.start_windows(t.exe, "--settings", settings)
    code, facts = t.run.inspect("window", "Form1", "--active", "--timeout", str(WAIT))
    say(f"window: {facts}")
    if code != 0:
        raise CaseFailed(f"no Form1 window: {facts}")
    w = facts_of(facts)
    expected = {
        "caption": "Form1", "class": "TForm1", "process": "korvaden.exe", "client-size": "942x621",
        "style-caption": "yes", "style-sysmenu": "yes", "style-minimizebox": "yes", "style-maximizebox": "yes",
        "style-sizable": "yes", "style-toolwindow": "no", "owner": "none", "enabled": "yes", "zoomed": "no",
        "iconic": "no", "class-icon": "its own", "active": "yes", "buttons": "1", "button": "Button1", "button-id": "101",
        "button-rect": "320,360 75x25", "button-default": "yes", "button-focused": "yes", "button-tabstop": "yes",
        "button-font": "Tahoma", "button-font-height": "-11", "button-font-weight": "400",
        "background": "system colour 15 (COLOR_BTNFACE)",
    }
    for key, value in expected.items():
        t.check.equal(w.get(key), value, f"window {key}")
    t.check.equal(w.get("background-colour"), w.get("btnface-colour"), "window colour is the button face's")
    say(f"Tahoma is drawn with: {w.get('button-font-drawn-with')}")

    # Another window takes the activation; when Form1 gets it back, the
    # button is focused and the default one again (wininspect turns the
    # default style off while Form1 is inactive).
    code, facts = t.run.inspect("reactivate", "Form1", "--timeout", "10")
    say(f"after re-activation: {facts}")
    r = facts_of(facts)
    t.check.equal(r.get("deactivated"), "yes", "another window took the activation")
    t.check.equal(r.get("reactivated"), "yes", "Form1 was activated again")
    for key in ("active", "button-default", "button-focused"):
        t.check.equal(r.get(key), "yes", f"after re-activation: {key}")

    # A close request: exit code 0, both sessions closed, nothing sent but
    # the character set and, on the site's, the look at its tables' engines
    # and whether its user meta table can be read.
    t.run.close_request("Form1")
    t.check.equal(t.run.wait(p), 0, "exit code after a close request")
    sessions = t.db.wait_sessions_ended(mark, 2)
    t.check.equal([u for u, _ in sessions], ["plova", "wp_fqnbx"], "sessions, in the order opened")
    for user, commands in sessions:
        t.check.equal(commands[0][0], "Connect", f"{user}: first command")
        t.check.equal(commands[-1][0], "Quit", f"{user}: last command")
        between = commands[1:-1]
        if user == "wp_fqnbx" and len(between) >= 2:
            t.check.that(between[-2][0] == "Query" and between[-2][1].startswith(ENGINE_QUERY),
                         f"{user}: the engines looked up, got {between[-2]!r}")
            t.check.equal(between[-1], ("Query", "select 1 from SBLbUAz9_usermeta limit 0"),
                          f"{user}: the user meta table looked at last")
            between = between[:-2]
        for command, argument in between:
            t.check.that(command == "Query" and argument.startswith("SET NAMES"),
                         f"{user}: only SET NAMES between Connect and Quit, got {command} {argument!r}")

    # Started maximised (as from a shortcut set to "Maximized").
    p = t.run.start_windows(t.run.wininspect, "run", "--show", "max", t.exe, "--settings", settings)
    code, facts = t.run.inspect("window", "Form1", "--active", "--timeout", str(WAIT))
    say(f"maximised: {facts}")
    m = facts_of(facts)
    t.check.equal(m.get("zoomed"), "yes", "started maximised: zoomed")
    width, _, height = (m.get("client-size") or "0x0").partition("x")
    t.check.that(int(width) > 942 and int(height) > 621,
                 f"started maximised: client area {m.get('client-size')} larger than 942x621")
    t.check.equal(m.get("button-rect"), "320,360 75x25", "started maximised: the button stays in place")
    t.check.equal(m.get("button-focused"), "yes", "started maximised: the button has the focus")
    t.run.close_request("Form1")
    t.check.equal(t.run.wait(p), 0, "started maximised: exit code after a close request")


def case_copy(t):
    """Enter copies the students; the statements sent are byte for byte the
    Linux program's; ending the Windows session closes both sessions."""
    linux = os.environ.get("KORVADEN_LINUX_PROGRAM", "")

    # The Windows program.
    t.db.reset()
    settings = windows_path(t.settings())
    mark = t.db.mark()
    p = t.run.start_windows(t.exe, "--settings", settings)
    t.press_enter_and_check_copy("Windows")
    code = t.run.end_session()
    t.check.equal(t.run.wait(p), 0, "Windows: exit code after the Windows session ended")
    t.check.equal(code, 0, "wineboot --end-session")
    sessions = t.db.wait_sessions_ended(mark, 2)
    t.check.equal([(u, c[0][0], c[-1][0]) for u, c in sessions],
                  [("plova", "Connect", "Quit"), ("wp_fqnbx", "Connect", "Quit")],
                  "Windows: both sessions end with Quit after the session end")
    windows_queries = t.db.queries(mark)
    say("Windows statements:\n  " + "\n  ".join(windows_queries))
    t.check.equal(sum(q.upper().startswith("WP_FQNBX: INSERT") for q in windows_queries), 1,
                  "Windows: one INSERT of the copied students in the log")

    # The Linux program, on the same fresh tables and the same display.
    if not linux or not os.access(linux, os.X_OK):
        t.check.that(False, "KORVADEN_LINUX_PROGRAM names no program: configure the Windows build with "
                            "-DKORVADEN_LINUX_PROGRAM=LINUX_BUILD/app/korvaden to compare the statements "
                            f"(got {linux!r})")
        return
    t.db.reset()
    linux_settings = t.settings("linux.ini", library="")
    mark = t.db.mark()
    env = dict(t.run.env, QT_QPA_PLATFORM="xcb")
    p = t.run.start([linux, "--settings", linux_settings], env=env)
    t.press_enter_and_check_copy("Linux")
    t.run.close_request("Form1")
    t.check.equal(t.run.wait(p), 0, "Linux: exit code after a close request")
    t.db.wait_sessions_ended(mark, 2)
    linux_queries = t.db.queries(mark)

    if not t.check.equal(windows_queries, linux_queries, "statements of korvaden.exe and of the Linux program"):
        sys.stdout.writelines(difflib.unified_diff([q + "\n" for q in linux_queries],
                                                   [q + "\n" for q in windows_queries], "Linux", "Windows"))
    say(f"{len(windows_queries)} statements, the same from both programs" if windows_queries == linux_queries
          else "the statements differ")


def case_errors(t):
    """The boxes of a failed start and of a failed press."""
    t.db.reset()

    # The site refuses the password: one box, no window, exit code 1; the
    # school's session is closed again.
    mark = t.db.mark()
    p = t.run.start_windows(t.exe, "--settings", windows_path(t.settings(wp_password="not the password")))
    t.startup_box("DatabaseError", re.escape("SQL Error: Access denied for user 'wp_fqnbx'@'")
                  + r"[^']+" + re.escape("' (using password: YES)."), "bad site password")
    t.press_ok_and_exit(p, 1, "bad site password")
    code, facts = t.run.inspect("box", BOX_TITLE, "--timeout", "1")
    t.check.equal(code, 3, f"bad site password: no second box after OK ({facts})")
    sessions = t.db.wait_sessions_ended(mark, 1)
    t.check.that(sessions and sessions[0][0] == "plova" and sessions[0][1][-1][0] == "Quit",
                 f"bad site password: the school's session is closed again ({sessions})")

    # No client library at the Windows default location.
    p = t.run.start_windows(t.exe, "--settings", windows_path(t.settings(omit_library=True)))
    t.startup_box("LibraryError",
                  re.escape("None of the dynamic libraries can be found or is not loadable: "
                            "C:\\TALLAVENT\\libmysql.dll !\n\r"
                            "Use TZConnection.LibraryLocation if the location is invalid."),
                  "no client library")
    t.press_ok_and_exit(p, 1, "no client library")

    # A client library at the default location, in a folder everyone may
    # change (as Windows makes a folder directly under C:\): refused before
    # it is loaded, and the message names the library beside the program.
    folder = t.run.linux_path("C:\\TALLAVENT")
    os.makedirs(folder)
    try:
        shutil.copyfile(os.environ["KORVADEN_WINCLIENT_DLL"], os.path.join(folder, "libmysql.dll"))
        os.chmod(folder, 0o777)   # Wine: Everyone may change it
        p = t.run.start_windows(t.exe, "--settings", windows_path(t.settings(omit_library=True)))
        t.startup_box("LibraryError",
                      re.escape('The client library C:\\TALLAVENT\\libmysql.dll is refused: the folder '
                                '"C:\\TALLAVENT" can be changed by ')
                      + r"[^;\r\n]*Everyone[^;\r\n]*"
                      + re.escape("; whoever can change it can put another library in its place, which would "
                                  "run with your rights and see both passwords. Let only administrators change "
                                  "it (its Properties, Security), or name with LibraryLocation a client library "
                                  "in a folder only administrators can change; the example settings file "
                                  "installed with the program names the client library installed beside it: "
                                  "LibraryLocation = " + windows_path(os.path.dirname(t.exe)) + "\\libmariadb.dll."),
                      "a client library others can change at the default location")
        t.press_ok_and_exit(p, 1, "a client library others can change at the default location")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    # A 32-bit library where a 64-bit one belongs.
    client32 = windows_path(os.environ["KORVADEN_CLIENT32_DLL"])
    p = t.run.start_windows(t.exe, "--settings", windows_path(t.settings(library=client32)))
    t.startup_box("LibraryError",
                  re.escape(f"Client-Library {client32} found but could not be loaded. "
                            "Check compile-target and library compatibility!."),
                  "32-bit client library")
    t.press_ok_and_exit(p, 1, "32-bit client library")

    # A server that names a login plugin the client library lacks, which
    # without the program's list of login methods the library would ask
    # Windows for as "korvaden_planted.dll". Copies of a DLL that marks its
    # loading are in the program's current folder and in a folder on PATH;
    # neither is loaded (the method is refused before any DLL is looked for;
    # db_dllsearch_test checks the narrowed search itself).
    planted = os.environ["KORVADEN_PLANTED_DLL"]
    current = os.path.join(t.work, "current")
    on_path = os.path.join(t.work, "on-path")
    copies = [os.path.join(folder, "korvaden_planted.dll") for folder in (current, on_path)]
    for copy in copies:
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy(planted, copy)
    port, server, greeted = plugin_asking_server("korvaden_planted")
    settings = t.settings(name="planted.ini")
    with open(settings, encoding="utf-8", newline="") as f:
        text = f.read()
    with open(settings, "w", encoding="utf-8", newline="") as f:
        f.write(re.sub(r"(?m)^Port = .*$", f"Port = {port}", text, count=1))
    p = t.run.start_windows(t.exe, "--settings", windows_path(settings),
                            env={"WINEPATH": windows_path(on_path)}, cwd=current)
    # A method that is not on the program's list of login methods is
    # refused before the library looks for its DLL; that the server was
    # reached is checked below.
    t.startup_box("DatabaseError", r"The server asks for a login method that korvaden does not use here: [^\r\n]*",
                  "a server asking for a plugin DLL")
    t.press_ok_and_exit(p, 1, "a server asking for a plugin DLL")
    server.join(WAIT)
    t.check.that(greeted.is_set(), "the server asking for a plugin DLL was reached")
    for copy in copies:
        t.check.that(not os.path.exists(copy + ".loaded"), f"the planted {copy} was never loaded")

    # A failed press, in a copy named My.Tool.exe: the box is titled "My",
    # owned by Form1, which is disabled while it shows; after OK the window
    # goes on.
    t.db.reset(alumnos=False)
    tool = os.path.join(t.work, "My.Tool.exe")
    shutil.copy(t.exe, tool)
    p = t.run.start_windows(tool, "--settings", windows_path(t.settings()))
    t.run.press_enter("Form1")
    box, buttons = t.box("My")
    t.check.equal(box.get("process"), "My.Tool.exe", "press box: its program")
    t.check.equal(box.get("text"), "SQL Error: Table 'tallavent.alumnos' doesn't exist.", "press box: text")
    t.check.equal(buttons, ["OK"], "press box: buttons")
    t.check.equal(box.get("owner"), "Form1", "press box: owner")
    t.check.equal(box.get("owner-enabled"), "no", "press box: Form1 disabled while it shows")
    t.check.equal(box.get("icon"), "error", "press box: icon")
    rc, facts = t.run.inspect("press", "My", "OK")
    t.check.equal(rc, 0, f"press box: OK ({facts})")
    code, facts = t.run.inspect("window", "Form1", "--active", "--timeout", "5")
    w = facts_of(facts)
    t.check.equal((code, w.get("enabled"), w.get("active"), w.get("button-focused")), (0, "yes", "yes", "yes"),
                  "after OK: Form1 goes on, enabled, active, its button focused")
    t.check.equal(p.poll(), None, "after OK: the program still runs")
    t.run.close_request("Form1")
    t.check.equal(t.run.wait(p), 0, "My.Tool.exe: exit code after a close request")


def local_settings_file(t):
    """The default settings file: (Windows path, Linux path)."""
    code, facts = t.run.inspect("folder", "localappdata")
    folder = facts_of(facts).get("folder")
    if code != 0 or not folder:
        raise CaseFailed(f"no local application data folder: {facts}")
    windows = folder + "\\korvaden\\korvaden.ini"
    return windows, t.run.linux_path(windows)


def case_settings(t):
    """Without --settings the program reads %LOCALAPPDATA%\\korvaden\\korvaden.ini;
    it refuses that file while other users can read it, and without the file
    it says so, naming the full path."""
    t.db.reset()
    windows, linux = local_settings_file(t)
    try:
        os.makedirs(os.path.dirname(linux), exist_ok=True)
        with open(linux, "w", encoding="utf-8", newline="") as f:
            f.write(t.settings_text())
        # Wine builds the file's access list from its mode: 644 gives
        # Everyone read access, 600 gives the owner (and SYSTEM) alone.
        os.chmod(linux, 0o644)
        p = t.run.start_windows(t.exe)
        t.startup_box("SettingsError",
                      re.escape(f'Settings file "{windows}": the file holds passwords but can be read or '
                                'written by other users (Everyone); make it private with: '
                                f'icacls "{windows}" /inheritance:r /grant:r "')
                      + r'[^"\r\n]+'
                      + re.escape(':F" /remove:g *S-1-1-0.'),
                      "a settings file that Everyone can read")
        t.press_ok_and_exit(p, 1, "a settings file that Everyone can read")

        # Another user's file (Wine names a file's owner after its Unix
        # owner): refused however private, as that user could change it.
        if os.geteuid() == 0:
            os.chmod(linux, 0o600)
            owner = os.stat(linux).st_uid
            os.chown(linux, 65534, -1)
            p = t.run.start_windows(t.exe)
            t.startup_box("SettingsError",
                          re.escape(f'Settings file "{windows}": the file holds passwords but belongs to '
                                    'another user, ')
                          + r'[^,\r\n]+'
                          + re.escape(', who could change what the program does with them; use a file of '
                                      'your own (korvaden --edit-settings makes one) or, as an administrator, '
                                      f'take this one with: icacls "{windows}" /setowner "')
                          + r'[^"\r\n]+' + re.escape('".'),
                          "a settings file of another user")
            t.press_ok_and_exit(p, 1, "a settings file of another user")
            os.chown(linux, owner, -1)

        os.chmod(linux, 0o600)
        mark = t.db.mark()
        p = t.run.start_windows(t.exe)
        t.run.x_window("Form1")
        t.run.close_request("Form1")
        t.check.equal(t.run.wait(p), 0, "with the default settings file: exit code after a close request")
        sessions = t.db.wait_sessions_ended(mark, 2)
        t.check.equal([u for u, _ in sessions], ["plova", "wp_fqnbx"],
                      "with the default settings file: both connections were opened with its passwords")
    finally:
        shutil.rmtree(os.path.dirname(linux), ignore_errors=True)

    p = t.run.start_windows(t.exe)
    t.startup_box("SettingsError",
                  re.escape(f'Settings file "{windows}": the file does not exist '
                            "(korvaden.ini.example shows what it must hold; "
                            "korvaden --edit-settings makes it and opens it)."),
                  "no settings file")
    t.press_ok_and_exit(p, 1, "no settings file")

    # Without the user's own folder (an empty "Local AppData" in the user's
    # shell folders makes Windows' lookup fail) there is no default file:
    # never one at the drive's root.
    shell_folders = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"
    code, out = t.run.wine("reg", "add", shell_folders, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d", "", "/f")
    try:
        t.check.equal(code, 0, f"the local application data folder unset ({out})")
        p = t.run.start_windows(t.exe)
        t.startup_box("SettingsError",
                      re.escape("Your own application data folder (%LOCALAPPDATA%) cannot be found, so there "
                                "is no settings file to read; name one with --settings FILE."),
                      "no local application data folder")
        t.press_ok_and_exit(p, 1, "no local application data folder")
    finally:
        t.run.wine("reg", "delete", shell_folders, "/v", "Local AppData", "/f")


# The silent uninstall of docs/windows.md that returns only when the uninstaller is done,
# with its exit code: the uninstaller copies itself to %TEMP% and runs that
# copy without waiting for it, unless it is told the folder with _?= (last,
# unquoted), which this does with a copy of its own in %TEMP%.
UNINSTALL_AND_WAIT = r"""copy /y "{folder}\Uninstall.exe" "%TEMP%\korvaden-uninstall.exe"
start "" /wait "%TEMP%\korvaden-uninstall.exe" /S _?={folder}
set RC=%ERRORLEVEL%
del "%TEMP%\korvaden-uninstall.exe"
exit /b %RC%
"""


def uninstall_and_wait(t, folder):
    """Runs the waiting uninstall of docs/windows.md of `folder` in a command prompt:
    (exit code, output)."""
    script = os.path.join(t.work, "uninstall.cmd")
    with open(script, "w", encoding="ascii", newline="\r\n") as f:
        f.write("@echo off\n" + UNINSTALL_AND_WAIT.format(folder=folder))
    return t.run.wine("cmd", "/c", windows_path(script), timeout=60)


def case_installer(t):
    """A silent install, the installed program, a silent uninstall that
    waits; an install with /D= and an upgrade of it; neither an install nor
    an uninstall while the program runs."""
    installer = os.environ["KORVADEN_INSTALLER"]
    t.check.that(os.path.basename(installer) == "korvaden-1.0.0.0-win64.exe",
                 f"the installer's name: {os.path.basename(installer)}")
    folder_windows = "C:\\Program Files\\korvaden"
    folder = t.run.linux_path(folder_windows)
    start_menu = t.run.linux_path("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\korvaden.lnk")
    uninstall_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\korvaden"
    settings_entry = t.run.linux_path(
        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\korvaden settings.lnk")
    manual_entry = t.run.linux_path(
        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\korvaden manual.lnk")
    installed = ["LICENSE.txt", "Uninstall.exe", "changelog.txt", "curl-COPYING.txt", "docs", "korvaden.com",
                 "korvaden.exe", "korvaden.ini.example", "libmariadb-COPYING.LIB.txt", "libmariadb.dll",
                 "mingw-w64-copyright.txt"]
    eventlog_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\korvaden"
    # The documentation as HTML pages: the README as index.html, each
    # docs/NAME.md as NAME.html, and the manual page as korvaden.1.html.
    pages = sorted(["index.html", "korvaden.1.html"]
                   + [n[:-3] + ".html" for n in os.listdir(os.path.join(t.run.source, "docs"))
                      if n.endswith(".md")]
                   + [n for n in os.listdir(os.path.join(t.run.source, "docs")) if n.endswith(".png")])

    code, out = t.run.wine(installer, "/S")
    t.check.equal(code, 0, f"silent install: exit code ({out})")
    t.check.equal(sorted(os.listdir(folder)) if os.path.isdir(folder) else None, installed,
                  f"installed into {folder_windows}")
    t.check.that(os.path.isfile(start_menu), "the Start Menu entry")
    t.check.that(os.path.isfile(settings_entry), "the Start Menu entry \"korvaden settings\"")
    if os.path.isfile(settings_entry):
        with open(settings_entry, "rb") as f:
            t.check.that("--setup".encode("utf-16-le") in f.read(),
                         "\"korvaden settings\" opens the setup window (--setup)")
    t.check.that(os.path.isfile(manual_entry), "the Start Menu entry \"korvaden manual\"")
    docs = os.path.join(folder, "docs")
    t.check.equal(sorted(os.listdir(docs)) if os.path.isdir(docs) else None, pages, "the documentation's pages")
    if os.path.isfile(os.path.join(docs, "index.html")):
        with open(os.path.join(docs, "index.html"), encoding="utf-8") as f:
            index = f.read()
        t.check.that("<h1" in index and "Korvaden" in index, "docs\\index.html is the README as HTML")
        t.check.that('href="settings.html"' in index and 'href="docs/' not in index,
                     "docs\\index.html links to the pages beside it")
        # The Start Menu entry opens the guide, which links to the pages
        # beside it, the manual page among them.
        with open(manual_entry, "rb") as f:
            t.check.that("docs\\guide.html".encode() in f.read().replace(b"\0", b""),
                         "\"korvaden manual\" opens docs\\guide.html")
    if os.path.isfile(os.path.join(docs, "guide.html")):
        with open(os.path.join(docs, "guide.html"), encoding="utf-8") as f:
            guide = f.read()
        t.check.that("<h1" in guide and "the first day" in guide, "docs\\guide.html is the guide as HTML")
        t.check.that('href="korvaden.1.html"' in guide and 'href="messages.html"' in guide,
                     "docs\\guide.html links to the manual page and the other pages")
    if os.path.isfile(os.path.join(docs, "korvaden.1.html")):
        with open(os.path.join(docs, "korvaden.1.html"), encoding="utf-8") as f:
            manpage = f.read()
        for words in ("EXIT STATUS", "--accounts", "--keep-going"):
            t.check.that(words in manpage, f"docs\\korvaden.1.html holds the manual page's {words!r}")
    for name, words in (("LICENSE.txt", ["the Korvaden authors", "Permission is hereby granted"]),
                        ("mingw-w64-copyright.txt", ["mingw-w64-crt/", "winpthreads/", "ZPL-2.1"]),
                        ("changelog.txt", ["korvaden (1.0.0.0)"]),
                        ("curl-COPYING.txt", ["COPYRIGHT AND PERMISSION NOTICE"])):
        path = os.path.join(folder, name)
        text = open(path, encoding="utf-8").read() if os.path.isfile(path) else ""
        for word in words:
            t.check.that(word in text, f"{name} holds {word!r}")
    code, out = t.run.wine("reg", "query", uninstall_key, "/v", "UninstallString")
    t.check.that(code == 0 and f'"{folder_windows}\\Uninstall.exe"' in out, f"the uninstaller is registered: {out}")
    # The event log's source, its texts in korvaden.exe.
    code, out = t.run.wine("reg", "query", eventlog_key, "/v", "EventMessageFile")
    t.check.that(code == 0 and f"{folder_windows}\\korvaden.exe" in out, f"the event source is registered: {out}")
    code, out = t.run.wine("reg", "query", eventlog_key, "/v", "TypesSupported")
    t.check.that(code == 0 and "0x7" in out, f"the event source's types: {out}")
    exe = os.path.join(folder, "korvaden.exe")
    if os.path.isfile(exe):
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", exe], capture_output=True, text=True).stdout
        t.check.that(".debug_info" not in sections, "the installed korvaden.exe is stripped")
        with open(os.path.join(folder, "libmariadb-COPYING.LIB.txt"), encoding="latin-1") as f:
            t.check.that("LESSER GENERAL PUBLIC LICENSE" in f.read().upper(), "the client library's licence")
        # The example as shipped, but naming the installed client library in
        # both sections.
        with open(os.path.join(folder, "korvaden.ini.example"), "rb") as f, \
             open(os.path.join(t.run.source, "korvaden.ini.example"), "rb") as g:
            shipped = g.read()
            t.check.equal(shipped.count(b"\n;LibraryLocation =\n"), 2, "the shipped example's library lines")
            t.check.equal(f.read(), shipped.replace(
                b"\n;LibraryLocation =\n",
                b"\nLibraryLocation = " + folder_windows.encode() + b"\\libmariadb.dll\n"),
                "the installed example settings file")
    installed_exe = folder_windows + "\\korvaden.exe"
    t.exe_shown = installed_exe

    # A first start: no settings file yet; the box says where it belongs
    # and where the example is.
    windows, linux = local_settings_file(t)
    t.check.that(not os.path.exists(linux), f"no settings file at {linux} before the first start")
    p = t.run.start_windows(installed_exe)
    t.startup_box("SettingsError",
                  re.escape(f'Settings file "{windows}": the file does not exist (copy '
                            f'"{folder_windows}\\korvaden.ini.example" there and fill in the host names '
                            "and passwords; korvaden --edit-settings does the copy and opens it)."),
                  "installed, first start")
    t.press_ok_and_exit(p, 1, "installed, first start")

    # The installed program copies with the installed example as its
    # settings, given only the server's address and the passwords: its
    # LibraryLocation lines name the installed client library.
    t.db.reset()
    env = t.db.env
    with open(os.path.join(folder, "korvaden.ini.example"), encoding="utf-8", newline="") as f:
        school, site = f.read().split("[dbkorvaden]")

    def filled(section, password):
        section = re.sub(r"(?m)^HostName = .*$", f"HostName = {env['KVDB_HOST']}", section)
        return (section.replace(";Port = 3306", f"Port = {env['KVDB_PORT']}")
                .replace('Password = "change me"', f"Password = {ini_quote(password)}"))
    from_example = os.path.join(t.work, "from-example.ini")
    with open(from_example, "w", encoding="utf-8", newline="") as f:
        f.write(filled(school, env["KVDB_PLOVA_PASSWORD"]) + "[dbkorvaden]"
                + filled(site, env["KVDB_WP_PASSWORD"]))
    os.chmod(from_example, 0o600)
    p = t.run.start_windows(installed_exe, "--settings", windows_path(from_example))
    t.press_enter_and_check_copy("installed")
    t.run.close_request("Form1")
    t.check.equal(t.run.wait(p), 0, "installed: exit code after a close request")

    # A silent uninstall with the command of docs/windows.md, which returns when the
    # uninstaller is done: what the installer put there is gone at once
    # (no waiting here); the operator's settings file stays.
    os.makedirs(os.path.dirname(linux), exist_ok=True)
    with open(linux, "w", encoding="utf-8") as f:
        f.write(t.settings_text())
    try:
        code, out = uninstall_and_wait(t, folder_windows)
        t.check.equal(code, 0, f"silent uninstall: exit code ({out})")
        t.check.that(not os.path.exists(folder),
                     f"uninstalled: {folder_windows} is gone when the command returns (left: "
                     f"{os.listdir(folder) if os.path.isdir(folder) else []})")
        t.check.that(not os.path.exists(start_menu), "uninstalled: the Start Menu entry is gone")
        t.check.that(not os.path.exists(settings_entry), "uninstalled: \"korvaden settings\" is gone")
        t.check.that(not os.path.exists(manual_entry), "uninstalled: \"korvaden manual\" is gone")
        code, out = t.run.wine("reg", "query", uninstall_key)
        t.check.that(code != 0, f"uninstalled: the uninstaller is no longer registered ({out})")
        code, out = t.run.wine("reg", "query", eventlog_key)
        t.check.that(code != 0, f"uninstalled: the event source is no longer registered ({out})")
        t.check.that(os.path.isfile(linux), "uninstalled: the operator's settings file stays")
    finally:
        shutil.rmtree(os.path.dirname(linux), ignore_errors=True)

    # Another folder. (Not one with a blank in its name: /D= must not be
    # quoted, and an argument handed to wine with a blank in it is.)
    other_windows = "C:\\Tools\\korvaden"
    other = t.run.linux_path(other_windows)
    code, out = t.run.wine(installer, "/S", "/D=" + other_windows)
    t.check.equal(code, 0, f"silent install with /D: exit code ({out})")
    t.check.equal(sorted(os.listdir(other)) if os.path.isdir(other) else None, installed,
                  f"installed into {other_windows}")

    # Installing again without /D= upgrades that install where it is.
    code, out = t.run.wine(installer, "/S")
    t.check.equal(code, 0, f"installing again: exit code ({out})")
    t.check.equal(sorted(os.listdir(other)) if os.path.isdir(other) else None, installed,
                  f"installing again: into {other_windows}")
    t.check.that(not os.path.exists(folder), f"installing again: nothing in {folder_windows}")

    # While the program runs (here waiting in its box: there is no settings
    # file), neither a silent install nor a silent uninstall touches a file:
    # both fail with exit code 2. The example file, which the program does
    # not hold open, shows whether the installer wrote anything.
    p = t.run.start_windows(other_windows + "\\korvaden.exe")
    t.box()
    example = os.path.join(other, "korvaden.ini.example")
    with open(example, "a", encoding="utf-8") as f:
        f.write("; changed by the test\n")
    code, out = t.run.wine(installer, "/S")
    t.check.equal(code, 2, f"install while the program runs: exit code ({out})")
    with open(example, encoding="utf-8") as f:
        t.check.that(f.read().endswith("; changed by the test\n"),
                     "install while the program runs: the installed files are left as they were")
    code, out = uninstall_and_wait(t, other_windows)
    t.check.equal(code, 2, f"uninstall while the program runs: exit code ({out})")
    t.check.equal(sorted(os.listdir(other)) if os.path.isdir(other) else None, installed,
                  "uninstall while the program runs: every file stays")
    t.check.that(os.path.exists(start_menu) and os.path.exists(settings_entry) and os.path.exists(manual_entry),
                 "uninstall while the program runs: the Start Menu entries stay")
    code, out = t.run.wine("reg", "query", uninstall_key)
    t.check.equal(code, 0, f"uninstall while the program runs: the uninstaller stays registered ({out})")
    t.press_ok_and_exit(p, 1, "the installed program without settings")

    # Closed, it uninstalls.
    code, out = uninstall_and_wait(t, other_windows)
    t.check.equal(code, 0, f"uninstall from {other_windows}: exit code ({out})")
    t.check.that(not os.path.exists(other), f"uninstalled from {other_windows} when the command returns")
    t.check.that(not os.path.exists(manual_entry), f"uninstalled from {other_windows}: \"korvaden manual\" is gone")
    shutil.rmtree(os.path.dirname(other), ignore_errors=True)


def case_cli(t):
    """--copy without a window: korvaden.exe copies and ends with 0, a refused
    login ends with 1 without a box (either would keep the program from
    ending); the run log is in %LOCALAPPDATA%\\korvaden; the console twin
    korvaden.com prints the summary and the message."""
    t.db.reset()
    settings = windows_path(t.settings())
    bad = windows_path(t.settings("bad.ini", wp_password="not the password"))
    code, facts = t.run.inspect("folder", "localappdata")
    folder = facts_of(facts).get("folder")
    if code != 0 or not folder:
        raise CaseFailed(f"no local application data folder: {facts}")
    log = t.run.linux_path(folder + "\\korvaden\\korvaden.log")
    if os.path.exists(log):
        os.remove(log)

    mark = t.db.mark()
    code, out = t.run.wine(t.exe, "--copy", "--settings", settings)
    t.check.equal(code, 0, f"korvaden.exe --copy: exit code ({out!r})")
    t.check.equal(t.run.x_windows("Form1"), [], "korvaden.exe --copy: no Form1 window")
    t.copied_rows_are_right("korvaden.exe --copy")
    t.db.wait_sessions_ended(mark, 2)
    inserts = [q for q in t.db.queries(mark) if q.upper().startswith("WP_FQNBX: INSERT")]
    t.check.equal(len(inserts), 1, "korvaden.exe --copy: one INSERT of the copied students")

    code, out = t.run.wine(t.exe, "--copy", "--settings", bad)
    t.check.equal(code, 1, f"korvaden.exe --copy, refused login: exit code ({out!r})")
    code, facts = t.run.inspect("box", BOX_TITLE, "--timeout", "1")
    t.check.equal(code, 3, f"korvaden.exe --copy, refused login: no box ({facts})")

    text = open(log, encoding="utf-8").read() if os.path.exists(log) else ""
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] "
    expected = [stamp + re.escape(f"start korvaden 1.0.0.0 --copy, settings {settings}"),
                stamp + re.escape(f"client library {t.library}, school server ") + r"\S+ \[not encrypted\], site server \S+"
                + re.escape(" [not encrypted]; no role, in transactions")]
    expected += [stamp + re.escape(f"added {s[0]} {s[0]}{s[1].replace(' ', '')}") for s in COPIED]
    def record(code, end, added, present):
        return (stamp + r"run record: start=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d "
                + f"mode=copy exit={code} end={end} added={added} present={present} left-out=0 passed-over=0 "
                + r"roles-removed=0 roles-given-back=0 seconds=\d+\.\d pid=\d+")
    expected += [stamp + rf"end {len(COPIED)} added, 1 already on the site, 0 left out, \d+\.\d seconds",
                 record(0, "complete", len(COPIED), 1),
                 stamp + re.escape(f"start korvaden 1.0.0.0 --copy, settings {bad}"),
                 stamp + re.escape("could not start; SQL Error: Access denied for user 'wp_fqnbx'@'")
                 + r"[^']+' \(using password: YES\)\. "
                 + re.escape(f"(the site's connection [dbkorvaden] to {t.db.env['KVDB_HOST']}:{t.db.env['KVDB_PORT']})"),
                 record(1, "could-not-start", 0, 0)]
    lines = text.splitlines()
    t.check.equal(len(lines), len(expected), f"the run log's lines in {log}:\n{text}")
    for pattern, line in zip(expected, lines):
        t.check.match(pattern, line, "a line of the run log")

    # The console twin, as cmd and PowerShell find it first.
    com = os.path.splitext(t.exe)[0] + ".com"
    code, out = t.run.wine(com, "--copy", "--settings", settings)
    t.check.equal(code, 0, "korvaden.com --copy: exit code")
    t.check.that(re.search(rf"^0 added, {1 + len(COPIED)} already on the site, 0 left out, \d+\.\d seconds\r?$",
                           out, re.M), f"korvaden.com --copy: the summary ({out!r})")
    code, out = t.run.wine(com, "--copy", "--settings", bad)
    t.check.equal(code, 1, "korvaden.com --copy, refused login: exit code")
    t.check.that("SQL Error: Access denied for user 'wp_fqnbx'@" in out,
                 f"korvaden.com --copy, refused login: the message ({out!r})")

    # A copy that stops at a refused insert, then, once the name fits, one
    # that completes with a student left out: the exit codes Task Scheduler
    # shows as Last Run Result, the messages, and the log's last lines.
    t.db.reset(STUDENTS + [(0, "Cero", "Sin Id", "Cero Sin Id", "cero@example.org", 1),
                           (20, "Largo", "Largo", "Largo Largo", "largo@example.org", 1)])
    # A school column wider than the site's user_nicename (50), and a name
    # that needs it.
    t.db.execute("ALTER TABLE tallavent.alumnos MODIFY nombre_completo VARCHAR(60)")
    t.db.execute("UPDATE tallavent.alumnos SET nombre_completo = REPEAT('x', 51) WHERE id = 20")
    stopped = "SQL Error: Data too long for column 'user_nicename' at row 1"
    code, out = t.run.wine(com, "--copy", "--settings", settings)
    t.check.equal(code, 2, f"korvaden.com --copy, refused insert: exit code ({out!r})")
    t.check.that(stopped in out, f"korvaden.com --copy, refused insert: the message ({out!r})")
    t.copied_rows_are_right("korvaden.com --copy, refused insert")
    t.db.execute("UPDATE tallavent.alumnos SET nombre_completo = 'Largo Largo' WHERE id = 20")
    code, out = t.run.wine(t.exe, "--copy", "--settings", settings)
    t.check.equal(code, 3, f"korvaden.exe --copy, a student left out: exit code ({out!r})")
    t.check.that(20 in [row[0] for row in t.db.site_users()], "korvaden.exe --copy: the stopped student copied")
    left_out = ("1 student was not copied: an id below 1 cannot be a site user's id (ids: 0). Give them "
                "ids of 1 or more in the school database; the next run of the program copies them.")
    # The lines but each run's record, which closes the log.
    lines = [line for line in open(log, encoding="utf-8").read().splitlines() if "] run record: " not in line]
    t.check.that(len(lines) >= 2 and lines[-2].endswith("] added 20 20Largo"), f"the log: {lines[-2:]}")
    t.check.match(stamp + rf"end 1 added, {1 + len(COPIED)} already on the site, 1 left out, \d+\.\d seconds; "
                  + re.escape(left_out), lines[-1], "the log's last line after a copy with a student left out")
    stops = [line for line in lines if " stopped " in line]
    site = f"the site's connection [dbkorvaden] to {t.db.env['KVDB_HOST']}:{t.db.env['KVDB_PORT']}"
    t.check.that(len(stops) == 1 and stops[0].endswith(f"; {stopped} ({site})"), f"the log's stop: {stops}")

    # --edit-settings makes the settings file from the example, private to
    # the user from the start (an access list of its own, not inherited),
    # and opens it in Notepad.
    made_linux = os.path.join(t.work, "first run", "korvaden.ini")
    made = windows_path(made_linux)
    # Notepad, started and not waited for, keeps Wine's copy of the output
    # pipe open: the output goes to a file, and the wait is for the program.
    out_file = os.path.join(t.work, "edit-settings.out")
    with open(out_file, "wb") as f:
        p = subprocess.Popen(["wine", com, "--edit-settings", "--settings", made], env=t.run.env,
                             stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
    t.run.started.append(p)
    code = t.run.wait(p)
    with open(out_file, encoding="utf-8", errors="replace") as f:
        out = f.read()
    t.check.equal(code, 0, f"korvaden.com --edit-settings: exit code ({out!r})")
    t.check.that(f'Made "{made}" from the example' in out, f"korvaden.com --edit-settings: says so ({out!r})")
    with open(os.path.join(t.run.source, "korvaden.ini.example"), "rb") as f:
        example = f.read()
    t.check.equal(open(made_linux, "rb").read() if os.path.exists(made_linux) else None, example,
                  "--edit-settings: the file holds the example")
    code, facts = t.run.inspect("acl", made)
    say(f"access list: {facts}")
    allowed = values(facts, "allow")
    # Wine keeps no protected flag (it builds the list from the Unix mode
    # bits): the entries tell. A file made without an access list of its
    # own would let Everyone (S-1-1-0) read it.
    t.check.equal(values(facts, "deny"), [], "--edit-settings: no deny entries")
    t.check.equal(len(allowed), 2, f"--edit-settings: two entries, the user's and SYSTEM's ({allowed})")
    t.check.that(any(a.startswith("S-1-5-18 ") for a in allowed), "--edit-settings: SYSTEM may")
    t.check.that(not any(a.split()[0] in ("S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-4") or "inherited" in a
                         for a in allowed), f"--edit-settings: nobody else, nothing inherited ({allowed})")
    t.run.close_request("korvaden.ini - Notepad")

    # --accounts: the accounts added, read back with Python's csv module,
    # private to the user as the settings file is; a folder that does not
    # exist refuses the run before anything is copied.
    t.db.reset()
    accounts_linux = os.path.join(t.work, "accounts.csv")
    accounts = windows_path(accounts_linux)
    nowhere = windows_path(os.path.join(t.work, "nowhere", "accounts.csv"))
    code, out = t.run.wine(com, "--copy", "--settings", settings, "--accounts", nowhere)
    t.check.equal(code, 1, f"korvaden.com --copy --accounts in no folder: exit code ({out!r})")
    t.check.that(f'The accounts file "{nowhere}" cannot be made (its folder does not exist); nothing was copied.'
                 in out, f"korvaden.com --copy --accounts in no folder: the message ({out!r})")
    t.check.equal([row[0] for row in t.db.site_users()], [SITE_ADMIN[0]], "--accounts in no folder: nothing copied")
    code, out = t.run.wine(com, "--copy", "--settings", settings, "--accounts", accounts)
    t.check.equal(code, 0, f"korvaden.com --copy --accounts: exit code ({out!r})")
    raw = open(accounts_linux, "rb").read() if os.path.exists(accounts_linux) else b""
    t.check.that(raw.startswith(b"\xef\xbb\xbf"), "--accounts: UTF-8 with a byte-order mark")
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline=""), delimiter=";"))
    t.check.equal([r[:4] for r in rows],
                  [["id", "login", "display name", "e-mail"]]
                  + [[str(s[0]), f"{s[0]}{s[1].replace(' ', '')}", f"{s[2]} {s[1]}", s[4]] for s in COPIED],
                  "--accounts: the accounts added, read back")
    code, facts = t.run.inspect("acl", accounts)
    allowed = values(facts, "allow")
    t.check.equal(len(allowed), 2, f"--accounts: two entries, the user's and SYSTEM's ({allowed})")
    t.check.that(not any(a.split()[0] in ("S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-4") or "inherited" in a
                         for a in allowed), f"--accounts: nobody else, nothing inherited ({allowed})")
    t.check.equal([n for n in os.listdir(t.work) if n.endswith(".tmp")], [], "--accounts: no temporary file left")


def php_string(text):
    data = text.encode("utf-8")
    return f's:{len(data)}:"{text}";'


def wordpress_roles():
    """The roles option of a WordPress site, PHP-serialized: subscriber
    (read, level_0) and author (its levels up to 2)."""
    roles = [("author", "Author", ["upload_files", "read", "level_2", "level_1", "level_0"]),
             ("subscriber", "Subscriber", ["read", "level_0"])]
    out = f"a:{len(roles)}:{{"
    for key, name, caps in roles:
        out += (php_string(key) + "a:2:{" + php_string("name") + php_string(name) + php_string("capabilities")
                + f"a:{len(caps)}:{{" + "".join(php_string(c) + "b:1;" for c in caps) + "}}")
    return out + "}"


def case_role(t):
    """A role under [copy]: one the site does not have ends the window's
    start with the start-up box and --copy with 1 (no box); one it has is
    named by --preview and the run log, and the copy goes through. A table
    prefix that is not the site's, or one WordPress refuses, ends the start
    the same way."""
    t.db.reset()
    for table in ("SBLbUAz9_usermeta", "SBLbUAz9_options"):
        t.db.execute(f"DROP TABLE IF EXISTS wp_8vnal.{table}")
        t.db.execute(create_statement(f"wp_8vnal.{table}"))
    t.db.execute("INSERT INTO wp_8vnal.SBLbUAz9_options (option_name, option_value) VALUES "
                 "('SBLbUAz9_user_roles', %s)", (wordpress_roles(),))
    missing = windows_path(t.settings("missing-role.ini", role="alumno"))
    message = ('The site has no role "alumno" (Role under [copy] in the settings file); its roles are '
               'author, subscriber.')

    p = t.run.start_windows(t.exe, "--settings", missing)
    t.startup_box("SiteCheckError", re.escape(message), "a role the site does not have")
    t.press_ok_and_exit(p, 1, "a role the site does not have")

    code, out = t.run.wine(t.exe, "--copy", "--settings", missing)
    t.check.equal(code, 1, f"korvaden.exe --copy, a role the site does not have: exit code ({out!r})")
    code, facts = t.run.inspect("box", BOX_TITLE, "--timeout", "1")
    t.check.equal(code, 3, f"korvaden.exe --copy, a role the site does not have: no box ({facts})")
    com = os.path.splitext(t.exe)[0] + ".com"
    code, out = t.run.wine(com, "--copy", "--settings", missing)
    t.check.equal(code, 1, "korvaden.com --copy, a role the site does not have: exit code")
    t.check.that(message in out, f"korvaden.com --copy, a role the site does not have: the message ({out!r})")
    t.check.equal(len(t.db.site_users()), 1, "nothing copied with a role the site does not have")

    settings = windows_path(t.settings("role.ini", role="author"))
    code, out = t.run.wine(com, "--preview", "--settings", settings)
    t.check.equal(code, 0, f"korvaden.com --preview with a role: exit code ({out!r})")
    t.check.that(re.search(r"^added students would get the role author \(user level 2\)\r?$", out, re.M),
                 f"korvaden.com --preview with a role: the role line ({out!r})")
    log = os.path.join(t.work, "role.log")
    code, out = t.run.wine(t.exe, "--copy", "--settings", settings, "--log", windows_path(log))
    t.check.equal(code, 0, f"korvaden.exe --copy with a role: exit code ({out!r})")
    t.copied_rows_are_right("korvaden.exe --copy with a role")
    # Each copied student has exactly its four meta rows: the role, its
    # level, the login as nickname and the program's marker; the
    # administrator none.
    expected = []
    for sid, nombre, *_ in COPIED:
        expected += [(sid, "SBLbUAz9_capabilities", 'a:1:{s:6:"author";b:1;}'),
                     (sid, "SBLbUAz9_user_level", "2"),
                     (sid, "nickname", str(sid) + nombre.replace(" ", "")),
                     (sid, "_korvaden_role", "author")]
    meta = t.db.execute("SELECT user_id, meta_key, meta_value FROM wp_8vnal.SBLbUAz9_usermeta"
                        " ORDER BY user_id, umeta_id")
    t.check.equal([tuple(r) for r in meta], expected, "korvaden.exe --copy with a role: the meta rows")
    lines = open(log, encoding="utf-8").read().splitlines() if os.path.exists(log) else []
    t.check.that(len(lines) >= 2 and lines[1].endswith("; role author, in transactions"),
                 f"the run log names the role and the way the copy writes: {lines[:2]}")

    # The site's table prefix: one that is not the site's (no users table
    # of that name in its database) and one WordPress would not take end
    # the window's start with the start-up box and --copy with 1.
    wrong = ("The site's database wp_8vnal has no table wp_users that its user can see; the table prefix "
             "(TablePrefix under [dbkorvaden] in the settings file, now wp_) must be the site's own, the "
             "$table_prefix in the site's wp-config.php.")
    forbidden = (r"Settings file .*, section \[dbkorvaden\], key TablePrefix: \"wp_'x\" is not a table "
                 r"prefix: WordPress takes only ASCII letters, digits and underscores \(write the site's "
                 r"\$table_prefix from its wp-config\.php, such as wp_\)\.")
    for name, prefix, error, pattern in (("a table prefix not the site's", "wp_", "SiteCheckError", re.escape(wrong)),
                                         ("a forbidden table prefix", "wp_'x", "SettingsError", forbidden)):
        settings = windows_path(t.settings("prefix.ini", prefix=prefix))
        p = t.run.start_windows(t.exe, "--settings", settings)
        t.startup_box(error, pattern, name)
        t.press_ok_and_exit(p, 1, name)
        code, out = t.run.wine(com, "--copy", "--settings", settings)
        t.check.equal(code, 1, f"korvaden.com --copy, {name}: exit code ({out!r})")
        t.check.match(pattern + r"\s*", out, f"korvaden.com --copy, {name}: the message")
    # A student who leaves: korvaden.com --copy with [leavers] Action =
    # remove-role takes the role the copy gave, and nothing else.
    leaver, leaver_name = COPIED[0][0], COPIED[0][1]
    login = str(leaver) + leaver_name.replace(" ", "")
    t.db.execute("GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'")
    try:
        t.db.execute(f"UPDATE tallavent.alumnos SET activo = 0 WHERE id = {leaver}")
        removing = windows_path(t.settings("leavers.ini", role="author", leavers="remove-role"))
        code, out = t.run.wine(com, "--copy", "--settings", removing)
        t.check.equal(code, 0, f"korvaden.com --copy with removals: exit code ({out!r})")
        t.check.that(re.search(r"^removed role author from %d %s\r?$" % (leaver, re.escape(login)), out, re.M),
                     f"korvaden.com --copy with removals: the leaver's line ({out!r})")
        meta = dict((r[0], r[1]) for r in t.db.execute(
            "SELECT meta_key, meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE user_id = %s", (leaver,)))
        t.check.equal((meta.get("SBLbUAz9_capabilities"), meta.get("SBLbUAz9_user_level")), ("a:0:{}", "0"),
                      "korvaden.com --copy with removals: the leaver has no role")
        t.check.that(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", meta.get("_korvaden_role_removed", "")),
                     f"korvaden.com --copy with removals: the removal is recorded ({meta})")
        others = t.db.execute("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                              "'SBLbUAz9_capabilities' AND meta_value = %s", ('a:1:{s:6:"author";b:1;}',))
        t.check.equal(others[0][0], len(COPIED) - 1, "korvaden.com --copy with removals: the others keep it")
    finally:
        t.db.execute("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'")


def case_unattended(t):
    """A copy nobody watches, with the Windows program: a press after both
    servers closed the idle sessions copies without a box; two copies of a
    few thousand students started together into one site both end with 0,
    each student added once, the shared run log whole."""
    t.db.reset()
    settings = windows_path(t.settings())
    previous = t.db.execute("SELECT @@GLOBAL.wait_timeout")[0][0]
    t.db.execute("SET GLOBAL wait_timeout = 1")
    try:
        p = t.run.start_windows(t.exe, "--settings", settings)
        t.run.x_window("Form1")
        end = time.monotonic() + WAIT
        while t.db.execute("SELECT COUNT(*) FROM information_schema.processlist"
                           " WHERE user IN ('plova', 'wp_fqnbx')")[0][0] != 0:
            if time.monotonic() > end:
                raise CaseFailed("the server did not close the idle sessions")
            time.sleep(0.2)
        say("both idle sessions closed by the server")
        t.press_enter_and_check_copy("a press after the idle sessions were closed")
        code, facts = t.run.inspect("box", "Korvaden", "--timeout", "1")
        t.check.equal(code, 3, f"a press after the idle sessions were closed: no box ({facts})")
        t.run.close_request("Form1")
        t.check.equal(t.run.wait(p), 0, "the window: exit code after a close request")
    finally:
        t.db.execute(f"SET GLOBAL wait_timeout = {int(previous)}")

    count = 2000
    t.db.reset(students=[])
    for first in range(1, count + 1, 500):
        rows = [(i, f"S{i}", "Apellidos", f"S{i} Apellidos", "a@example.org", 1)
                for i in range(first, min(first + 500, count + 1))]
        with t.db.conn.cursor() as c:
            c.executemany("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo,"
                          " correo_alumno, activo) VALUES (%s, %s, %s, %s, %s, %s)", rows)
    log_windows = windows_path(os.path.join(t.work, "shared.log"))
    com = os.path.splitext(t.exe)[0] + ".com"
    runs = [t.run.start(["wine", com, "--copy", "--settings", settings, "--log", log_windows]) for _ in range(2)]
    outs = []
    for p in runs:
        try:
            out, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            raise CaseFailed("a copy still runs after 120 s")
        outs.append(out.decode("utf-8", "replace"))
        t.check.equal(p.returncode, 0, f"two copies at once: exit code ({outs[-1]!r})")
    ids = [r[0] for r in t.db.execute("SELECT ID FROM wp_8vnal.SBLbUAz9_users ORDER BY ID")]
    t.check.equal(ids, list(range(1, count + 1)), "two copies at once: the site's ids")
    added = [int(m.group(1)) for out in outs
             for m in [re.search(r"^(\d+) added, (\d+) already on the site", out, re.M)] if m]
    t.check.equal(sorted(added), [0, count - 1], f"two copies at once: one adds them all ({outs})")

    with open(t.run.linux_path(log_windows), encoding="utf-8") as f:
        lines = f.read().splitlines()
    stamp = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*)")
    processes, logged = set(), {}
    for line in lines:
        m = stamp.fullmatch(line)
        if not t.check.that(m is not None, f"a whole line in the shared log: {line!r}"):
            continue
        processes.add(m.group(1))
        if m.group(2).startswith("added "):
            sid = int(m.group(2).split()[1])
            logged[sid] = logged.get(sid, 0) + 1
    t.check.equal(len(processes), 2, "two copies at once: two processes in the log")
    t.check.equal(sorted(logged), list(range(2, count + 1)), "two copies at once: the students logged as added")
    t.check.that(all(n == 1 for n in logged.values()), "two copies at once: each student logged once")


class BreakableLink:
    """A TCP link on the loopback address to a server's port that can be cut
    (every connection through it closed at once, both ways) and held down
    (a new connection closed as soon as it is accepted); with `delay`, what
    comes in each way waits that many seconds before it goes on (a slow
    link)."""

    def __init__(self, port, delay=0):
        self.target = port
        self.delay = delay
        self.down = False
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.down:
                client.close()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b, self.delay), daemon=True).start()

    @staticmethod
    def _pump(a, b, delay):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                if delay:
                    time.sleep(delay)
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.sockets = []

    def close(self):
        self.cut()
        self.listener.close()


def case_recover(t):
    """The site's link breaks while the window waits and the site stays
    unreachable for the next press: that press shows its box and writes
    nothing; once the site is back, the press after it opens the site's
    connection again and copies."""
    t.db.reset()
    link = BreakableLink(int(t.db.env["KVDB_PORT"]))
    try:
        settings = t.settings()
        with open(settings, encoding="utf-8", newline="") as f:
            school, _, site = f.read().partition("[dbkorvaden]")
        site = re.sub(r"(?m)^Port = .*$", f"Port = {link.port}", site, count=1)
        with open(settings, "w", encoding="utf-8", newline="") as f:
            f.write(school + "[dbkorvaden]" + site)
        p = t.run.start_windows(t.exe, "--settings", windows_path(settings))
        code, facts = t.run.inspect("window", "Form1", "--active", "--timeout", str(WAIT))
        if code != 0:
            raise CaseFailed(f"no Form1 window: {facts}")
        link.down = True
        link.cut()
        t.run.press_enter("Form1")
        # A press's box is titled by the program's name.
        title = ntpath.splitext(ntpath.basename(t.exe))[0]
        box, buttons = t.box(title)
        t.check.match(r"SQL Error: .*", box.get("text") or "", "press while the site is down: the box's text")
        t.check.equal(len(t.db.site_users()), 1, "press while the site is down: nothing written")
        rc, facts = t.run.inspect("press", title, "OK")
        t.check.equal(rc, 0, f"press while the site is down: OK ({facts})")
        link.down = False
        t.press_enter_and_check_copy("press once the site is back")
        code, facts = t.run.inspect("box", title, "--timeout", "1")
        t.check.equal(code, 3, f"press once the site is back: no box ({facts})")
        t.run.close_request("Form1")
        t.check.equal(t.run.wait(p), 0, "exit code after a close request")
    finally:
        link.close()


class SetupWindowControls:
    """The setup window's controls as wininspect reads them: each field by
    its group and label ("School database [dbplova]", "Port"), the others
    by their id."""

    SAVE, TEST, EDIT, HELP, CLOSE, MESSAGE, STATUS, RESULTS = 101, 102, 103, 104, 105, 110, 111, 112

    def __init__(self, run, title="korvaden setup"):
        code, facts = run.inspect("controls", title, "--timeout", str(WAIT))
        if code != 0:
            raise CaseFailed(f"no setup window: {facts}")
        self.focus = None
        self.controls = []
        self.runs = []   # the last runs' rows, the headings first
        for key, value in facts:
            if key == "focus":
                self.focus = int(value)
            elif key == "control":
                self.controls.append({"id": int(value)})
            elif key == "item" and self.controls and self.controls[-1]["id"] == 115:
                self.runs.append(value)
            elif self.controls:
                self.controls[-1][key] = value
        self.fields = {}
        group = label = None
        for c in self.controls:
            if c["class"] == "Button" and 3500 <= c["id"] < 3600:
                group = c["text"]
            elif c["class"] == "Static" and 3000 <= c["id"] < 3500:
                label = c["text"].replace("&", "")
            elif 2000 <= c["id"] < 2500:
                self.fields[(group, label)] = c

    def by_id(self, control_id):
        return next(c for c in self.controls if c["id"] == control_id)

    def text(self, control_id):
        return self.by_id(control_id)["text"]


SCHOOL, SITE, LEAVERS = "School database [dbplova]", "Site database [dbkorvaden]", "Leavers"


def case_setup(t):
    """The setup window, driven by its keys: the fields show the file's
    values or the defaults, the password masked; a refused value is named
    and focused and nothing is written; Ctrl+A and Ctrl+S save only what
    changed, privately, into a file the program then reads; Alt+T tells the
    same report as --check; Escape closes it. A missing file opens on the
    example, one that does not load on its message with nothing to save."""
    t.db.reset()
    path = t.settings()
    settings = windows_path(path)
    with open(path, encoding="utf-8", newline="") as f:
        before = f.read()
    p = t.run.start_windows(t.exe, "--setup", "--settings", settings)
    code, facts = t.run.inspect("window", "korvaden setup", "--active", "--timeout", str(WAIT))
    if code != 0:
        raise CaseFailed(f"no setup window: {facts}")
    w = SetupWindowControls(t.run)
    port = t.db.env["KVDB_PORT"]
    t.check.equal(w.focus, w.fields[(SCHOOL, "Host name")]["id"], "the school's host name has the focus")
    t.check.equal(w.fields[(SCHOOL, "Port")]["text"], port, "the school's port, from the file")
    t.check.equal(w.fields[(SITE, "Database")]["text"], "wp_8vnal", "the site's database, its default")
    t.check.equal(w.fields[(LEAVERS, "Max. removals")]["text"], "25", "the leavers' limit, its default")
    t.check.equal(w.fields[(SITE, "Password")].get("password"), "yes", "the site's password is masked")
    t.check.equal(w.fields[(SCHOOL, "Client library")]["text"], t.library, "the client library, from the file")

    def keys(*names):
        window = t.run.x_window("korvaden setup")
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "--delay", "50", *names],
                       env=t.run.env, check=True, timeout=WAIT)

    def typed(text):
        window = t.run.x_window("korvaden setup")
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "type", "--delay", "50", text],
                       env=t.run.env, check=True, timeout=WAIT)

    def settled(what, condition, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            w = SetupWindowControls(t.run)
            if condition(w) or time.monotonic() > end:
                return w
            time.sleep(0.2)

    # Tab from the school's last field goes on to the site's first.
    keys("alt+g", "Tab")
    w = SetupWindowControls(t.run)
    t.check.equal(w.focus, w.fields[(SITE, "Host name")]["id"], "Tab after the school's fields: the site's host")
    # An accelerator both connections' fields share goes to the next one
    # after the focus; Ctrl+A selects the whole text, wherever the caret is.
    keys("alt+r")
    w = SetupWindowControls(t.run)
    t.check.equal(w.focus, w.fields[(SITE, "Port")]["id"], "Alt+R from the site's host: the site's port")
    keys("End", "ctrl+a")
    typed("x")
    keys("ctrl+s")
    w = settled("refused", lambda w: w.text(w.STATUS) != "")
    t.check.that(w.text(w.STATUS).endswith('section [dbkorvaden], key Port: "x" is not a port number from 1 to 65535'),
                 f"a refused port is named: {w.text(w.STATUS)!r}")
    t.check.equal(w.focus, w.fields[(SITE, "Port")]["id"], "a refused port is focused")
    with open(path, encoding="utf-8", newline="") as f:
        t.check.equal(f.read(), before, "nothing is written for a refused value")

    keys("ctrl+a")
    typed(port)
    keys("alt+x", "ctrl+a")
    typed("40")
    keys("ctrl+s")
    w = settled("saved", lambda w: w.text(w.STATUS).startswith("Saved"))
    t.check.equal(w.text(w.STATUS), f'Saved "{settings}".', "saved")
    with open(path, encoding="utf-8", newline="") as f:
        t.check.equal(f.read(), before + "\r\n[leavers]\r\nLimit = 40\r\n", "only the new key is added")
    code, facts = t.run.inspect("acl", settings)
    allowed = values(facts, "allow")
    t.check.equal((len(allowed), values(facts, "deny")), (2, []), f"the saved file: two entries ({facts})")
    t.check.that(any(a.startswith("S-1-5-18 ") for a in allowed), "the saved file: SYSTEM may")
    t.check.that(all(a.startswith("S-1-5-18 ") or a.startswith("S-1-5-21-") and "inherited" not in a for a in allowed),
                 f"the saved file: nobody else, nothing inherited ({allowed})")
    com = os.path.splitext(t.exe)[0] + ".com"
    code, check = t.run.wine(com, "--check", "--settings", settings)
    t.check.equal(code, 0, f"korvaden.com --check reads the saved file and finds nothing missing ({check!r})")

    # The nightly run's state, as Task Scheduler tells it (Wine's may not
    # run at all: then the window says so, and goes on); Alt+H to its time.
    w = settled("the nightly run looked up", lambda w: w.text(123) != "Looking up the nightly run...")
    t.check.that(w.text(123) == f"No copy is scheduled with the settings file {settings}."
                 or w.text(123).startswith("Task Scheduler cannot be reached: "),
                 f"the nightly run's state ({w.text(123)!r})")
    keys("alt+h")
    w = SetupWindowControls(t.run)
    t.check.equal(w.focus, 125, "Alt+H: the nightly run's time")

    keys("alt+t")
    w = settled("tested", lambda w: w.text(w.STATUS).startswith(("Ready", "Not ready")))
    report = [line for line in check.replace("\r\n", "\n").split("\n") if line]
    shown = [line for line in w.text(w.RESULTS).replace("\r\n", "\n").split("\n") if line] + [w.text(w.STATUS)]
    t.check.equal(shown, report, "Alt+T: the report of --check, in the window")

    keys("Escape")
    t.check.equal(t.run.wait(p), 0, "Escape closes the window, exit code 0")

    # A missing file: the example's values; Save makes it.
    missing = os.path.join(t.work, "new", "korvaden.ini")
    p = t.run.start_windows(t.exe, "--setup", "--settings", windows_path(missing))
    w = SetupWindowControls(t.run)
    t.check.equal(w.text(w.MESSAGE), f'The settings file "{windows_path(missing)}" does not exist yet: the fields '
                  "show the example's values, and Save makes it, private to you.", "a missing file: the message")
    t.check.equal(w.fields[(SCHOOL, "Host name")]["text"], "school-db.example.org", "a missing file: the example's host")
    t.run.close_request("korvaden setup")
    t.check.equal(t.run.wait(p), 0, "a close request ends it with 0")
    t.check.that(not os.path.exists(missing), "nothing is made unless saved")

    # A file that does not load: its message, nothing to save over it.
    broken = os.path.join(t.work, "broken.ini")
    with open(broken, "w", encoding="utf-8", newline="") as f:
        f.write("[dbplova]\r\nPort = 3306 ; the port\r\n")
    os.chmod(broken, 0o600)
    p = t.run.start_windows(t.exe, "--setup", "--settings", windows_path(broken))
    code, facts = t.run.inspect("window", "korvaden setup", "--active", "--timeout", str(WAIT))
    w = SetupWindowControls(t.run)
    t.check.that(w.text(w.MESSAGE).startswith(f'Settings file "{windows_path(broken)}", line 2, section [dbplova], '
                                              "key Port: "), f"a broken file: its message ({w.text(w.MESSAGE)!r})")
    t.check.equal((w.fields[(SCHOOL, "Host name")]["text"], w.fields[(SCHOOL, "Host name")]["enabled"]), ("", "no"),
                  "a broken file: the fields empty and off")
    t.check.equal(w.by_id(w.SAVE)["enabled"], "no", "a broken file: Save is off")
    t.check.equal((w.by_id(w.EDIT)["visible"], w.focus), ("yes", w.EDIT), "a broken file: Open in editor, focused")
    keys("ctrl+s", "Escape")
    t.check.equal(t.run.wait(p), 0, "a broken file: Escape closes the window")
    with open(broken, encoding="utf-8", newline="") as f:
        t.check.equal(f.read(), "[dbplova]\r\nPort = 3306 ; the port\r\n", "a broken file is not written")


def case_setuprun(t):
    """The setup window's runs, driven by its keys: Alt+P lists what
    --preview prints; Alt+C copies over a slow link, Alt+S stops it, and
    the next copy completes with its progress moving (many transactions'
    worth of students: the stop comes while there are still students to
    write); over the leavers' limit the removals are listed and allowed
    once, after a question that names their number, for those users
    only."""
    students = lambda n: [(i, f"S{i}", "Apellidos", f"N{i}", f"s{i}@example.org", 1) for i in range(2, n + 2)]
    t.db.reset(students=students(600))
    link = BreakableLink(int(t.db.env["KVDB_PORT"]), delay=0.01)
    com = os.path.splitext(t.exe)[0] + ".com"
    try:
        path = t.settings()
        with open(path, encoding="utf-8", newline="") as f:
            school, _, site = f.read().partition("[dbkorvaden]")
        site = re.sub(r"(?m)^Port = .*$", f"Port = {link.port}", site, count=1)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(school + "[dbkorvaden]" + site)
        settings = windows_path(path)
        p = t.run.start_windows(t.exe, "--setup", "--settings", settings)
        code, facts = t.run.inspect("window", "korvaden setup", "--active", "--timeout", str(WAIT))
        if code != 0:
            raise CaseFailed(f"no setup window: {facts}")

        def keys(*names):
            window = t.run.x_window("korvaden setup")
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "--delay", "50", *names],
                           env=t.run.env, check=True, timeout=WAIT)

        def controls():
            return SetupWindowControls(t.run)

        def when(condition, what, timeout=120):
            end = time.monotonic() + timeout
            while True:
                w = controls()
                if condition(w):
                    return w
                if time.monotonic() > end:
                    raise CaseFailed(f"{what}: not within {timeout} s; status {w.text(w.STATUS)!r}")
                time.sleep(0.2)

        idle = lambda w: w.by_id(108)["enabled"] == "no" and w.by_id(107)["enabled"] == "yes"
        lines = lambda text: [l for l in text.replace("\r\n", "\n").split("\n") if l]
        seconds = lambda ls: [re.sub(r"\d+\.\d seconds", "N seconds", l) for l in ls]
        users = lambda: t.db.execute("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")[0][0]

        keys("alt+p")
        w = when(lambda w: w.text(w.STATUS).startswith("preview: "), "the preview")
        code, out = t.run.wine(com, "--preview", "--settings", settings, timeout=120)
        t.check.equal(seconds(lines(w.text(w.RESULTS))), seconds(lines(out)), "Alt+P: the lines of --preview")
        t.check.equal(w.runs[1].split("\t")[1:4] if len(w.runs) > 1 else w.runs, ["preview", "complete", str(code)],
                      "the last runs: the preview, ended as --preview")
        t.check.equal(users(), 1, "a preview writes nothing")

        many = 60000
        t.db.reset(students=students(many))
        keys("alt+c")
        w = when(lambda w: users() > 1, "the copy under way")
        keys("alt+s")
        w = when(idle, "the stopped copy")
        t.check.that(w.text(w.STATUS).startswith("interrupted. Stopped as asked"),
                     f"Alt+S: the copy stopped as asked ({w.text(w.STATUS)!r})")
        stopped_at = users()
        t.check.that(1 < stopped_at < many + 1, f"Alt+S: part of the students copied ({stopped_at})")
        keys("alt+c")
        positions = set()
        w = when(lambda w: (positions.add(int(w.by_id(113).get("position", "0"))) or True) and idle(w)
                 and "added" in w.text(w.STATUS), "the next copy")
        t.check.equal(users(), many + 1, "the next copy completes")
        t.check.that(len([x for x in positions if 0 < x < 1000]) >= 2, f"the progress moved ({sorted(positions)})")
        t.check.match(r"\d+ added, \d+ already on the site, 0 left out, \d+\.\d seconds", w.text(w.STATUS),
                      "the copy's summary")
        t.run.close_request("korvaden setup")
        t.check.equal(t.run.wait(p), 0, "a close request ends it with 0")
    finally:
        link.close()

    # The leavers' limit and its one-time allowance.
    t.db.reset(students=[(i, f"S{i}", "Apellidos", f"N{i}", f"s{i}@example.org", 1) for i in range(2, 8)])
    for statement in (create_statement("wp_8vnal.SBLbUAz9_usermeta"), create_statement("wp_8vnal.SBLbUAz9_options")):
        t.db.execute("DROP TABLE IF EXISTS " + statement.split()[2])
        t.db.execute(statement)
    t.db.execute("INSERT INTO wp_8vnal.SBLbUAz9_options (option_name, option_value) VALUES "
                 "('SBLbUAz9_user_roles', %s)", (wordpress_roles(),))
    t.db.execute("GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'")
    try:
        path = t.settings("leavers.ini", role="subscriber", leavers="remove-role")
        with open(path, "a", encoding="utf-8", newline="") as f:
            f.write("Limit = 2\r\n")
        settings = windows_path(path)
        p = t.run.start_windows(t.exe, "--setup", "--settings", settings)
        code, facts = t.run.inspect("window", "korvaden setup", "--active", "--timeout", str(WAIT))
        keys("alt+c")
        when(lambda w: idle(w) and "added" in w.text(w.STATUS), "the first copy with the role")
        t.db.execute("UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 5")
        keys("alt+c")
        # (What the window does at a run's end is read from outside while it
        # does it: the focus is waited for, as the rest.)
        w = when(lambda w: idle(w) and w.by_id(109)["visible"] == "yes" and w.focus == 109,
                 "the removals held back, the allowance focused")
        t.check.that(w.text(w.STATUS).startswith("4 roles to remove, more than the limit of 2"),
                     f"held back: the status ({w.text(w.STATUS)!r})")
        shown = lines(w.text(w.RESULTS))
        t.check.equal(shown[shown.index("Held back (4):") + 1:] if "Held back (4):" in shown else shown,
                      [f"  leaver {i} {i}S{i} (role subscriber)" for i in range(2, 6)], "held back: the users listed")
        t.check.equal((w.text(109), w.focus), ("Allow these 4 removals once", 109), "the allowance, focused")
        t.db.execute("UPDATE tallavent.alumnos SET activo = 0 WHERE id = 6")
        keys("space")
        box, buttons = t.box("korvaden setup")
        t.check.that((box.get("text") or "").startswith("Take the role from these 4 users now"),
                     f"the question names their number ({box.get('text')!r})")
        t.check.equal(buttons, ["&Yes", "&No"] if "&Yes" in buttons else ["Yes", "No"], "the question's buttons")
        rc, facts = t.run.inspect("press", "korvaden setup", "Yes")
        w = when(lambda w: idle(w) and w.text(w.STATUS).startswith("1 role to remove besides those allowed"),
                 "the allowed removals")
        caps = dict(t.db.execute("SELECT user_id, meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                 "'SBLbUAz9_capabilities'"))
        t.check.equal([caps.get(i) for i in range(2, 7)], ["a:0:{}"] * 4 + ['a:1:{s:10:"subscriber";b:1;}'],
                      "exactly the users listed lost the role")
        t.run.close_request("korvaden setup")
        t.check.equal(t.run.wait(p), 0, "a close request ends it with 0")
    finally:
        t.db.execute("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'")


def smtp_mails_to(smtp, address):
    """The mails the tests' SMTP server took for `address` (see
    tests/support/smtpserver.py): (head lines, message) pairs."""
    folder = os.path.join(smtp["SMTP_DIR"], "mail")
    found = []
    for name in sorted(os.listdir(folder), key=lambda n: int(n.split(".")[0]) if n.split(".")[0].isdigit() else 0):
        if not name.endswith(".txt"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            head, _, message = f.read().partition(b"\n\n")
        fields = dict(line.split(" ", 1) if " " in line else (line, "") for line in head.decode().splitlines())
        if address in fields.get("to", "").split():
            found.append((fields, message.decode("utf-8", "replace")))
    return found


def case_notify(t):
    """The end of korvaden.com --copy in the Application event log, read
    through Wine's trace of its event log calls (Wine 8 keeps no record),
    and mailed through schannel to the tests' SMTP server (STARTTLS, its
    login, its authority as TlsCaFile, the host named localhost, which Wine
    matches against the certificate's DNS name)."""
    smtp = read_env(os.environ["KORVADEN_TESTSMTP"])
    com = os.path.splitext(t.exe)[0] + ".com"
    to = f"wine.{os.getpid()}@school.example"
    notify = ("[notify]\r\nHostName = localhost\r\n"
              f"Port = {smtp['SMTP_STARTTLS_PORT']}\r\nUser = {smtp['SMTP_USER']}\r\n"
              f"Password = {ini_quote(smtp['SMTP_PASSWORD'])}\r\nTlsCaFile = {windows_path(smtp['SMTP_CA'])}\r\n"
              f"MailTo = {to}\r\nMailFrom = korvaden@school.example\r\nWhen = always\r\n")
    settings = t.settings()
    with open(settings, "a", encoding="utf-8", newline="") as f:
        f.write(notify)
    bad = t.settings("bad.ini", wp_password="not the password")
    with open(bad, "a", encoding="utf-8", newline="") as f:
        f.write(notify)
    env = dict(t.run.env, WINEDEBUG="+eventlog")

    def traced_run(path):
        p = t.run.start(["wine", com, "--copy", "--settings", windows_path(path)], env=env)
        out, _ = p.communicate(timeout=WAIT)
        return p.returncode, out.decode("utf-8", "replace")

    # Exit code, the event's type (EVENTLOG_INFORMATION_TYPE 4, WARNING 2,
    # ERROR 1) and id, and the trace channel Wine writes its text on.
    t.db.reset()
    for path, code, kind, channel, subject in (
            (settings, 0, 4, "trace", "korvaden: complete on wp_8vnal: "),
            (bad, 1, 1, "err", "korvaden: could not start on wp_8vnal")):
        got, out = traced_run(path)
        t.check.equal(got, code, f"korvaden.com --copy: exit code ({out[-2000:]!r})")
        call = re.search(r"ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x0000,0x([0-9a-f]{8}),", out)
        t.check.that(call is not None, f"exit code {code}: a ReportEventW call ({out[-2000:]!r})")
        if call:
            t.check.equal(int(call.group(1), 16), kind, f"exit code {code}: the event's type")
            t.check.equal(int(call.group(2), 16), 1000 + code, f"exit code {code}: the event id")
        text = re.search(channel + r':eventlog:ReportEventW L"(.*)"', out)
        t.check.that(text is not None and text.group(1).startswith(f"--copy ended with exit code {code} "),
                     f"exit code {code}: the event's text ({text.group(1) if text else out[-1000:]!r})")
        if text:
            for student in STUDENTS:
                t.check.that(f"{student[0]}{student[1].replace(' ', '')}" not in text.group(1),
                             f"no login in the event's text: {text.group(1)}")
        mails = smtp_mails_to(smtp, to)
        t.check.that(mails and subject in mails[-1][1], f"exit code {code}: the mail ({mails[-1:]})")
        if mails:
            t.check.equal(mails[-1][0].get("login"), smtp["SMTP_USER"], "the mail came with the login")
            t.check.that(smtp["SMTP_PASSWORD"] not in mails[-1][1] and env_password(t) not in mails[-1][1],
                         "no password in the mail")
    t.check.equal(len(smtp_mails_to(smtp, to)), 2, "one mail per run")


def env_password(t):
    return t.db.env["KVDB_WP_PASSWORD"]


CASES = {"window": case_window, "copy": case_copy, "errors": case_errors, "settings": case_settings,
         "setup": case_setup, "setuprun": case_setuprun, "installer": case_installer, "cli": case_cli, "role": case_role,
         "unattended": case_unattended, "recover": case_recover, "notify": case_notify}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: wintests.py " + "|".join(CASES))
    t = Case()
    try:
        t.run.hold()
        CASES[sys.argv[1]](t)
    except (CaseFailed, subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        t.check.that(False, str(e))
    finally:
        t.finish()
    took = time.monotonic() - STARTED
    if t.check.failures:
        say(f"{sys.argv[1]}: {len(t.check.failures)} checks failed ({took:.1f} s)")
        sys.exit(1)
    say(f"{sys.argv[1]}: all checks passed ({took:.1f} s)")


if __name__ == "__main__":
    main()
