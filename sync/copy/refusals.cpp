/*
 * Tells which server errors are a student's own, takes the column and the bare message out of an
 * error's text, and joins the students left out or passed over into one account. The text helpers
 * go by the server's wording, and give back empty or unchanged text where it does not match.
 */
#include "sync/copy/refusals.h"

#include "sync/syncmessages.h"

#include <mysqld_error.h>

namespace korvaden {

std::string skippedMessage(const std::vector<std::string> &ids)
{
    constexpr std::size_t kShown = 20;
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i)
        list += (i ? ", " : "") + ids[i];
    // With 23 ids, 20 are listed and the other 3 are given as a number.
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

std::string columnOf(const std::string &message)
{
    // The last match counts: the refused value, quoted earlier in the message, may hold the same
    // words.
    const std::size_t at = message.rfind("for column ");
    if (at == std::string::npos)
        return {};
    std::string rest = message.substr(at + 11);
    rest = rest.substr(0, rest.find(" at row"));
    if (const std::size_t dot = rest.rfind('.'); dot != std::string::npos)
        rest = rest.substr(dot + 1);
    // A lone quote mark is both front and back; the size check leaves it as it is.
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '`') && rest.back() == rest.front())
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

std::string serverText(const std::string &message)
{
    const std::string prefix = "SQL Error: ";
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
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
