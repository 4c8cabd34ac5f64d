#include "db/dbmessages.h"

#include "db/text.h"

namespace korvaden {

std::string render(const MessageText &message, std::initializer_list<std::string_view> parts)
{
    return text::format(message.pattern, parts);
}

std::vector<MessageText> dbMessages()
{
#define KORVADEN_MESSAGE_ENTRY(name, pattern) msg::name,
    return {KORVADEN_DB_MESSAGES(KORVADEN_MESSAGE_ENTRY)};
#undef KORVADEN_MESSAGE_ENTRY
}

}  // namespace korvaden
