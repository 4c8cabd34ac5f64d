/*
 * Splits a byte stream into protocol packets and builds the query packets a client sends.
 */
#include "packets.h"

std::string_view WirePacket::query() const
{
    if (sequence != 0 || payload.empty() || payload[0] != '\x03')
        return {};
    return payload.substr(1);
}

std::optional<WirePacket> wholePacket(std::string_view pending)
{
    if (pending.size() < 4)
        return std::nullopt;
    const auto *h = reinterpret_cast<const unsigned char *>(pending.data());
    // Low byte first: 05 01 00 gives 5 + 256 = 261.
    const auto length = static_cast<std::size_t>(h[0] | (h[1] << 8) | (h[2] << 16));
    if (pending.size() < 4 + length)
        return std::nullopt;
    // The payload is a view into `pending` and is valid only as long as those bytes.
    return WirePacket{4 + length, h[3], pending.substr(4, length)};
}

std::string queryPacket(std::string_view sql)
{
    // One more for the command byte: `SELECT 1` gives 9.
    const std::size_t length = sql.size() + 1;
    std::string out;
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>((length >> 16) & 0xff);
    out += '\0';
    out += '\x03';
    out += sql;
    return out;
}
