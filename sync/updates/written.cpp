/*
 * Turns a user's record of written columns into its meta row's text and back. Both directions go
 * through kUpdateFields and columnOf(), so the names written are the names accepted. Reading is
 * strict: one unexpected key or value type rejects the whole row.
 */
#include "sync/updates/written.h"

#include "sync/site/phpserial.h"

namespace korvaden {

std::string_view columnOf(UpdateField field)
{
    switch (field) {
    case UpdateField::Email:
        return "user_email";
    case UpdateField::DisplayName:
        return "display_name";
    case UpdateField::NiceName:
        return "user_nicename";
    }
    return {};
}

std::optional<std::string> &Written::of(UpdateField field)
{
    return field == UpdateField::Email ? email : field == UpdateField::DisplayName ? displayName : niceName;
}

const std::optional<std::string> &Written::of(UpdateField field) const
{
    // The cast only reuses the choice of member above; the result is const again, so nothing is
    // written through it.
    return const_cast<Written *>(this)->of(field);
}

namespace {

// serialize() of a PHP string: its length in bytes, then the bytes as they
// stand.
std::string serialized(std::string_view s)
{
    // Quotes need no escaping, as the length tells where the string ends: a"b gives s:3:"a"b";
    return "s:" + std::to_string(s.size()) + ":\"" + std::string(s) + "\";";
}

}  // namespace

std::string Written::text() const
{
    std::string entries;
    // The count precedes the entries in the format, so they are gathered first; no columns gives
    // a:0:{}.
    std::size_t n = 0;
    for (const UpdateField f : kUpdateFields)
        if (const std::optional<std::string> &value = of(f)) {
            entries += serialized(columnOf(f)) + serialized(*value);
            ++n;
        }
    return "a:" + std::to_string(n) + ":{" + entries + "}";
}

std::optional<Written> Written::read(std::string_view text)
{
    phpserial::Value v;
    try {
        v = phpserial::parse(text);
    } catch (const phpserial::SerializedDataError &) {
        return std::nullopt;
    }
    if (v.kind != phpserial::Value::Kind::Array)
        return std::nullopt;
    Written out;
    for (const phpserial::Entry &e : v.entries) {
        if (e.key.kind != phpserial::Value::Kind::String || e.value.kind != phpserial::Value::Kind::String)
            return std::nullopt;
        bool known = false;
        for (const UpdateField f : kUpdateFields)
            if (e.key.string == columnOf(f)) {
                out.of(f) = e.value.string;
                known = true;
            }
        if (!known)
            return std::nullopt;
    }
    // An empty array gets here too and gives an empty record, not nullopt.
    return out;
}

Written writtenOf(const SiteUser &user)
{
    return Written{user.email, user.displayName, user.niceName};
}

}  // namespace korvaden
