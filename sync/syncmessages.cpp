/*
 * Gathers the message texts of db/ and sync/ into one list, those of db/ first.
 */
#include "sync/syncmessages.h"

namespace korvaden {

std::vector<MessageText> syncMessages()
{
    std::vector<MessageText> out = dbMessages();
// Takes only the name of an entry and drops its pattern, so a text added to the header's list
// joins the vector with no edit here. The comma it leaves after the last entry is allowed in a
// braced list.
#define KORVADEN_MESSAGE_ENTRY(name, pattern) msg::name,
    out.insert(out.end(), {KORVADEN_SYNC_MESSAGES(KORVADEN_MESSAGE_ENTRY)});
#undef KORVADEN_MESSAGE_ENTRY
    return out;
}

}  // namespace korvaden
