#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The framing of the client/server protocol, for the tests' links and
// stand-in servers: each packet is 3 bytes of length (little-endian), a
// sequence number, then the payload.
struct WirePacket {
    std::size_t size;          // header and payload
    unsigned sequence;
    std::string_view payload;

    // The statement, when the packet starts a command (sequence 0) with
    // COM_QUERY; empty otherwise.
    std::string_view query() const;
};

// The whole packet at the front of `pending`, or nullopt while it has not
// all come.
std::optional<WirePacket> wholePacket(std::string_view pending);

// A COM_QUERY packet that starts a command: `sql` as the client sends it.
std::string queryPacket(std::string_view sql);
