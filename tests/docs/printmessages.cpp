// Prints the program's message catalogue for messagescheck.py: one text a
// line, "name<TAB>pattern", a line break inside a pattern written \n.
#include "app/appmessages.h"

#include <cstdio>
#include <string>

using namespace korvaden;

int main()
{
    for (const MessageText &m : allMessages()) {
        std::string line(m.name);
        line += '\t';
        for (const char c : m.pattern) {
            if (c == '\n')
                line += "\\n";
            else if (c == '\r')
                line += "\\r";
            else
                line += c;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
