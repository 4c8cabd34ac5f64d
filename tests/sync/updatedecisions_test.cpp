// The updates' decisions without a server: the marked users as the pass
// reads them (with the record of what the copy wrote), the students the
// copy walked and what the site answered, in; which column of which user
// changes, which is left alone and why, what --adopt records, the limit
// and the writes a run makes, out, told in the log's own lines.
#include "sync/run/report.h"
#include "sync/updates/decisions.h"
#include "sync/updates/statements.h"
#include "sync/updates/written.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// What the copy writes for the student of an id.
std::string loginOf(int id) { return std::to_string(id) + "S" + std::to_string(id); }
std::string emailOf(int id) { return "s" + std::to_string(id) + "@example.org"; }
std::string nameOf(int id) { return "Gil S" + std::to_string(id); }
// The same words as the display name in the other order, so that a mix-up of the two columns shows
// in the results.
std::string niceOf(int id) { return "S" + std::to_string(id) + " Gil"; }

SiteUser studentOf(int id)
{
    // The values go by position: login, nice name, e-mail, display name. All four are strings, so
    // a swapped pair would compile and quietly test the wrong columns.
    return SiteUser{id, loginOf(id), niceOf(id), emailOf(id), nameOf(id), {}};
}

// A user the copy made for student `id`, with its record, as it made it.
MarkedUser marked(int id)
{
    MarkedUser m;
    m.id = id;
    m.login = loginOf(id);
    m.email = emailOf(id);
    m.displayName = nameOf(id);
    m.niceName = niceOf(id);
    m.role = "subscriber";
    // The record is made from the same student as the columns above, so school, site and record
    // agree. A row then needs to alter only the side it is about; marked(1) against studentOf(1)
    // gives no change at all.
    m.written = writtenOf(studentOf(id)).text();
    return m;
}
// Its record as given: none, or another text.
MarkedUser withRecord(MarkedUser m, std::optional<std::string> written)
{
    m.written = std::move(written);
    return m;
}
// Its record without one column, as --adopt leaves one that differed.
MarkedUser withoutRecordOf(MarkedUser m, UpdateField field)
{
    // Needs a user whose record is present and readable, because both optionals are dereferenced
    // unchecked. It cannot be applied after withRecord() has taken the record away.
    Written w = *Written::read(*m.written);
    // An unset column is left out of the text altogether, which is not the same as a column
    // recorded as an empty string. The other columns keep their recorded values.
    w.of(field).reset();
    m.written = w.text();
    return m;
}
// Changed on the site: the column and its record both (the copy wrote
// it so), or the column alone (somebody edited it since).
MarkedUser wrote(MarkedUser m, UpdateField field, const std::string &value)
{
    Written w = *Written::read(*m.written);
    w.of(field) = value;
    m.written = w.text();
    return m;
}
// The record keeps the old value, so site and record now differ, which is how an edit made on the
// site is recognised. A field that is neither the e-mail nor the display name goes to the nice
// name.
MarkedUser edited(MarkedUser m, UpdateField field, const std::string &value)
{
    (field == UpdateField::Email ? m.email : field == UpdateField::DisplayName ? m.displayName : m.niceName) = value;
    return m;
}
MarkedUser copied(MarkedUser m, UpdateField field, const std::string &value)
{
    // Site and record end up with the same value, as after an earlier update. The two steps touch
    // different members, so their order does not matter.
    return edited(wrote(std::move(m), field, value), field, value);
}

constexpr auto kEmail = UpdateField::Email;
constexpr auto kName = UpdateField::DisplayName;
constexpr auto kNice = UpdateField::NiceName;

// What a row may vary; the loop at the end of the test copies each member into the UpdateOptions
// it passes on. The defaults match a run that applies updates to e-mail and display name with room
// for 25 users.
struct Rules {
    UpdateSettings::Action action = UpdateSettings::Action::Apply;
    Limit limit = 25;
    // When set it takes the place of the limit for the run, in both directions: 2 over a limit of
    // 0 lets two users through, 1 under a limit of 25 holds two back.
    std::optional<std::size_t> allowUpdates;
    bool adopt = false;
    // The nice name is off unless a row asks for it, so in the other rows its record is carried
    // along but the column is not compared for a change.
    bool email = true, displayName = true, niceName = false;
};
// The limit counts users, not columns: with a limit of 2, three changed columns of two users still
// go.
Rules applying(Limit limit = 25, std::optional<std::size_t> allowed = std::nullopt)
{
    Rules r;
    r.limit = limit;
    r.allowUpdates = allowed;
    return r;
}
// Reporting keeps column updates from being written, but adopting still yields writes: the --adopt
// row that uses this expects three records and no column set.
Rules reporting(bool adopt = false)
{
    Rules r;
    r.action = UpdateSettings::Action::Report;
    r.adopt = adopt;
    return r;
}

