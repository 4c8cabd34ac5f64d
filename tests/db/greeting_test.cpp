// Judging the server's first packet before the client library answers it.
#include "db/greeting.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvaden;

namespace {

// A greeting packet of protocol `protocol` with the low `capabilities`
// and a few bytes after them; without them when `capabilities` is < 0.
std::string greetingPacket(long capabilities, unsigned char protocol = 10)
{
    std::string payload;
    payload += static_cast<char>(protocol);
    payload += std::string("10.11.6-MariaDB") + '\0';
    payload += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + '\0';
    if (capabilities >= 0) {
        payload += static_cast<char>(capabilities & 0xFF);
        payload += static_cast<char>((capabilities >> 8) & 0xFF);
        payload += "\x2d\x02";
    }
    return std::string{static_cast<char>(payload.size()), 0, 0, 0} + payload;
}

TEST(Greeting, OnlyAWholeGreetingThatOffersTlsPasses)
{
    struct Case {
        const char *name;
        std::string bytes;
        Greeting expected;
    };
    const std::string offers = greetingPacket(0xFFFF);
    const Case cases[] = {
        {"offers TLS", offers, Greeting::OffersTls},
        {"offers no TLS", greetingPacket(0xF7FF), Greeting::NoTls},
        {"only TLS set", greetingPacket(0x0800), Greeting::OffersTls},
        {"error packet", std::string("\x17\x00\x00\x00\xff\x10\x04Too many connections", 27), Greeting::Error},
        {"another protocol", greetingPacket(0xFFFF, 9), Greeting::NoTls},
        {"empty packet", std::string(4, '\0'), Greeting::NoTls},
        // A greeting that ends before its capabilities has none: the library
        // would go on unencrypted.
        {"ends before its capabilities", greetingPacket(-1), Greeting::NoTls},
        {"header only", offers.substr(0, 4), Greeting::Incomplete},
        {"cut inside the version", offers.substr(0, 10), Greeting::Incomplete},
        {"cut before the capabilities", offers.substr(0, offers.size() - 4), Greeting::Incomplete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeGreeting(c.bytes), c.expected);
    }
}

} // namespace
