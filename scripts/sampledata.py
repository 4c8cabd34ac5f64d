#!/usr/bin/env python3
"""Prints SQL for a sample school database and a sample WordPress site.

    sampledata.py [--students N] [--inactive-ratio R] [--seed S]
                  [--part all|school|site]

The same arguments always print the same SQL. `--part school` prints the
`alumnos` table and its rows for the current database, `--part site` the
site's users table with its one administrator, and `all` (the default)
creates the databases `tallavent` and `wp_8vnal` and fills both.

Whatever N is, the sample holds the awkward students an operator meets in
real data: compound first names and surnames, accents, an apostrophe, a
student without a first name and one without an e-mail address. They and
student 1 are always active; exactly round(N * R) of the others are not.
The site's administrator has id 1, which is also student 1's id, so that
student is never copied.
"""

import argparse
import datetime
import random
import sys
import unicodedata

FEMALE = [
    "María", "Lucía", "Paula", "Sofía", "Martina", "Daniela", "Carla", "Alba",
    "Julia", "Noa", "Valeria", "Irene", "Elena", "Claudia", "Sara", "Carmen",
    "Marta", "Nerea", "Ainhoa", "Inés", "Lola", "Aitana", "Candela", "Olivia",
    "Ana María", "María José", "María del Carmen", "Ana Belén", "María Jesús",
    "Rocío", "Begoña", "Itziar", "Nuria", "Montserrat", "Maite", "Ángela",
]
MALE = [
    "Hugo", "Martín", "Lucas", "Mateo", "Leo", "Daniel", "Alejandro", "Pablo",
    "Manuel", "Álvaro", "Adrián", "David", "Mario", "Diego", "Javier", "Marcos",
    "Sergio", "Iker", "Jorge", "Rubén", "Óscar", "Víctor", "Raúl", "Íñigo",
    "José Luis", "Juan Carlos", "José Antonio", "Juan José", "Francisco Javier",
    "Miguel Ángel", "Jesús", "Andrés", "Joaquín", "Nicolás", "Tomás", "Gonzalo",
]
SURNAMES = [
    "García", "Fernández", "González", "Rodríguez", "López", "Martínez",
    "Sánchez", "Pérez", "Gómez", "Martín", "Jiménez", "Ruiz", "Hernández",
    "Díaz", "Moreno", "Muñoz", "Álvarez", "Romero", "Alonso", "Gutiérrez",
    "Navarro", "Torres", "Domínguez", "Vázquez", "Ramos", "Gil", "Ramírez",
    "Serrano", "Blanco", "Molina", "Morales", "Suárez", "Ortega", "Delgado",
    "Castro", "Ortiz", "Rubio", "Marín", "Sanz", "Núñez", "Iglesias", "Medina",
    "Garrido", "Cortés", "Castillo", "Santos", "Lozano", "Guerrero", "Cano",
    "Prieto", "Méndez", "Cruz", "Calvo", "Gallego", "Vidal", "León", "Márquez",
    "Herrera", "Peña", "Flores", "Cabrera", "Campos", "Vega", "Fuentes",
    "Carrasco", "Caballero", "Reyes", "Nieto", "Aguilar", "Pascual", "Ibáñez",
    "Ferrer", "Durán", "Benítez", "Mora", "Vicente", "Arias", "Crespo", "Soler",
    "Sáez", "Velasco", "Esteban", "Bravo", "Gallardo", "Echeverría", "Urrutia",
    "de la Fuente", "del Río", "de la Torre", "Ruiz de Alda", "García-Page",
    "Pérez-Reverte", "Sainz de Baranda", "de los Santos", "Martínez-Almeida",
]
PLACES = [  # (town, province, postcode prefix)
    ("Valencia", "Valencia", "46"), ("Torrent", "Valencia", "46"),
    ("Gandia", "Valencia", "46"), ("Elche", "Alicante", "03"),
    ("Alicante", "Alicante", "03"), ("Castellón de la Plana", "Castellón", "12"),
    ("Madrid", "Madrid", "28"), ("Alcalá de Henares", "Madrid", "28"),
    ("Sevilla", "Sevilla", "41"), ("Dos Hermanas", "Sevilla", "41"),
    ("Zaragoza", "Zaragoza", "50"), ("A Coruña", "A Coruña", "15"),
    ("L'Hospitalet de Llobregat", "Barcelona", "08"), ("Sabadell", "Barcelona", "08"),
    ("Málaga", "Málaga", "29"), ("Córdoba", "Córdoba", "14"),
    ("Vitoria-Gasteiz", "Álava", "01"), ("Logroño", "La Rioja", "26"),
]
STREETS = [
    "Calle Mayor", "Avenida de la Constitución", "Calle San Vicente",
    "Plaza de España", "Calle de la Paz", "Avenida del Puerto", "Calle Colón",
    "Calle Cervantes", "Paseo de la Alameda", "Calle Sorní", "Calle Músico Peydró",
    "Camino Real", "Calle Doctor Fleming", "Ronda de Nazaret",
]
SCHOOLS = [
    "CEIP Cervantes", "CEIP Luis Vives", "IES Joan Fuster", "IES Sorolla",
    "Colegio Santa Ana", "Colegio La Salle", "Colegio Sagrado Corazón",
    "IES Isabel de Villena", "CEIP Ausiàs March", "Colegio Nuestra Señora del Pilar",
]
LEVELS = ["A1", "A2", "B1", "B2", "C1", "Inicial", "Intermedio", "Avanzado", None]
PHONE_NOTES = ["Madre", "Padre", "Abuela", "Abuelo", "Trabajo madre", "Trabajo padre", "Tía"]
MEDICAL = [
    "Alergia a los frutos secos", "Asmático, lleva inhalador", "Celíaco",
    "Intolerancia a la lactosa", "Lleva gafas", "Diabetes tipo 1, control a media mañana",
]
OTHER_NOTES = [
    "Recoge el autobús escolar", "Hermano también matriculado",
    "Pago trimestral", "Beca del ayuntamiento", "Sale a las 13:30 los viernes",
]
DOMAINS = ["example.com", "example.org", "example.net"]

