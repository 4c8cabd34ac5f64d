#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvaden {

// The rows a query read, as compact as they go: of each row only the
// values of the columns kept, their bytes one after another in blocks of
// memory that never move, each value after its length (a NULL has a length
// of its own). A school's students result holds 29 columns with the
// client library's bookkeeping around each; the copy reads five of them,
// which here take their bytes and a few more.
class RowStore {
public:
    // `kept`: the result's columns whose values are kept, in the order
    // column() numbers them.
    explicit RowStore(std::vector<unsigned> kept = {}) : m_kept(std::move(kept)) {}

    // Appends a row of the result: `values` and `lengths` by the result's
    // column numbers.
    void add(const char *const *values, const unsigned long *lengths);

    std::size_t rows() const { return m_rows.size(); }
    // The value of kept column `k` in row `row`; false for NULL.
    bool value(std::size_t row, std::size_t k, const char *&data, unsigned long &length) const;

private:
    static constexpr std::uint32_t kNull = 0xFFFFFFFFu;
    char *room(std::size_t bytes);

    std::vector<unsigned> m_kept;
    std::vector<const char *> m_rows;   // where each row starts
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char *m_next = nullptr;             // the free end of the last block
    std::size_t m_left = 0;             // and its size
};

}  // namespace korvaden
