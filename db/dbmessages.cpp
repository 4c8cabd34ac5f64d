#include "db/dbmessages.h"

#include "db/error.h"
#include "db/text.h"

namespace korvaden {

std::string render(const MessageText &message, std::initializer_list<std::string_view> parts)
{
    return text::format(message.pattern, parts);
}

std::string errorMessage(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const Error *>(&error))
        return own->message();
    return text::fromUtf8Lossy(error.what());
}

std::string eventErrorText(const std::string &message)
{
    // A byte above '.' is either an ASCII character above it or part of a
    // character beyond ASCII, whose code is above it too.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

std::vector<MessageText> dbMessages()
{
#define KORVADEN_MESSAGE_ENTRY(name, pattern) msg::name,
    return {KORVADEN_DB_MESSAGES(KORVADEN_MESSAGE_ENTRY)};
#undef KORVADEN_MESSAGE_ENTRY
}

}  // namespace korvaden
