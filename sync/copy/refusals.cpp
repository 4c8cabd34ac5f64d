#include "sync/copy/refusals.h"

#include "sync/site/phpserial.h"
#include "sync/syncmessages.h"

#include <mysqld_error.h>

namespace korvaden {

std::string skippedMessage(const std::vector<std::string> &ids)
{
    constexpr std::size_t kShown = 20;
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i)
        list += (i ? ", " : "") + ids[i];
    if (ids.size() > kShown)
        list = render(msg::kListMore, {list, std::to_string(ids.size() - kShown)});
    if (ids.size() == 1)
        return render(msg::kSkippedStudent, {list});
    return render(msg::kSkippedStudents, {std::to_string(ids.size()), list});
}

bool isStudentsOwnData(const DatabaseError &error)
{
    return error.code() == ER_DATA_TOO_LONG || error.code() == ER_TRUNCATED_WRONG_VALUE_FOR_FIELD;
}

bool isCollationMix(const DatabaseError &error)
{
    // ER_CANT_AGGREGATE_2COLLATIONS, _3COLLATIONS, _NCOLLATIONS
    return error.code() == 1267 || error.code() == 1270 || error.code() == 1271;
}

std::string columnOf(const std::string &message)
{
    const std::size_t at = message.rfind("for column ");
    if (at == std::string::npos)
        return {};
    std::string rest = message.substr(at + 11);
    rest = rest.substr(0, rest.find(" at row"));
    if (const std::size_t dot = rest.rfind('.'); dot != std::string::npos)
        rest = rest.substr(dot + 1);
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '`') && rest.back() == rest.front())
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

std::string serverText(const std::string &message)
{
    const std::string prefix = "SQL Error: ";
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

std::string staleMetaReason(const std::string &rows, int id, const char *capabilities, std::size_t length)
{
    // The roles the capabilities value grants ("administrator"); the value
    // itself when it is not one WordPress writes.
    std::string roles;
    if (capabilities) {
        const std::string_view text(capabilities, length);
        try {
            const phpserial::Value caps = phpserial::parse(text);
            if (caps.kind == phpserial::Value::Kind::Array)
                for (const phpserial::Entry &e : caps.entries)
                    if (e.value.kind == phpserial::Value::Kind::Boolean && e.value.boolean)
                        roles += (roles.empty() ? "" : ", ") + e.key.keyText();
        } catch (const phpserial::SerializedDataError &) {
            roles = std::string(text);
        }
    }
    return render(msg::kStaleUserMeta,
                  {rows, std::to_string(id), roles.empty() ? render(msg::kNoCapabilities) : roles});
}

std::string loginTakenReason(const std::string &login, const std::string &otherId, const std::string &otherLogin)
{
    return render(msg::kLoginTaken, {login, otherId, otherLogin});
}

std::string passedOverMessage(const std::vector<PassedOver> &students)
{
    std::string list;
    for (const PassedOver &s : students)
        list += (list.empty() ? "" : "; ") + std::to_string(s.id)
                + (s.column.empty() ? "" : " (" + s.column + ")") + ": " + s.message;
    if (students.size() == 1)
        return render(msg::kPassedOverStudent, {list});
    return render(msg::kPassedOverStudents, {std::to_string(students.size()), list});
}

}  // namespace korvaden
