/*
 * Builds three named queries, each bound to the connection passed in and given its SQL text here;
 * the caller owns the result. Values enter the two site statements as named parameters, while the
 * users table's name, found through siteTablesOf(), is joined into the text, since a parameter can
 * stand for a value but not for a table.
 */
#include "sync/query/statements.h"

#include "db/connection.h"
#include "sync/site/sitetables.h"

namespace korvaden {

std::unique_ptr<Query> makeQalumnos(Connection &dbplova)
{
    auto q = std::make_unique<Query>("qalumnos", dbplova);
    q->setSql({"select * from alumnos where activo=1 order by id"});

    using K = Field::Kind;
    struct Declared {
        const char *column;
        K kind;
        int size;
    };
    // Text sizes are twice the column's length in characters.
    static const Declared declared[] = {
        {"id", K::Integer, 0},
        {"ide", K::Integer, 0},
        {"idc", K::Integer, 0},
        {"nombre", K::Text, 100},
        {"apellidos", K::Text, 100},
        {"nombre_completo", K::Text, 100},
        {"fecha_nacimiento", K::Date, 0},
        {"ob_medicas", K::Text, 510},
        {"ob_varias", K::Text, 510},
        {"direccion", K::Text, 100},
        {"poblacion", K::Text, 100},
        {"cod_post", K::Text, 10},
        {"provincia", K::Text, 100},
        {"centroescolar", K::Text, 100},
        {"fecha_alta", K::Date, 0},
        {"prueba_nivel", K::Text, 100},
        {"telefono1", K::Text, 30},
        {"ob_telefono1", K::Text, 100},
        {"telefono2", K::Text, 30},
        {"ob_telefono2", K::Text, 100},
        {"nombre_padre_madre", K::Text, 100},
        {"persona_autorizada", K::Text, 100},
        {"descuento", K::Float, 0},
        {"activo", K::Integer, 0},
        {"etiqueta", K::Integer, 0},
        {"promociona", K::Text, 40},
        {"telefono_alumno", K::Text, 40},
        {"correo_alumno", K::Text, 100},
        {"automatico", K::Integer, 0},
    };
    // Fields are declared in the table's order. A text size of 100 thus belongs to a column of 50
    // characters, and one of 510 to a column of 255.
    for (const Declared &d : declared)
        q->declareField(d.column, d.kind, d.size);
    return q;
}

std::unique_ptr<Query> makeQesta(Connection &dbkorvaden)
{
    auto q = std::make_unique<Query>("qesta", dbkorvaden);
    const SiteTables site = siteTablesOf(dbkorvaden);
    // parseStatement() splits such a text into two segments, the part up to "id=" and an empty
    // one, with a single marker for PID between them.
    q->setSql({"select * from " + site.users() + " where id=:PID"});
    return q;
}

std::unique_ptr<Query> makeQinsertar(Connection &dbkorvaden)
{
    auto q = std::make_unique<Query>("qinsertar", dbkorvaden);
    // Two lines, the first ending in a blank: the line break between them
    // becomes that blank when the parameters are read.
    const SiteTables site = siteTablesOf(dbkorvaden);
    // Columns and parameters pair up by position alone, seven of each, so a column added, removed
    // or moved in the first line needs the same change in the second.
    q->setSql({"insert into " + site.users()
                   + " (id,user_login,user_nicename,user_email,user_registered,user_status,display_name) ",
               "values (:PID,:PLOGIN,:PNICENAME,:PEMAIL,:PREGISTERED,:PSTATUS,:PDISPLAYNAME)"});
    return q;
}

}  // namespace korvaden
