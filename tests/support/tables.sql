-- The tables the program works on, as the tests create them on the test
-- servers. Read by tests/support/schema.cpp (built in) and by the Windows
-- window tests (tests/win/wintests.py). One statement per block, each
-- ending with ";" alone at the end of its last line.

-- tallavent.alumnos: the 29 columns the students query binds, in types that bind.
CREATE TABLE tallavent.alumnos (
 id INT NOT NULL PRIMARY KEY, ide INT, idc INT,
 nombre VARCHAR(50), apellidos VARCHAR(50), nombre_completo VARCHAR(50),
 fecha_nacimiento DATE, ob_medicas VARCHAR(255), ob_varias VARCHAR(255),
 direccion VARCHAR(50), poblacion VARCHAR(50), cod_post VARCHAR(5), provincia VARCHAR(50),
 centroescolar VARCHAR(50), fecha_alta DATE, prueba_nivel VARCHAR(50),
 telefono1 VARCHAR(15), ob_telefono1 VARCHAR(50), telefono2 VARCHAR(15), ob_telefono2 VARCHAR(50),
 nombre_padre_madre VARCHAR(50), persona_autorizada VARCHAR(50), descuento DOUBLE,
 activo INT NOT NULL DEFAULT 1, etiqueta INT, promociona VARCHAR(20), telefono_alumno VARCHAR(20),
 correo_alumno VARCHAR(50), automatico INT
) CHARACTER SET utf8mb4;

-- wp_8vnal.SBLbUAz9_users: WordPress's users table.
CREATE TABLE wp_8vnal.SBLbUAz9_users (
 ID bigint(20) unsigned NOT NULL AUTO_INCREMENT,
 user_login varchar(60) NOT NULL DEFAULT '',
 user_pass varchar(255) NOT NULL DEFAULT '',
 user_nicename varchar(50) NOT NULL DEFAULT '',
 user_email varchar(100) NOT NULL DEFAULT '',
 user_url varchar(100) NOT NULL DEFAULT '',
 user_registered datetime NOT NULL DEFAULT '0000-00-00 00:00:00',
 user_activation_key varchar(255) NOT NULL DEFAULT '',
 user_status int(11) NOT NULL DEFAULT 0,
 display_name varchar(250) NOT NULL DEFAULT '',
 PRIMARY KEY (ID), KEY user_login_key (user_login), KEY user_nicename (user_nicename),
 KEY user_email (user_email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- wp_8vnal.SBLbUAz9_usermeta: WordPress's user meta table (a user's role and level).
CREATE TABLE wp_8vnal.SBLbUAz9_usermeta (
 umeta_id bigint(20) unsigned NOT NULL AUTO_INCREMENT,
 user_id bigint(20) unsigned NOT NULL DEFAULT 0,
 meta_key varchar(255) DEFAULT NULL,
 meta_value longtext,
 PRIMARY KEY (umeta_id), KEY user_id (user_id), KEY meta_key (meta_key(191))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- wp_8vnal.SBLbUAz9_options: WordPress's options table (the site's roles).
CREATE TABLE wp_8vnal.SBLbUAz9_options (
 option_id bigint(20) unsigned NOT NULL AUTO_INCREMENT,
 option_name varchar(191) NOT NULL DEFAULT '',
 option_value longtext NOT NULL,
 autoload varchar(20) NOT NULL DEFAULT 'yes',
 PRIMARY KEY (option_id), UNIQUE KEY option_name (option_name), KEY autoload (autoload)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