// The order matters to the comparison: first the entries as decided, then the summary, then the
// message about the limit if there is one.
std::vector<std::string> linesOf(const UpdateOutcome &o)
{
    std::vector<std::string> out;
    for (const UpdateEntry &e : o.entries)
        out.push_back(RunReport::updateLine(o, e, true));
    out.push_back(RunReport::updateSummary(o));
    // Empty unless the limit held the updates back, so the rows that stay within it expect the
    // summary as their last line.
    if (!o.heldMessage.empty())
        out.push_back(o.heldMessage);
    return out;
}

// A write as "ID col=new ... if col=site ...; record R" (R: the columns
// recorded, "+" where a row is inserted).
std::vector<std::string> changesOf(const UpdateDecisions &d)
{
    std::vector<std::string> out;
    for (const UpdateChange &c : d.changes) {
        std::string text = std::to_string(c.id);
        // The columns the write sets. The list is empty when only a record is written, and the
        // text then starts as "1 if display_name=Gil S1".
        for (const auto &[f, v] : c.set)
            text += " " + std::string(columnOf(f)) + "=" + v;
        text += " if";
        // The values the site must still have for the write to apply, namely those the decision
        // was based on.
        for (const auto &[f, v] : c.site)
            text += " " + std::string(columnOf(f)) + "=" + v;
        // The record after the write is dereferenced without a check, so each change must carry
        // one that can be read back.
        const Written after = *Written::read(c.writtenAfter);
        // No record before means a row has to be inserted, shown by "+". In the --adopt row users
        // 1 and 2 had none and get "record+", while user 3 had a stale one and gets "record".
        text += std::string("; record") + (c.writtenBefore ? "" : "+");
        for (const UpdateField f : kUpdateFields)
            if (after.of(f))
                text += " " + *after.of(f);
        out.push_back(text);
    }
    return out;
}

// Flattens the decisions to strings so that one EXPECT_EQ compares a preview with a run and prints
// the difference. Besides the writes it holds the kind, id, values, detail and done flag of each
// entry.
std::vector<std::string> shapeOf(const UpdateDecisions &d)
{
    std::vector<std::string> out = changesOf(d);
    for (const UpdateEntry &e : d.outcome.entries)
        out.push_back(std::to_string(int(e.kind)) + "|" + std::to_string(e.id) + "|" + e.before + "|" + e.after
                      + "|" + e.detail + "|" + (e.done ? "done" : ""));
    // The held state and its message come last, so a preview and a run that disagree about the
    // limit differ here too.
    out.push_back(std::to_string(int(d.outcome.held)) + "|" + d.outcome.heldMessage);
    return out;
}

// A row gives the school's side, the site's side and the rules, then the expected log lines and
// writes. Both expectations are checked on the preview; the run is compared with the preview
// instead of with the row.
struct Case {
    const char *name;
    std::vector<SiteUser> active;          // the students the copy walked
    std::vector<MarkedUser> marked;
    Rules rules;
    std::vector<std::string> lines;        // what a preview logs
    std::vector<std::string> changes;      // what a run writes
    // From the id of a student to the id of another site user who has the wanted e-mail: {3, 77}
    // makes the e-mail of student 3 refused because user 77 has it. The default lets the other
    // rows leave it out.
    std::map<int, int> emailTaken = {};    // the site's answer
};

// Changes the school's side, where edited() changes the site's. Calls can be nested to alter
// several columns of one student.
SiteUser with(SiteUser s, UpdateField field, const std::string &value)
{
    (field == kEmail ? s.email : field == kName ? s.displayName : s.niceName) = value;
    return s;
}