COLUMNS = [
    ("id", "INT NOT NULL"), ("ide", "INT"), ("idc", "INT"),
    ("nombre", "VARCHAR(50)"), ("apellidos", "VARCHAR(50)"),
    ("nombre_completo", "VARCHAR(50)"), ("fecha_nacimiento", "DATE"),
    ("ob_medicas", "VARCHAR(255)"), ("ob_varias", "VARCHAR(255)"),
    ("direccion", "VARCHAR(50)"), ("poblacion", "VARCHAR(50)"),
    ("cod_post", "VARCHAR(5)"), ("provincia", "VARCHAR(50)"),
    ("centroescolar", "VARCHAR(50)"), ("fecha_alta", "DATE"),
    ("prueba_nivel", "VARCHAR(50)"), ("telefono1", "VARCHAR(15)"),
    ("ob_telefono1", "VARCHAR(50)"), ("telefono2", "VARCHAR(15)"),
    ("ob_telefono2", "VARCHAR(50)"), ("nombre_padre_madre", "VARCHAR(50)"),
    ("persona_autorizada", "VARCHAR(50)"), ("descuento", "DECIMAL(5,2)"),
    ("activo", "INT NOT NULL DEFAULT 1"), ("etiqueta", "INT"),
    ("promociona", "VARCHAR(20)"), ("telefono_alumno", "VARCHAR(20)"),
    ("correo_alumno", "VARCHAR(50)"), ("automatico", "INT"),
]

