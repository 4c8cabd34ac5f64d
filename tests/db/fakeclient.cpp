// A stand-in for a client library that is not MariaDB Connector/C: it
// exports every function the program requires, under the classic names, and
// not mariadb_get_info. No server is ever reached: connecting always fails
// with the text and number below. The calls that matter to the tests are
// counted in exported variables, which a test reads through the loader.
//
// The signatures are those of the client library's C interface with the
// handle types left opaque; on the platforms this is built for, pointers and
// enumerations pass the same way whatever they point to.
namespace {
struct FakeHandle {
    int magic = 0x4b76;
};
} // namespace

extern "C" {

int korvaden_fake_inits = 0;
int korvaden_fake_options = 0;
int korvaden_fake_connects = 0;
int korvaden_fake_closes = 0;

void *mysql_init(void *)
{
    ++korvaden_fake_inits;
    return new FakeHandle;
}

const char *mysql_character_set_name(void *) { return "utf8mb4"; }
int mysql_set_character_set(void *, const char *) { return 1; }

int mysql_options(void *, int, const void *)
{
    ++korvaden_fake_options;
    return 0;
}

void *mysql_real_connect(void *, const char *, const char *, const char *, const char *, unsigned,
                         const char *, unsigned long)
{
    ++korvaden_fake_connects;
    return nullptr;
}

int mysql_real_query(void *, const char *, unsigned long) { return 1; }
// MySQL's libraries export these two as well; the program must not send
// statements ahead with them.
int mysql_send_query(void *, const char *, unsigned long) { return 1; }
char mysql_read_query_result(void *) { return 1; }
void *mysql_store_result(void *) { return nullptr; }
void mysql_free_result(void *) {}
unsigned long long mysql_num_rows(void *) { return 0; }
unsigned mysql_num_fields(void *) { return 0; }
void *mysql_fetch_fields(void *) { return nullptr; }
void *mysql_fetch_row(void *) { return nullptr; }
unsigned long *mysql_fetch_lengths(void *) { return nullptr; }
void mysql_data_seek(void *, unsigned long long) {}
unsigned mysql_field_count(void *) { return 0; }
unsigned long long mysql_affected_rows(void *) { return 0; }
unsigned long mysql_real_escape_string(void *, char *, const char *, unsigned long)
{
    return static_cast<unsigned long>(-1);
}
const char *mysql_error(void *) { return "Fake client library: no server behind it "; }
unsigned mysql_errno(void *) { return 2002; }
const char *mysql_get_ssl_cipher(void *) { return nullptr; }
unsigned long mysql_thread_id(void *) { return 0; }

void mysql_close(void *handle)
{
    ++korvaden_fake_closes;
    delete static_cast<FakeHandle *>(handle);
}

} // extern "C"
