#include "sync/writer/units.h"

#include "db/connection.h"
#include "db/error.h"
#include "db/pipeline.h"
#include "sync/writer/sitewriter.h"

#include <cstdlib>
#include <deque>
#include <optional>

namespace korvaden {

bool writeUnits(Connection &site, const std::vector<WriteUnit> &units, std::vector<std::uint64_t> &changed,
                const UnitsWatch &watch)
{
    changed.clear();
    if (units.empty())
        return false;
    // What each unit's first statement changed, read back in the stream of
    // its answers: a query of the pass, answered in order with the writes
    // and taken from the writer once read.
    struct Reader : SiteWriter::Listener {
        SiteWriter *writer = nullptr;
        std::deque<std::size_t> owed;   // the unit of each query sent, in order
        std::vector<std::uint64_t> rows;
        void take()
        {
            while (std::optional<SiteWriter::Answer> answer = writer->takeAnswer()) {
                const std::size_t unit = owed.front();
                owed.pop_front();
                if (!answer->error && answer->result.fetch() && answer->result.value(0))
                    rows[unit] = std::strtoull(answer->result.value(0), nullptr, 10);
            }
        }
        void rolledBack() override {}
    } reader;
    reader.rows.assign(units.size(), 0);
    SiteWriter writer(site, true, reader);
    reader.writer = &writer;
    std::vector<SiteWriter::Unit> ids(units.size(), 0);
    std::size_t begun = 0;
    std::size_t committed = 0;   // the units known committed, told
    const auto tell = [&] {
        reader.take();
        const std::size_t before = committed;
        while (committed < begun && writer.committed(ids[committed]))
            ++committed;
        if (committed > before && watch.committed)
            watch.committed(committed);
    };
    const auto keep = [&] {
        reader.take();
        for (std::size_t i = 0; i < units.size() && writer.committed(ids[i]); ++i)
            changed.push_back(reader.rows[i]);
    };
    bool stopped = false;
    std::optional<SiteWriter::Refusal> refusal;
    try {
        for (std::size_t i = 0; i < units.size() && !refusal; ++i) {
            // Between units: the one sent last is whole, the next not begun.
            if (watch.stop && watch.stop->load()) {
                stopped = true;
                break;
            }
            ids[i] = writer.begin();
            begun = i + 1;
            bool first = true;
            for (const std::string &sql : units[i].statements) {
                writer.send(sql);
                if (first) {
                    writer.send("set @korvaden_changed = row_count()");
                    writer.sendQuery("select @korvaden_changed");
                    reader.owed.push_back(i);
                    first = false;
                }
            }
            refusal = writer.end();
            tell();
        }
        if (!refusal)
            refusal = writer.closeChunk();
        writer.readAll();
    } catch (...) {
        writer.finish(true);
        keep();
        throw;
    }
    writer.finish(refusal.has_value());
    keep();
    tell();
    if (refusal)
        throw *refusal->error;
    return stopped;
}

}  // namespace korvaden