SITE_TABLE = """CREATE TABLE SBLbUAz9_users (
  ID bigint(20) unsigned NOT NULL auto_increment,
  user_login varchar(60) NOT NULL default '',
  user_pass varchar(255) NOT NULL default '',
  user_nicename varchar(50) NOT NULL default '',
  user_email varchar(100) NOT NULL default '',
  user_url varchar(100) NOT NULL default '',
  user_registered datetime NOT NULL default '0000-00-00 00:00:00',
  user_activation_key varchar(255) NOT NULL default '',
  user_status int(11) NOT NULL default '0',
  display_name varchar(250) NOT NULL default '',
  PRIMARY KEY  (ID),
  KEY user_login_key (user_login),
  KEY user_nicename (user_nicename),
  KEY user_email (user_email)
) DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci;"""

# The site's administrator, as WordPress leaves it after installation. Its id
# is also student 1's id. The password is a hash of nothing anyone knows.
SITE_ADMIN = ("INSERT INTO SBLbUAz9_users (ID, user_login, user_pass, user_nicename, user_email, "
              "user_url, user_registered, user_activation_key, user_status, display_name) VALUES "
              "(1, 'admin', '$P$BmL6bCqk0eYkS7TnQW2rBqX1yqB9pZ/', 'admin', "
              "'webmaster@example.org', 'https://academia.example.org', '2019-09-02 10:14:31', "
              "'', 0, 'admin');")


def sql(value):
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, datetime.date):
        return "'%s'" % value.isoformat()
    return "'%s'" % value.replace("\\", "\\\\").replace("'", "''")


def ascii_word(text):
    plain = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode()
    return "".join(c for c in plain.lower() if c.isalnum())


def phone(rng, mobile=True):
    first = rng.choice("67") if mobile else "9"
    return "%s%02d %03d %03d" % (first, rng.randrange(100), rng.randrange(1000), rng.randrange(1000))


def day_between(rng, first, last):
    return first + datetime.timedelta(days=rng.randrange((last - first).days + 1))


def fit(text, size=50):
    return text if len(text) <= size else text[:size].rstrip()


def student(rng, sid):
    female = rng.random() < 0.5
    nombre = rng.choice(FEMALE if female else MALE)
    apellidos = "%s %s" % (rng.choice(SURNAMES), rng.choice(SURNAMES))
    town, province, prefix = rng.choice(PLACES)
    parent = rng.choice(FEMALE + MALE)
    row = {
        "id": sid,
        "ide": rng.randrange(1, 4),
        "idc": rng.randrange(1, 30),
        "nombre": nombre,
        "apellidos": apellidos,
        "fecha_nacimiento": day_between(rng, datetime.date(2006, 1, 1), datetime.date(2018, 12, 31)),
        "ob_medicas": rng.choice(MEDICAL) if rng.random() < 0.15 else None,
        "ob_varias": rng.choice(OTHER_NOTES) if rng.random() < 0.2 else "",
        "direccion": fit("%s, %d, %d.º %s" % (rng.choice(STREETS), rng.randrange(1, 120),
                                              rng.randrange(1, 9), rng.choice("ABCD"))),
        "poblacion": town,
        "cod_post": "%s%03d" % (prefix, rng.randrange(1, 999)),
        "provincia": province,
        "centroescolar": rng.choice(SCHOOLS),
        "fecha_alta": day_between(rng, datetime.date(2015, 9, 1), datetime.date(2024, 6, 30)),
        "prueba_nivel": rng.choice(LEVELS),
        "telefono1": phone(rng),
        "ob_telefono1": rng.choice(PHONE_NOTES),
        "telefono2": phone(rng, mobile=rng.random() < 0.6) if rng.random() < 0.7 else "",
        "ob_telefono2": rng.choice(PHONE_NOTES) if rng.random() < 0.7 else "",
        "nombre_padre_madre": fit("%s %s" % (parent, apellidos.split(" ")[0])),
        "persona_autorizada": fit("%s %s" % (rng.choice(FEMALE + MALE), rng.choice(SURNAMES)))
                              if rng.random() < 0.4 else "",
        "descuento": rng.choice([0, 0, 0, 0, 5, 10, 10, 15, 25, 50]),
        "activo": 1,
        "etiqueta": rng.randrange(0, 6),
        "promociona": rng.choice(["Sí", "No", "Pendiente", ""]),
        "telefono_alumno": phone(rng) if rng.random() < 0.5 else "",
        "correo_alumno": None,
        "automatico": rng.randrange(0, 2),
    }
    set_name(row, nombre, apellidos, rng.choice(DOMAINS))
    return row


