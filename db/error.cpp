#include "error.h"

#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#pragma intrinsic(_ReturnAddress)
#endif

struct Error::Data {
    QString message;
    QByteArray utf8;
    const void *address;
};

Error::Error(const QString &message)
{
#if defined(_MSC_VER)
    const void *address = _ReturnAddress();
#else
    const void *address = __builtin_extract_return_addr(__builtin_return_address(0));
#endif
    d = std::make_shared<const Data>(Data{message, message.toUtf8(), address});
}

Error::~Error() = default;

const QString &Error::message() const noexcept { return d->message; }
const void *Error::raiseAddress() const noexcept { return d->address; }
const char *Error::what() const noexcept { return d->utf8.constData(); }

QString errorTypeName(const std::exception &e)
{
    const char *raw = typeid(e).name();
    QString name;
#if defined(__GNUC__)
    int status = 0;
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    name = QString::fromLatin1(status == 0 && demangled ? demangled : raw);
    std::free(demangled);
#else
    name = QString::fromLatin1(raw);
    if (name.startsWith(QLatin1String("class ")))
        name = name.mid(6);
#endif
    const qsizetype colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}
