#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvaden {

class Connection;

// One user's statements, written all or nothing. After the first of them,
// the session variable @korvaden_changed holds the rows it changed, for
// the later ones' conditions ("... and @korvaden_changed > 0"), so that a
// user changed on the site since it was looked at is left whole.
struct WriteUnit {
    std::vector<std::string> statements;
};

// What may end a write of units early, and who is told how far it is.
struct UnitsWatch {
    // Looked at before each unit is begun: once set, no unit is begun, and
    // the units sent are committed.
    const std::atomic<bool> *stop = nullptr;
    // Called with the number of units committed so far, as COMMITs are
    // answered.
    std::function<void(std::size_t committed)> committed;
};

// Writes the units through the chunked writer (SiteWriter): transactions
// of up to 32 users (or 16 KB), a savepoint per user, one round trip per
// chunk (its COMMIT goes out in front of the next chunk). `changed` gets,
// for each unit committed, in order, the rows its first statement changed.
// Returns true when `watch.stop` ended the write before every unit was
// begun. A refused statement undoes its unit and every later one of the
// chunk, the units before it are committed, and the server's error is
// raised; so is a lost connection's, `changed` then holding the units whose
// COMMIT was answered.
bool writeUnits(Connection &site, const std::vector<WriteUnit> &units, std::vector<std::uint64_t> &changed,
                const UnitsWatch &watch = {});

}  // namespace korvaden
