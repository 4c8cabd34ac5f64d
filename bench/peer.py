#!/usr/bin/env python3
"""The script peer: the copy as an administrator might write it in Python
with PyMySQL, sending the same statement sequence as korvaden.

    peer.py --env ENVFILE

Connects with charset utf8 and leaves autocommit as the server has it (on),
so every insert commits on its own. Times the copy only and prints one line
of key=value pairs like the two bench executables.
"""
import datetime
import resource
import sys
import time

import pymysql

STUDENTS = "select * from alumnos where activo=1 order by id\r\n"
LOOKUP = "select * from SBLbUAz9_users where id=%s"
INSERT = ("insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
          "user_status,display_name) values (%s,%s,%s,%s,%s,%s,%s)")


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


def peak_rss_kb():
    """VmHWM: the peak of this process image (ru_maxrss would carry over the
    peak of the process that forked us)."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--env":
        sys.exit("usage: peer.py --env ENVFILE")
    env = read_env(sys.argv[2])
    # autocommit=None: PyMySQL sends nothing and the server's default holds.
    common = dict(host=env["KVDB_HOST"], port=int(env["KVDB_PORT"]), charset="utf8",
                  autocommit=None)
    plova = pymysql.connect(user="plova", password=env["KVDB_PLOVA_PASSWORD"],
                            database="tallavent", **common)
    site = pymysql.connect(user="wp_fqnbx", password=env["KVDB_WP_PASSWORD"],
                           database="wp_8vnal", **common)

    before = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()

    students = plova.cursor()
    students.execute(STUDENTS)
    rows = students.fetchall()
    col = {d[0].lower(): i for i, d in enumerate(students.description)}
    c_id, c_nombre, c_apellidos = col["id"], col["nombre"], col["apellidos"]
    c_nice, c_correo = col["nombre_completo"], col["correo_alumno"]

    cur = site.cursor()
    for row in rows:
        sid = row[c_id]
        nombre = row[c_nombre] or ""
        login = (str(sid) + nombre).replace(" ", "")
        display = (row[c_apellidos] or "") + " " + nombre
        registered = datetime.datetime.combine(datetime.date.today(), datetime.time())
        if cur.execute(LOOKUP, (sid,)) == 0:
            cur.execute(INSERT, (sid, login, row[c_nice] or "", row[c_correo] or "",
                                 registered, 0, display))

    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(f"students={len(rows)} wall_s={wall:.6f} user_s={after.ru_utime - before.ru_utime:.6f} "
          f"sys_s={after.ru_stime - before.ru_stime:.6f} maxrss_kb={peak_rss_kb()}")
    site.close()
    plova.close()


if __name__ == "__main__":
    main()
