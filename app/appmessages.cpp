/*
 * Builds the full message list by appending app/'s table, in its order, to what syncMessages()
 * returns.
 */
#include "app/appmessages.h"

namespace korvaden {

std::vector<MessageText> allMessages()
{
    std::vector<MessageText> out = syncMessages();
// Leaves each entry's name and a comma; a braced list allows the comma after the last one.
#define KORVADEN_MESSAGE_ENTRY(name, pattern) msg::name,
    out.insert(out.end(), {KORVADEN_APP_MESSAGES(KORVADEN_MESSAGE_ENTRY)});
#undef KORVADEN_MESSAGE_ENTRY
    return out;
}

}  // namespace korvaden
