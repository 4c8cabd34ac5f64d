/*
 * Packs each row into one unbroken stretch of a block. add() measures the kept values, takes that
 * much from room(), notes the start in m_rows and writes each length and its bytes; value() finds
 * a column by walking those lengths from the row's start.
 */
#include "sync/query/rowstore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvaden {

namespace {

// Large enough that a row seldom opens a new block, small enough that the
// last block's free end is little.
constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

char *RowStore::room(std::size_t bytes)
{
    // With no columns kept a row takes 0 bytes, which never exceeds m_left, so the empty test is
    // what opens the first block.
    if (bytes > m_left || m_blocks.empty()) {
        const std::size_t size = std::max(kBlock, bytes);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_next = m_blocks.back().get();
        m_left = size;
    }
    char *at = m_next;
    m_next += bytes;
    m_left -= bytes;
    return at;
}

void RowStore::add(const char *const *values, const unsigned long *lengths)
{
    std::size_t bytes = 0;
    for (const unsigned c : m_kept)
        bytes += sizeof(std::uint32_t) + (values[c] ? lengths[c] : 0);
    char *at = room(bytes);
    m_rows.push_back(at);
    for (const unsigned c : m_kept) {
        if (values[c] && lengths[c] >= kNull)
            throw std::length_error("a value of 4 GiB or more");
        const std::uint32_t length = values[c] ? std::uint32_t(lengths[c]) : kNull;
        // Copied bytewise because lengths land unaligned: after a 3-byte value the next one starts
        // at offset 7.
        std::memcpy(at, &length, sizeof length);
        at += sizeof length;
        if (values[c]) {
            std::memcpy(at, values[c], lengths[c]);
            at += lengths[c];
        }
    }
}

bool RowStore::value(std::size_t row, std::size_t k, const char *&data, unsigned long &length) const
{
    const char *at = m_rows[row];
    // Nothing ends this loop but reaching k, so k must be below the number of kept columns.
    for (std::size_t i = 0;; ++i) {
        std::uint32_t n;
        std::memcpy(&n, at, sizeof n);
        at += sizeof n;
        if (i == k) {
            if (n == kNull)
                return false;
            data = at;
            length = n;
            return true;
        }
        if (n != kNull)
            at += n;
    }
}

}  // namespace korvaden