// The summary's counts when there is nothing to tell. The rows add the ending, such as "; 0 users
// to update", which depends on the rules.
const std::string kNone = "updates: 0 changed (0 columns), 0 changed on the site since, 0 without a record, "
                          "0 refused, 0 left alone";

}  // namespace

// Three values settle a column: the school's, the site's and the recorded one. If site and record
// agree and the school differs, the column is updated. If the site differs from both the school
// and the record, it is left alone, and without a record it is not updated. Refusals by content
// and the limit on users come on top.
TEST(UpdateDecisions, EachColumnIsDecidedByItsRecordAndThePreviewDecidesAsTheRun)
{
    // One character more than the 250 that the limits below give display_name, so the name is
    // refused by its length alone.
    const std::string longName(251, 'x');
    const Case cases[] = {
        {"nothing changed: nothing told, nothing written",
         {studentOf(1), studentOf(2)},
         {marked(1), marked(2)},
         applying(),
         {kNone + "; 0 users to update"},
         {}},
        {"an e-mail, a display name, both: each column updated with its record, the rest of the record kept",
         {with(studentOf(1), kEmail, "ana@example.org"), with(studentOf(2), kName, "Gil Ruiz S2"),
          with(with(studentOf(3), kEmail, "eva@example.org"), kName, "Ruiz S3")},
         {marked(1), marked(2), marked(3)},
         applying(),
         {"would update 1 1S1: user_email \"s1@example.org\" \u2192 \"ana@example.org\"",
          "would update 2 2S2: display_name \"Gil S2\" \u2192 \"Gil Ruiz S2\"",
          "would update 3 3S3: user_email \"s3@example.org\" \u2192 \"eva@example.org\"",
          "would update 3 3S3: display_name \"Gil S3\" \u2192 \"Ruiz S3\"",
          "updates: 3 changed (4 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 3 users to update"},
         {"1 user_email=ana@example.org if user_email=s1@example.org; record ana@example.org Gil S1 S1 Gil",
          "2 display_name=Gil Ruiz S2 if display_name=Gil S2; record s2@example.org Gil Ruiz S2 S2 Gil",
          "3 user_email=eva@example.org display_name=Ruiz S3 if user_email=s3@example.org display_name=Gil S3; "
          "record eva@example.org Ruiz S3 S3 Gil"}},
        {"a column an earlier update wrote is updated again",
         {with(studentOf(1), kEmail, "third@example.org")},
         {copied(marked(1), kEmail, "second@example.org")},
         applying(),
         {"would update 1 1S1: user_email \"second@example.org\" \u2192 \"third@example.org\"",
          "updates: 1 changed (1 column), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 1 user to update"},
         {"1 user_email=third@example.org if user_email=second@example.org; record third@example.org Gil S1 S1 Gil"}},
        {"changed on the site since the copy wrote it: left alone, even where the school changed it too",
         {studentOf(1), with(studentOf(2), kEmail, "new2@example.org")},
         {edited(marked(1), kName, "Gil, S1"), edited(marked(2), kEmail, "mine@example.org")},
         applying(),
         {"left alone 1 1S1: display_name changed on the site since the copy wrote it",
          "left alone 2 2S2: user_email changed on the site since the copy wrote it",
          "updates: 0 changed (0 columns), 2 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 0 users to update"},
         {}},
        {"no record at all, or none of the column: not changed",
         {with(studentOf(1), kEmail, "new1@example.org"), with(studentOf(2), kName, "Gil S-2")},
         {withRecord(marked(1), std::nullopt), withoutRecordOf(marked(2), kName)},
         applying(),
         {"not updated 1 1S1: user_email is not as in the school database, and there is no record of what the "
          "copy wrote there; --adopt records a column while it is as in the school database",
          "not updated 2 2S2: display_name is not as in the school database, and there is no record of what the "
          "copy wrote there; --adopt records a column while it is as in the school database",
          "updates: 0 changed (0 columns), 0 changed on the site since, 2 without a record, 0 refused, 0 left "
          "alone; 0 users to update"},
         {}},
        {"e-mails that are refused: empty, not an address, another site user's, another student's, read cut",
         {with(studentOf(1), kEmail, ""), with(studentOf(2), kEmail, "ana@@example.org"),
          with(studentOf(3), kEmail, "taken@example.org"), with(studentOf(4), kEmail, "Twin@Example.org"),
          with(studentOf(5), kEmail, "twin@example.org"), [] {
              // The address is well formed as it stands, so it is the cut noted on the next line,
              // and nothing else, that makes the decision refuse it.
              SiteUser s = with(studentOf(6), kEmail, "cut@example.org");
              // The school's value has 120 characters and 100 were read. The refusal names the
              // school's column, correo_alumno, so that it can be corrected there.
              s.cuts.push_back(CutValue{"correo_alumno", 120, 100});
              return s;
          }()},
         {marked(1), marked(2), marked(3), marked(4), marked(6)},
         applying(),
         {"not updated 1 1S1: user_email: the school database has no e-mail for the student",
          "not updated 2 2S2: user_email: the school database's e-mail is not an address WordPress takes",
          "not updated 3 3S3: user_email: another site user (77) has the school database's e-mail",
          "not updated 4 4S4: user_email: another active student (5) has the same e-mail in the school database",
          "not updated 6 6S6: user_email: the e-mail (correo_alumno) is 120 characters long, more than the 100 "
          "the program reads; cut, it would make another address: correct it in the school database",
          "updates: 0 changed (0 columns), 0 changed on the site since, 0 without a record, 5 refused, 0 left "
          "alone; 0 users to update"},
         {},
         {{3, 77}}},
        {"names with markup, a name too long for its column: refused; the user's other columns go",
         {with(with(studentOf(1), kName, "Gil <b>S1</b>"), kEmail, "new1@example.org"),
          with(studentOf(2), kName, longName)},
         {marked(1), marked(2)},
         applying(),
         {"would update 1 1S1: user_email \"s1@example.org\" \u2192 \"new1@example.org\"",
          "not updated 1 1S1: display_name: the surnames (apellidos) holds \"<\" or \">\", which the site would "
          "take as markup in display_name; correct it in the school database",
          "not updated 2 2S2: display_name: display_name is 251 characters long, its site column takes at most "
          "250 (SQL Error: Data too long for column 'display_name' at row 1)",
          "updates: 1 changed (1 column), 0 changed on the site since, 0 without a record, 2 refused, 0 left "
          "alone; 1 user to update"},
         {"1 user_email=new1@example.org if user_email=s1@example.org; record new1@example.org Gil S1 S1 Gil"}},
        {"another person at the id, a record this program did not write: the whole user left alone",
         {with(with(studentOf(1), kEmail, "new1@example.org"), kName, "Ruiz Pablo"),
          with(studentOf(2), kEmail, "new2@example.org")},
         {edited(marked(1), kEmail, "s1@example.org"), withRecord(marked(2), "a:1:{s:4:\"role\";s:1:\"x\";}")},
         applying(),
         {"would update 1 1S1: user_email \"s1@example.org\" \u2192 \"new1@example.org\"",
          "would update 1 1S1: display_name \"Gil S1\" \u2192 \"Ruiz Pablo\"",
          "left alone 2 2S2: its record of what the copy wrote cannot be read",
          "updates: 1 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 1 left "
          "alone; 1 user to update"},
         {"1 user_email=new1@example.org display_name=Ruiz Pablo if user_email=s1@example.org display_name=Gil "
          "S1; record new1@example.org Ruiz Pablo S1 Gil"}},
        {"the school gave the id to another student: the login no longer matches, which the leavers tell",
         {SiteUser{1, "1Pablo", "Pablo Ruiz", "pablo@example.org", "Ruiz Pablo", {}}},
         {marked(1)},
         applying(),
         {kNone + "; 0 users to update"},
         {}},
        {"leavers and users whose rows come twice are the leavers' pass's",
         {with(studentOf(2), kEmail, "n2@example.org")},
         {marked(1), [] {
              MarkedUser m = marked(2);
              // The school's e-mail for student 2 differs and the record matches the site, which
              // would be an update. The flag alone keeps the user out, and the row expects no
              // entry and no count. User 1 is passed over because no active student has that id.
              m.twice = true;
              return m;
          }()},
         applying(),
         {kNone + "; 0 users to update"},
         {}},
        {"reported only: told, nothing written",
         {with(studentOf(1), kEmail, "new1@example.org")},
         {marked(1)},
         reporting(),
         {"changed 1 1S1: user_email \"s1@example.org\" \u2192 \"new1@example.org\"",
          "updates: 1 changed (1 column), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; reported only"},
         {}},
        {"only the columns named: user_nicename when named, never the others then",
         {with(with(studentOf(1), kNice, "S1 Gil Ruiz"), kEmail, "new1@example.org")},
         {marked(1)},
         [] {
             Rules r = applying();
             // The student's e-mail differs too, but with this off it is neither written, told nor
             // counted: the summary has one changed column, not two.
             r.email = false;
             r.niceName = true;
             return r;
         }(),
         {"would update 1 1S1: user_nicename \"S1 Gil\" \u2192 \"S1 Gil Ruiz\"",
          "updates: 1 changed (1 column), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 1 user to update"},
         {"1 user_nicename=S1 Gil Ruiz if user_nicename=S1 Gil; record s1@example.org Gil S1 S1 Gil Ruiz"}},
        {"the limit exactly reached, counted in users",
         {with(with(studentOf(1), kEmail, "n1@example.org"), kName, "N1"), with(studentOf(2), kEmail, "n2@example.org")},
         {marked(1), marked(2)},
         applying(2),
         {"would update 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "would update 1 1S1: display_name \"Gil S1\" \u2192 \"N1\"",
          "would update 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (3 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 2 users to update"},
         {"1 user_email=n1@example.org display_name=N1 if user_email=s1@example.org display_name=Gil S1; record "
          "n1@example.org N1 S1 Gil",
          "2 user_email=n2@example.org if user_email=s2@example.org; record n2@example.org Gil S2 S2 Gil"}},
        {"over the limit by one: none is updated",
         {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org")},
         {marked(1), marked(2)},
         applying(1),
         {"changed 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "changed 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 0 users to update",
          "2 users to update, more than the limit of 1 (Limit = 1): none is updated. Read the list (--preview), "
          "then run --copy --allow-updates 2 to update them."},
         {}},
        {"a share of the marked users of active students: 50% of 3 allows 1",
         {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org"), studentOf(3)},
         {marked(1), marked(2), marked(3), marked(4)},
         [] {
             Rules r = applying();
             // Half of 3 is 1.5, rounded down to 1, so two updates are too many. User 4 has no
             // active student and is left out of the base; counted in, the share would be 2 and
             // both updates would go.
             r.limit = Limit::share(50);
             return r;
         }(),
         {"changed 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "changed 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 0 users to update",
          "2 users to update, more than the limit of 1 (Limit = 50% of the 3 marked users of active students): "
          "none is updated. Read the list (--preview), then run --copy --allow-updates 2 to update them."},
         {}},
        {"--allow-updates lets one run go further, and a limit of 0 holds one",
         {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org")},
         {marked(1), marked(2)},
         applying(0, 2),
         {"would update 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "would update 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 2 users to update"},
         {"1 user_email=n1@example.org if user_email=s1@example.org; record n1@example.org Gil S1 S1 Gil",
          "2 user_email=n2@example.org if user_email=s2@example.org; record n2@example.org Gil S2 S2 Gil"}},
        {"--allow-updates too few",
         {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org")},
         {marked(1), marked(2)},
         applying(25, 1),
         {"changed 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "changed 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone; 0 users to update",
          "2 users to update, more than the limit of 1 (--allow-updates 1): none is updated. Read the list "
          "(--preview), then run --copy --allow-updates 2 to update them."},
         {}},
        {"--adopt records the columns as the school has them, never one that differs, and refreshes a stale one",
         {studentOf(1), with(studentOf(2), kName, "Gil S-2"), studentOf(3), studentOf(4)},
         {withRecord(marked(1), std::nullopt), withRecord(marked(2), std::nullopt),
          wrote(marked(3), kEmail, "old3@example.org"), marked(4)},
         reporting(true),
         {"would record 1 1S1: user_email, display_name",
          "not updated 2 2S2: display_name is not as in the school database, and there is no record of what the "
          "copy wrote there; --adopt records a column while it is as in the school database",
          "would record 2 2S2: user_email", "would record 3 3S3: user_email",
          "updates: 0 changed (0 columns), 0 changed on the site since, 1 without a record, 0 refused, 0 left "
          "alone, 3 to record; reported only"},
         {"1 if user_email=s1@example.org display_name=Gil S1; record+ s1@example.org Gil S1",
          "2 if user_email=s2@example.org; record+ s2@example.org",
          "3 if user_email=s3@example.org; record s3@example.org Gil S3 S3 Gil"}},
        {"--adopt beside an update held back by the limit: the record goes, the update does not",
         {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org")},
         {withoutRecordOf(marked(1), kName), marked(2)},
         [] {
             // Two users have a new e-mail, one more than this allows, so both updates are held.
             // Recording a column does not count towards the limit.
             Rules r = applying(1);
             r.adopt = true;
             return r;
         }(),
         {"changed 1 1S1: user_email \"s1@example.org\" \u2192 \"n1@example.org\"",
          "would record 1 1S1: display_name",
          "changed 2 2S2: user_email \"s2@example.org\" \u2192 \"n2@example.org\"",
          "updates: 2 changed (2 columns), 0 changed on the site since, 0 without a record, 0 refused, 0 left "
          "alone, 1 to record; 0 users to update",
          "2 users to update, more than the limit of 1 (Limit = 1): none is updated. Read the list (--preview), "
          "then run --copy --allow-updates 2 to update them."},
         {"1 if display_name=Gil S1; record s1@example.org Gil S1 S1 Gil"}},
    };

    SiteLimits limits;
    // Widths and character sets as the site's columns would report them. The 250 for display_name
    // is what the row with the 251-character name runs into.
    limits.columns = {{"user_email", 100, "utf8mb4"}, {"display_name", 250, "utf8mb4"},
                      {"user_nicename", 50, "utf8mb4"}, {"user_login", 60, "utf8mb4"}};
    // Made once and lent to each row by pointer through UpdateFacts, so it has to outlive the
    // loop.
    const PreviewJudge judge(limits, "utf8mb4");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ActiveStudents active;
        // All students go in before anything is decided, also those without a marked user. Student
        // 5 of the refused e-mails has none, yet makes the same address of student 4 a duplicate,
        // although the two differ in upper and lower case.
        for (const SiteUser &s : c.active)
            active.walked(s);
        // New options for each row, so that an --allow-updates or --adopt of one row does not
        // carry over into the next.
        UpdateOptions options;
        options.settings.action = c.rules.action;
        options.settings.limit = c.rules.limit;
        options.settings.email = c.rules.email;
        options.settings.displayName = c.rules.displayName;
        options.settings.niceName = c.rules.niceName;
        options.allowUpdates = c.rules.allowUpdates;
        options.adopt = c.rules.adopt;
        // What the decisions cannot work out themselves: which e-mails other site users have, and
        // whether the site's columns would take a value. Both calls below get the same facts.
        UpdateFacts facts{c.emailTaken, &judge};

        options.preview = true;
        const UpdateDecisions preview = decideUpdates(c.marked, active, facts, options);
        EXPECT_EQ(linesOf(preview.outcome), c.lines);
        // The preview fills in the writes as well, so they can be checked without a run.
        EXPECT_EQ(changesOf(preview), c.changes);

        // The one input that differs between the two calls. Any difference in the result would
        // mean that a preview shows something other than what a run decides.
        options.preview = false;
        const UpdateDecisions run = decideUpdates(c.marked, active, facts, options);
        // Compares entries and writes, not log lines, since the wording for a preview is already
        // checked above.
        EXPECT_EQ(shapeOf(run), shapeOf(preview));
    }
}

// The e-mails the site is asked about are those a change would write and
// no check without the site refuses.
TEST(UpdateDecisions, TheSiteIsAskedOnlyAboutTheEmailsAChangeWouldWrite)
{
    ActiveStudents active;
    // Student 1 has a plain new e-mail, 3 one that is no address, and 5 nothing new. 2 and 4 have
    // good new addresses and drop out through the site's side in the next list.
    for (const SiteUser &s : {with(studentOf(1), kEmail, "n1@example.org"), with(studentOf(2), kEmail, "n2@example.org"),
                              with(studentOf(3), kEmail, "not an address"), with(studentOf(4), kEmail, "n4@example.org"),
                              studentOf(5)})
        active.walked(s);
    // User 2 was edited on the site, so its column no longer matches its record, and user 4 has no
    // record. Neither would be updated, so there is no reason to ask about their addresses.
    const std::vector<MarkedUser> users = {marked(1), edited(marked(2), kEmail, "mine@example.org"), marked(3),
                                           withRecord(marked(4), std::nullopt), marked(5)};
    UpdateOptions options;
    std::vector<int> asked;
    for (const NewEmail &e : newEmails(users, active, options))
        asked.push_back(e.id);
    // Compares the whole list, so an address asked about needlessly fails the test just as a
    // forgotten one does.
    EXPECT_EQ(asked, std::vector<int>{1});
    // With the e-mail column switched off no change can write an address, so even student 1 is not
    // asked about.
    options.settings.email = false;
    EXPECT_TRUE(newEmails(users, active, options).empty());
}

TEST(UpdateDecisions, AnAddressIsOneWordPressTakes)
{
    // Local to this test and hides the Case of the decision table above, which has other members.
    struct Case {
        const char *email;
        bool takes;
    };
    for (const Case c : {Case{"a@b.co", true}, {"ana.maria+school@mail.example.org", true},
                         {"o'brien@example.ie", true}, {"A_Z-09!#$%&*/=?^`{|}~@x-y.example", true},
                         {"a@b.c", false}, {"", false}, {"@example.org", false}, {"ana.example.org", false},
                         {"ana@@example.org", false}, {"ana maria@example.org", false}, {"ana@example", false},
                         {"ana@example..org", false}, {"ana@.example.org", false}, {"ana@example.org.", false},
                         {"ana@-example.org", false}, {"ana@example-.org", false}, {"ana@exam_ple.org", false},
                         {"ana@ex ample.org", false}, {"maría@example.org", false}, {"ana@müller.example", false},
                         {"ana@example.org\n", false}}) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(wordpressTakesEmail(c.email), c.takes);
    }
}

// The record is WordPress's serialized form, read back exactly; what this
// program did not write is no record.
TEST(UpdateRecord, TheRecordReadsBackAndAnythingElseIsNone)
{
    // The id and the login are not part of the record; only the three columns an update can change
    // are. The name has accents and quotes to test how lengths are counted and that quotes are
    // kept as they are.
    const Written all = writtenOf(SiteUser{7, "7Eva", "Eva Ruiz", "eva@example.org", "Ruiz Núñez \"Eva\"", {}});
    // The lengths count bytes, not characters: the display name has 16 characters, but ú and ñ
    // take two bytes each in UTF-8, hence s:18. The quotes inside it are not escaped, so a reader
    // must go by the length and not look for the next quote.
    EXPECT_EQ(all.text(), "a:3:{s:10:\"user_email\";s:15:\"eva@example.org\";s:12:\"display_name\";s:18:\"Ruiz "
                          "Núñez \"Eva\"\";s:13:\"user_nicename\";s:8:\"Eva Ruiz\";}");
    const std::optional<Written> back = Written::read(all.text());
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->email, all.email);
    EXPECT_EQ(back->displayName, all.displayName);
    EXPECT_EQ(back->niceName, all.niceName);
    // A record without any column is still a record: it is written as an empty array and reads
    // back as an empty Written, not as nullopt.
    EXPECT_EQ(Written{}.text(), "a:0:{}");
    EXPECT_TRUE(Written::read("a:0:{}")->empty());
    // An empty string is a recorded value, unlike a missing column, so it has to come back as ""
    // and not as an unset field.
    EXPECT_EQ(*Written::read("a:1:{s:10:\"user_email\";s:0:\"\";}")->email, "");
    // Nothing at all, a null, a bare string, an unknown column, a number as value, a number as
    // key, a length beyond the text, and a character after the closing brace. Reading is all or
    // nothing: a single part that does not fit yields no record, and a user with such a text is
    // left alone as a whole.
    for (const char *other : {"", "N;", "s:3:\"abc\";", "a:1:{s:10:\"user_login\";s:1:\"x\";}",
                              "a:1:{s:10:\"user_email\";i:3;}", "a:1:{i:0;s:1:\"x\";}",
                              "a:1:{s:10:\"user_email\";s:99:\"short\";}", "a:1:{s:10:\"user_email\";s:1:\"x\";}x"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(Written::read(other));
    }
}