def set_name(row, nombre, apellidos, domain):
    row["nombre"] = nombre
    row["apellidos"] = apellidos
    row["nombre_completo"] = fit("%s %s" % (nombre, apellidos) if nombre else apellidos)
    surname = apellidos.split(" ")[-1] if apellidos else "alumno"
    first = nombre.split(" ")[0] if nombre else "alumno"
    row["correo_alumno"] = "%s.%s%d@%s" % (ascii_word(first), ascii_word(surname), row["id"], domain)


def students(count, inactive_ratio, seed):
    rng = random.Random(seed)
    rows = [student(rng, sid) for sid in range(1, count + 1)]

    # The awkward cases, at fixed places so that a small sample has them too;
    # place 0 (student 1) stays the ordinary student the administrator shadows.
    def no_first_name(row):
        set_name(row, None, row["apellidos"], "example.net")

    def no_email(row):
        row["correo_alumno"] = None

    cases = [
        (122, lambda row: set_name(row, "Ana María", "Pérez López", "example.com")),  # id 123
        (2, no_first_name),
        (4, no_email),
        (6, lambda row: set_name(row, "Seán", "O'Donnell García", "example.org")),
        (8, lambda row: set_name(row, "María del Carmen", "de la Fuente Sainz de Baranda",
                                 "example.com")),
    ]
    special = {0}
    for wanted, make in cases:
        index = min(wanted, count - 1)
        while index in special and index > 0:
            index -= 1
        if index > 0:
            special.add(index)
            make(rows[index])

    others = [i for i in range(count) if i not in special]
    for index in rng.sample(others, min(len(others), round(count * inactive_ratio))):
        rows[index]["activo"] = 0
    return rows


def school_sql(out, rows):
    out.write("DROP TABLE IF EXISTS alumnos;\n")
    out.write("CREATE TABLE alumnos (\n  %s,\n  PRIMARY KEY (id)\n) DEFAULT CHARACTER SET utf8mb4;\n"
              % ",\n  ".join("%s %s" % c for c in COLUMNS))
    names = ", ".join(c for c, _ in COLUMNS)
    for start in range(0, len(rows), 500):
        values = ",\n".join("(%s)" % ", ".join(sql(r[c]) for c, _ in COLUMNS)
                            for r in rows[start:start + 500])
        out.write("INSERT INTO alumnos (%s) VALUES\n%s;\n" % (names, values))


def site_sql(out):
    out.write("DROP TABLE IF EXISTS SBLbUAz9_users;\n%s\n%s\n" % (SITE_TABLE, SITE_ADMIN))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--students", type=int, default=300, metavar="N")
    parser.add_argument("--inactive-ratio", type=float, default=0.1, metavar="R")
    parser.add_argument("--seed", type=int, default=2024, metavar="S")
    parser.add_argument("--part", choices=["all", "school", "site"], default="all")
    args = parser.parse_args()
    if args.students < 0 or not 0 <= args.inactive_ratio <= 1:
        parser.error("N must be 0 or more and R between 0 and 1")

    out = sys.stdout
    out.write("SET NAMES utf8mb4;\n")
    if args.part in ("all", "school"):
        if args.part == "all":
            out.write("CREATE DATABASE IF NOT EXISTS tallavent CHARACTER SET utf8mb4;\nUSE tallavent;\n")
        school_sql(out, students(args.students, args.inactive_ratio, args.seed))
    if args.part in ("all", "site"):
        if args.part == "all":
            out.write("CREATE DATABASE IF NOT EXISTS wp_8vnal CHARACTER SET utf8mb4;\nUSE wp_8vnal;\n")
        site_sql(out)


if __name__ == "__main__":
    main()
