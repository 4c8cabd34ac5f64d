/*
 * Keeps an error's message and raise address in one immutable shared block, so copies of an Error
 * share them. Two free functions work on a caught std::exception, recovering the connection it
 * concerns and the bare name of its class.
 */
#include "db/error.h"

#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#pragma intrinsic(_ReturnAddress)
#endif

namespace korvaden {

struct Error::Data {
    std::string message;
    const void *address;
};

Error::Error(const std::string &message)
{
#if defined(_MSC_VER)
    const void *address = _ReturnAddress();
#else
    const void *address = __builtin_extract_return_addr(__builtin_return_address(0));
#endif
    d = std::make_shared<const Data>(Data{message, address});
}

Error::~Error() = default;

const std::string &Error::message() const noexcept { return d->message; }
const void *Error::raiseAddress() const noexcept { return d->address; }
const char *Error::what() const noexcept { return d->message.c_str(); }

std::string connectionOf(const std::exception &error)
{
    // The pointer form of dynamic_cast yields null for other errors instead of throwing.
    const auto *database = dynamic_cast<const DatabaseError *>(&error);
    return database ? database->connection() : std::string();
}

std::string errorTypeName(const std::exception &e)
{
    const char *raw = typeid(e).name();
    std::string name;
#if defined(__GNUC__)
    int status = 0;
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    // Copied into a std::string first, because the demangled buffer is malloc'd and freed next.
    name = status == 0 && demangled ? demangled : raw;
    std::free(demangled);
#else
    name = raw;
    if (name.rfind("class ", 0) == 0)
        name.erase(0, 6);
#endif
    // "korvaden::DatabaseError" becomes "DatabaseError"; a name without "::" stays whole.
    const std::size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace korvaden
