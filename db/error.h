#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#if defined(_MSC_VER)
#define KORVADEN_FORCE_INLINE __forceinline
#define KORVADEN_NOINLINE __declspec(noinline)
#else
#define KORVADEN_FORCE_INLINE [[gnu::always_inline]] inline
#define KORVADEN_NOINLINE [[gnu::noinline]]
#endif

namespace korvaden {

// Base of every error the program raises. Errors are raised, never returned
// as codes; the window reports them in one of its two message boxes.
//
// Besides its message, an error remembers the code address it was raised
// from, so that the start-up box can name the module and the offset in it.
// The address is the return address of the base constructor, which is never
// inlined; every derived constructor is forced inline so that this return
// address lands in the function that made the error, not in a constructor.
// Copies are cheap: the data sits behind a shared pointer.
class Error : public std::exception {
public:
    KORVADEN_NOINLINE explicit Error(const std::string &message);
    ~Error() override;

    const std::string &message() const noexcept;
    // Code address inside the function that made the error.
    const void *raiseAddress() const noexcept;
    // The message again, for std::exception users.
    const char *what() const noexcept override;

private:
    struct Data;
    std::shared_ptr<const Data> d;
};

// The one error kind of the database layer: a message and the client
// library's error number (0 when the error did not come from the library).
//
// A connection's error also names the connection it concerns (its section,
// host and port, see Connection), for what the program tells in text; the
// message, which the boxes show, stays the client library's.
class DatabaseError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit DatabaseError(const std::string &message, int code = 0)
        : Error(message), m_code(code) {}
    int code() const noexcept { return m_code; }
    // "the site's connection [dbkorvaden] to HOST:PORT", or "".
    const std::string &connection() const noexcept { return m_connection; }
    // The same error (raised where it was) naming `connection`.
    DatabaseError naming(const std::string &connection) const
    {
        DatabaseError named(*this);
        named.m_connection = connection;
        return named;
    }

private:
    int m_code;
    std::string m_connection;
};

// The connection a database error concerns, "" for any other error or one
// that names none.
std::string connectionOf(const std::exception &error);

// A settings file that is missing, unreadable or wrong; the section and the
// key it names, when it names one (a window focuses that field).
class SettingsError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SettingsError(const std::string &message, std::string section = {},
                                                 std::string key = {})
        : Error(message), m_section(std::move(section)), m_key(std::move(key)) {}
    const std::string &section() const noexcept { return m_section; }
    const std::string &key() const noexcept { return m_key; }

private:
    std::string m_section;
    std::string m_key;
};

// The client library could not be found, loaded or resolved.
class LibraryError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit LibraryError(const std::string &message) : Error(message) {}
};

// Unqualified, demangled C++ class name of an error, e.g. "DatabaseError".
std::string errorTypeName(const std::exception &e);

}  // namespace korvaden
