// The leavers' decisions without a server: the site's users as the pass
// reads them and the students the copy walked, in; who leaves, returns,
// changed or is left alone and why, who is adopted, the guards and the
// writes a run makes, out, told in the log's own lines.
#include "schema.h"
#include "sync/leavers/decisions.h"
#include "sync/run/report.h"
#include "sync/site/phpserial.h"
#include "sync/site/sitecheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// The capabilities value WordPress stores for a user who holds just this role: a PHP array of one
// entry, a:1:{s:10:"subscriber";b:1;}. The decisions compare such text byte for byte, so the cases
// build it with the same serializer that marked() uses.
const std::string kSubscriber = phpserial::serializeFlag("subscriber");
const std::string kEditor = phpserial::serializeFlag("editor");
// Still holds the subscriber flag, but with one right added beside it, so it is no longer the text
// serializeFlag() gives for the role. The cases expect such a leaver to be left alone, not to lose
// its role.
const std::string kMoreRights = "a:2:{s:10:\"subscriber\";b:1;s:12:\"upload_files\";b:1;}";

// What the copy writes for the student of an id.
std::string loginOf(int id) { return std::to_string(id) + "S" + std::to_string(id); }
// These two, with loginOf(), are the one source of what the copy is taken to write: marked() puts
// them in the site's rows and the test passes them to the walked students. A user that no helper
// altered therefore compares equal, and a difference in a case comes from the helper named there.
std::string emailOf(int id) { return "s" + std::to_string(id) + "@example.org"; }
std::string nameOf(int id) { return "S" + std::to_string(id); }

// A user the copy made for student `id` with `role`, as it made it.
MarkedUser marked(int id, const std::string &role = "subscriber")
{
    MarkedUser m;
    m.id = id;
    m.login = loginOf(id);
    m.email = emailOf(id);
    m.displayName = nameOf(id);
    m.role = role;
    m.capabilities = phpserial::serializeFlag(role);
    return m;
}
// No value stands for a user without a capabilities row, which is not the same as a row holding
// the empty array a:0:{}. This overwrites what removed() sets, so in
// withCapabilities(removed(...), ...) the outer call has the last word.
MarkedUser withCapabilities(MarkedUser m, std::optional<std::string> capabilities)
{
    m.capabilities = std::move(capabilities);
    return m;
}
// Its role removed by an earlier run.
MarkedUser removed(MarkedUser m)
{
    // a:0:{} is PHP's empty array: the row stays, with no role in it. m.role is kept, since a
    // returner's line and the role given back to it are taken from there: removed(marked(3,
    // "editor")) gets editor back, not the copy's subscriber.
    m.capabilities = "a:0:{}";
    m.removed = "2026-07-01 03:00:00";
    return m;
}
// Takes the user by value and returns it, as the other helpers do, so that they can be nested in
// one table row without touching a shared user. An empty e-mail counts as a difference too: user 4
// of the e-mail case has one and is told as changed.
MarkedUser withEmail(MarkedUser m, std::string email)
{
    m.email = std::move(email);
    return m;
}
MarkedUser withName(MarkedUser m, std::string name)
{
    m.displayName = std::move(name);
    return m;
}
// Sets the flag only; the user is still listed once. The case wraps an active user, a leaver and
// one already removed, to show that the flag is decided before any of those states.
MarkedUser twice(MarkedUser m)
{
    m.twice = true;
    return m;
}
// The login of another person, or of a name corrected since.
MarkedUser withLogin(MarkedUser m, std::string login)
{
    m.login = std::move(login);
    return m;
}
// Its role removed by an earlier run, then given back by hand on the site
// (set_role), the record left.
MarkedUser givenBackByHand(MarkedUser m)
{
    // Unlike removed(), this leaves the capabilities as marked() made them, so the user has both a
    // removal record and the role. A leaver in this state must not lose the role a second time.
    m.removed = "2026-07-01 03:00:00";
    return m;
}
// Marked users 1..n holding the role.
std::vector<MarkedUser> markedUpTo(int n)
{
    // The ids run without a gap, so a case can reckon its share of them directly: markedUpTo(40)
    // is 40 users holding the role, of whom 10% is 4.
    std::vector<MarkedUser> out;
    for (int id = 1; id <= n; ++id)
        out.push_back(marked(id));
    return out;
}
// Both ends are included: idsFrom(26, 40) gives 15 ids. With first greater than last the list is
// empty.
std::vector<int> idsFrom(int first, int last)
{
    std::vector<int> out;
    for (int id = first; id <= last; ++id)
        out.push_back(id);
    return out;
}

// The part of LeaverOptions that a row of the table chooses. A row that writes {} gets these
// defaults, which remove roles with a limit of 25, so the small cases never meet the limit by
// accident.
struct Rules {
    LeaverSettings::Action action = LeaverSettings::Action::RemoveRole;
    // Either a plain number of roles, as here, or Limit::share() for a percentage of the marked
    // users who hold the role now. The count may equal the limit: 3 removals pass a limit of 3,
    // and a limit of 0 holds back even one.
    Limit limit = 25;
    // When set, it takes the place of the limit in both directions. The cases have it raise a
    // limit of 2 to 3, so that three removals go through, and lower a limit of 5 to 2, so that the
    // same three are held back.
    std::optional<std::size_t> allowRemovals;
    bool adopt = false;
    // Names users, where allowRemovals gives a number. With {3} and the leavers 1, 2 and 3, only 3
    // loses its role and the other two are held back; an id in the list that is no leaver, such as
    // 40, changes nothing.
    std::vector<int> allowOnly = {};   // empty: no allowance
};
// The removals of exactly these users allowed, over a limit of 1.
Rules allowing(std::vector<int> ids)
{
    return Rules{LeaverSettings::Action::RemoveRole, 1, std::nullopt, false, std::move(ids)};
}
Rules removing(Limit limit = 25, std::optional<std::size_t> allowed = std::nullopt)
{
    return Rules{LeaverSettings::Action::RemoveRole, limit, allowed, false, {}};
}
Rules reporting(bool adopt = false)
{
    // Reporting stops removals and giving back, but the cases with adopt set still expect
    // adoptions among the changes.
    return Rules{LeaverSettings::Action::Report, 25, std::nullopt, adopt, {}};
}

// The log's lines of the outcome, as the pass writes them.
std::vector<std::string> linesOf(const LeaverOutcome &o)
{
    // The order is part of what is tested, since the vectors are compared whole: the entries as
    // decided, then the summary, then the reason for holding back if there is one. leaverLine()
    // needs the outcome as well as the entry, because the same leaver reads "would remove role" or
    // plain "leaver" depending on whether the removals go ahead.
    std::vector<std::string> out;
    for (const LeaverEntry &e : o.entries)
        out.push_back(RunReport::leaverLine(o, e));
    out.push_back(RunReport::leaverSummary(o));
    if (!o.heldMessage.empty())
        out.push_back(o.heldMessage);
    return out;
}

// Turns each planned write into a short text that a table row can spell out. The capabilities and
// level come from the role attached to the change, so the expected texts also check that the role
// written is the one the site defines, such as level 7 for editor.
std::vector<std::string> changesOf(const LeaverDecisions &d)
{
    std::vector<std::string> out;
    for (const LeaverChange &c : d.changes) {
        // A change refers to its user by index into the outcome's entries. at() throws on an index
        // outside them, which fails the test instead of reading past the end.
        const LeaverEntry &e = d.outcome.entries.at(c.entry);
        // Each kind has its own wording, so a change of the wrong kind cannot match the expected
        // text. c.role is read for the three kinds that concern a role to hold, and must be set
        // for them; a removal names the role recorded in the entry and does not touch c.role.
        switch (c.kind) {
        case LeaverChange::Kind::Adopt:
            out.push_back("adopt " + std::to_string(e.id) + " " + c.role->capabilities);
            break;
        case LeaverChange::Kind::AdoptGivingRole:
            out.push_back("adopt " + std::to_string(e.id) + " giving " + c.role->capabilities + " level "
                          + std::to_string(c.role->level));
            break;
        case LeaverChange::Kind::Remove:
            out.push_back("remove " + std::to_string(e.id) + " " + e.role);
            break;
        case LeaverChange::Kind::GiveBack:
            out.push_back("give back " + std::to_string(e.id) + " " + c.role->capabilities + " level "
                          + std::to_string(c.role->level));
            break;
        }
    }
    return out;
}

// Everything decided, field by field, for comparing two decisions whole.
std::vector<std::string> shapeOf(const LeaverDecisions &d)
{
    // The numeric values of the kinds go in beside the texts, so two decisions that happen to read
    // alike but differ in kind still compare unequal. outcome.preview is left out on purpose: it
    // is the one field that must differ between a preview and a run, and the test checks it apart.
    std::vector<std::string> out = changesOf(d);
    for (const LeaverEntry &e : d.outcome.entries)
        out.push_back(std::to_string(int(e.kind)) + "|" + std::to_string(e.id) + "|" + e.login + "|" + e.role + "|"
                      + e.detail + "|" + (e.done ? "done" : ""));
    out.push_back(std::to_string(int(d.outcome.held)) + "|" + d.outcome.heldMessage + "|"
                  + (d.outcome.acting ? "acting" : ""));
    return out;
}

// One row of the table: the school's side, the site's side, the rules, and what must come out.
// unmarked stands last and has a default, so only the rows about adopting or users without a role
// need to give it.
struct Case {
    const char *name;
    std::vector<int> active;               // the ids of the students the copy walked
    std::vector<MarkedUser> marked;
    Rules rules;
    std::vector<std::string> lines;        // what a preview logs
    std::vector<std::string> changes;      // what a run writes
    std::vector<UnmarkedUser> unmarked = {};
};

}  // namespace

// Every row is decided twice from the same facts. The preview is compared with the lines and
// changes in the table, then the run is compared with the preview, so a run that would write
// something the preview did not show fails even though the table lists no separate result for it.
TEST(LeaverDecisions, EachUserIsDecidedByItsOwnRowsAndThePreviewDecidesAsTheRun)
{
    const Rules report = reporting();
    // A difference of this kind is an entry of its own, beside the one for the user's state.
    // Returner 4 with another e-mail gives two lines and counts both as a returner and as changed.
    // A user left alone for its login or its doubled rows is not compared: user 6, with another
    // login and another e-mail, gives one line.
    const std::string told = " not as in the school database (told only, never updated)";
    // To read a row, take the marked users whose id is not among the active ones as the candidates
    // to leave. With 1 active and 1, 2 and 3 marked, 2 and 3 are leavers. An empty last list says
    // that a run writes nothing, which is checked as strictly as a list of writes. Lines and
    // changes follow the order of the users given, so reordering a row's users means reordering
    // its expected texts.
    const Case cases[] = {
        {"leavers, inactive or gone from the table, reported",
         {1},
         {marked(1), marked(2), marked(3)},
         report,
         {"leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
          "2 leavers, 0 left alone, 0 returners, 0 changed; reported only"},
         {}},
        {"leavers with remove-role",
         {1},
         {marked(1), marked(2), marked(3, "editor")},
         removing(),
         {"would remove role subscriber from 2 2S2", "would remove role editor from 3 3S3",
          "2 leavers, 0 left alone, 0 returners, 0 changed; 2 roles to remove, 0 to give back"},
         {"remove 2 subscriber", "remove 3 editor"}},
        {"leavers changed on the site: another role, a right added, emptied, no row",
         {1},
         {withCapabilities(marked(4), kEditor), withCapabilities(marked(5), kMoreRights),
          withCapabilities(marked(6), "a:0:{}"), withCapabilities(marked(7), std::nullopt)},
         {},
         {"left alone 4 4S4: a leaver whose capabilities were changed on the site",
          "left alone 5 5S5: a leaver whose capabilities were changed on the site",
          "left alone 6 6S6: a leaver whose capabilities were changed on the site",
          "left alone 7 7S7: a leaver whose capabilities were changed on the site",
          "0 leavers, 4 left alone, 0 returners, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        {"a leaver whose role an earlier run removed is not told again",
         {1},
         {removed(marked(2))},
         {},
         {"0 leavers, 0 left alone, 0 returners, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        {"returners get the role back as the site defines it now",
         {2, 3},
         {removed(marked(2)), removed(marked(3, "editor"))},
         {},
         {"would give back role subscriber to 2 2S2", "would give back role editor to 3 3S3",
          "0 leavers, 0 left alone, 2 returners, 0 changed; 0 roles to remove, 2 to give back"},
         {"give back 2 " + kSubscriber + " level 0", "give back 3 " + kEditor + " level 7"}},
        {"returners reported only",
         {2},
         {removed(marked(2))},
         report,
         {"returner 2 2S2 (role subscriber removed)",
          "0 leavers, 0 left alone, 1 returner, 0 changed; reported only"},
         {}},
        {"a returner changed on the site, one whose role the site lost",
         {8, 9},
         {withCapabilities(removed(marked(8)), kEditor), removed(marked(9, "alumno"))},
         {},
         {"left alone 8 8S8: a returner whose capabilities were changed on the site since its role was removed",
          "returner 9 9S9: the site has no role alumno any more; not given back",
          "0 leavers, 1 left alone, 1 returner, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        {"e-mail and display name not what the copy writes, a returner's too",
         {1, 2, 3, 4},
         {withEmail(marked(1), "new@example.org"), withName(marked(2), "Other"),
          withName(withEmail(marked(3), "x@example.org"), "Other"), withEmail(removed(marked(4)), "")},
         {},
         {"changed 1 1S1: e-mail" + told, "changed 2 2S2: display name" + told,
          "changed 3 3S3: e-mail and display name" + told, "would give back role subscriber to 4 4S4",
          "changed 4 4S4: e-mail" + told,
          "0 leavers, 0 left alone, 1 returner, 4 changed; 0 roles to remove, 1 to give back"},
         {"give back 4 " + kSubscriber + " level 0"}},
        {"rows of a key twice: left alone, nothing compared",
         {1},
         {twice(withEmail(marked(1), "new@example.org")), twice(marked(2)), twice(removed(marked(3)))},
         {},
         {"left alone 1 1S1: it has more than one row of this program's marker, its capabilities, its "
          "removal record or its record of what the copy wrote",
          "left alone 2 2S2: it has more than one row of this program's marker, its capabilities, its "
          "removal record or its record of what the copy wrote",
          "left alone 3 3S3: it has more than one row of this program's marker, its capabilities, its "
          "removal record or its record of what the copy wrote",
          "0 leavers, 3 left alone, 0 returners, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        {"adopting: an active student's id and login only, each user once",
         {1, 2, 5},
         {},
         reporting(true),
         {"would adopt 1 1S1 (role subscriber)", "would adopt 5 5S5 (role subscriber)",
          "0 leavers, 0 left alone, 0 returners, 0 changed, 2 to adopt; reported only"},
         {"adopt 1 " + kSubscriber, "adopt 5 " + kSubscriber},
         {{1, "1S1", kSubscriber}, {2, "renamed", kSubscriber}, {5, "5S5", kSubscriber}, {5, "5S5", kSubscriber},
          {30, "admin", kSubscriber}}},
        {"unmarked users untouched without --adopt",
         {1, 5},
         {},
         report,
         {"0 leavers, 0 left alone, 0 returners, 0 changed; reported only"},
         {},
         {{1, "1S1", kSubscriber}, {5, "5S5", kSubscriber}}},
        // The column's collation reads SUBSCRIBER as subscriber; WordPress
        // reads no role there: adopting compares bytes.
        {"adopting: capabilities of another case are not the role's",
         {1, 2},
         {},
         reporting(true),
         {"would adopt 1 1S1 (role subscriber)", "0 leavers, 0 left alone, 0 returners, 0 changed, 1 to adopt; "
                                                 "reported only"},
         {"adopt 1 " + kSubscriber},
         {{1, "1S1", kSubscriber}, {2, "2S2", "a:1:{s:10:\"SUBSCRIBER\";b:1;}"}}},
        // Copied before a role was set: no capabilities row at all. Told,
        // and --adopt gives them the role; never a user a removal left
        // with a:0:{}.
        {"users copied before a role was set are told",
         {1, 2, 3},
         {},
         report,
         {"without a role 1 1S1: made by the copy before a role was set, it has no role at all; --adopt gives it "
          "the role subscriber",
          "0 leavers, 0 left alone, 0 returners, 0 changed, 1 without a role; reported only"},
         {},
         {{1, "1S1", std::nullopt}, {2, "2S2", "a:0:{}"}, {3, "other", std::nullopt}}},
        {"--adopt gives the role to users copied before a role was set",
         {1, 2, 3},
         {},
         reporting(true),
         {"would adopt 1 1S1 (role subscriber): it had no role at all, and gets the role with the marker",
          "would adopt 3 3S3 (role subscriber)", "0 leavers, 0 left alone, 0 returners, 0 changed, 2 to adopt; "
                                                 "reported only"},
         {"adopt 1 giving " + kSubscriber + " level 0", "adopt 3 " + kSubscriber},
         {{1, "1S1", std::nullopt}, {2, "2S2", "a:0:{}"}, {3, "3S3", kSubscriber}}},
        // An id used again for another student, or a first name corrected:
        // the site's user is not the copy's for the student at that id.
        {"a login that no longer matches the student at its id",
         {5, 6, 7},
         {withLogin(removed(marked(5)), "5Luis"), withEmail(withLogin(marked(6), "6Old"), "old@example.org"),
          marked(7)},
         {},
         {"left alone 5 5Luis: the login no longer matches the student at this id (the copy makes 5S5 for it "
          "now): a corrected first name or another person; an administrator decides",
          "left alone 6 6Old: the login no longer matches the student at this id (the copy makes 6S6 for it "
          "now): a corrected first name or another person; an administrator decides",
          "0 leavers, 2 left alone, 0 returners, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        // Decided by the capabilities now, not by the removal's record.
        {"a leaver whose role was given back by hand is told every run, never removed again",
         {1},
         {givenBackByHand(marked(2)), withCapabilities(givenBackByHand(marked(3)), kEditor),
          givenBackByHand(marked(1))},
         {},
         {"left alone 2 2S2: not a student, but it holds the role subscriber again: given back on the site by "
          "hand after its removal (the administrator decided)",
          "left alone 3 3S3: a leaver whose capabilities were changed on the site",
          "0 leavers, 2 left alone, 0 returners, 0 changed; 0 roles to remove, 0 to give back"},
         {}},
        {"the limit exactly reached",
         {9},
         {marked(1), marked(2), marked(3)},
         removing(3),
         {"would remove role subscriber from 1 1S1", "would remove role subscriber from 2 2S2",
          "would remove role subscriber from 3 3S3",
          "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, 0 to give back"},
         {"remove 1 subscriber", "remove 2 subscriber", "remove 3 subscriber"}},
        {"the limit exceeded by one holds back every removal, not the returners",
         {4},
         {marked(1), marked(2), marked(3), removed(marked(4))},
         removing(2),
         {"leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
          "would give back role subscriber to 4 4S4",
          "3 leavers, 0 left alone, 1 returner, 0 changed; 3 roles to remove, held back, 1 to give back",
          "3 roles to remove, more than the limit of 2 (Limit = 2): none is removed. Read the list (--preview), "
          "then run --copy --allow-removals 3 to remove them."},
         {"give back 4 " + kSubscriber + " level 0"}},
        {"one over a limit of 0",
         {9},
         {marked(1)},
         removing(0),
         {"leaver 1 1S1 (role subscriber)",
          "1 leaver, 0 left alone, 0 returners, 0 changed; 1 role to remove, held back, 0 to give back",
          "1 role to remove, more than the limit of 0 (Limit = 0): none is removed. Read the list (--preview), "
          "then run --copy --allow-removals 1 to remove them."},
         {}},
        {"--allow-removals lets one run go further",
         {9},
         {marked(1), marked(2), marked(3)},
         removing(2, 3),
         {"would remove role subscriber from 1 1S1", "would remove role subscriber from 2 2S2",
          "would remove role subscriber from 3 3S3",
          "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, 0 to give back"},
         {"remove 1 subscriber", "remove 2 subscriber", "remove 3 subscriber"}},
        {"--allow-removals too few, whatever the limit",
         {9},
         {marked(1), marked(2), marked(3)},
         removing(5, 2),
         {"leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
          "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, held back, 0 to give back",
          "3 roles to remove, more than the limit of 2 (--allow-removals 2): none is removed. Read the list "
          "(--preview), then run --copy --allow-removals 3 to remove them."},
         {}},
        // A share of the marked users holding the role: a view that shows
        // 15 of 40 students holds back 25 removals at 10%.
        {"a share of the users holding the role, as a faulty view of the students meets it",
         idsFrom(26, 40),
         markedUpTo(40),
         removing(Limit::share(10)),
         [] {
             // A lambda called on the spot, since 25 nearly equal lines would hide the point. Ids
             // 26 to 40 are active out of 40 marked, so 1 to 25 are leavers, and 25 is more than
             // the 4 that 10% of 40 allows. All are held back, not only the 21 beyond the limit.
             std::vector<std::string> lines;
             for (int id = 1; id <= 25; ++id)
                 lines.push_back("leaver " + std::to_string(id) + " " + loginOf(id) + " (role subscriber)");
             lines.push_back("25 leavers, 0 left alone, 0 returners, 0 changed; 25 roles to remove, held back, 0 "
                             "to give back");
             // The message gives the limit as reckoned, 4, and then how it was configured, so both
             // numbers can be checked by the reader. The figure offered for --allow-removals is
             // the number of roles to remove, 25, the least that would let them all through.
             lines.push_back("25 roles to remove, more than the limit of 4 (Limit = 10% of the 40 marked users "
                             "holding the copy's role): none is removed. Read the list (--preview), then run "
                             "--copy --allow-removals 25 to remove them.");
             return lines;
         }(),
         {}},
        {"a share counts only the users holding the role now, rounded down",
         {4},
         [] {
             // Users 1 to 4 hold the role and 5 to 20 have lost it already. Half of the 4 holders
             // is 2, so the three leavers are held back. Were all 20 marked users counted, the
             // limit would be 10 and the three would be removed.
             std::vector<MarkedUser> m = markedUpTo(4);
             for (int id = 5; id <= 20; ++id)
                 m.push_back(removed(marked(id)));
             return m;
         }(),
         removing(Limit::share(50)),
         {"leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
          "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, held back, 0 to give back",
          "3 roles to remove, more than the limit of 2 (Limit = 50% of the 4 marked users holding the copy's "
          "role): none is removed. Read the list (--preview), then run --copy --allow-removals 3 to remove "
          "them."},
         {}},
        {"a share of a few is at least one",
         {2, 3},
         markedUpTo(3),
         removing(Limit::share(10)),
         {"would remove role subscriber from 1 1S1",
          "1 leaver, 0 left alone, 0 returners, 0 changed; 1 role to remove, 0 to give back"},
         {"remove 1 subscriber"}},
        {"an allowance for the users listed removes theirs over the limit",
         {9},
         {marked(1), marked(2), marked(3)},
         allowing({1, 2, 3, 40}),
         {"would remove role subscriber from 1 1S1", "would remove role subscriber from 2 2S2",
          "would remove role subscriber from 3 3S3",
          "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, 0 to give back"},
         {"remove 1 subscriber", "remove 2 subscriber", "remove 3 subscriber"}},
        {"an allowance removes no other leaver's role, and says so",
         {9},
         {marked(1), marked(2), marked(3), removed(marked(9))},
         allowing({3}),
         {"leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
          "would give back role subscriber to 9 9S9",
          "3 leavers, 0 left alone, 1 returner, 0 changed; 3 roles to remove, held back, 1 to give back",
          "2 roles to remove besides those allowed: none of them is removed. The next copy finds them again."},
         {"remove 3 subscriber", "give back 9 " + kSubscriber + " level 0"}},
        {"a school without an active student removes nothing, whatever is allowed",
         {},
         {marked(1), marked(2)},
         removing(25, 100),
         {"leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)",
          "2 leavers, 0 left alone, 0 returners, 0 changed; 2 roles to remove, held back, 0 to give back",
          "The school database has no active student at all: that is taken for a fault of the school's data, "
          "not a school that left, so no role is removed (2 leavers)."},
         {}},
        {"a school without an active student, one leaver, reported",
         {},
         {marked(1)},
         report,
         {"leaver 1 1S1 (role subscriber)", "1 leaver, 0 left alone, 0 returners, 0 changed; reported only",
          "The school database has no active student at all: that is taken for a fault of the school's data, "
          "not a school that left, so no role is removed (1 leaver)."},
         {}},
    };

    // The role the copy gives, as the site defines it. The options keep a pointer to it, so it
    // must outlive every call to decideLeavers(); here it is declared before the loop and lasts
    // for the whole test.
    const SiteRole subscriber{"subscriber", 0, kSubscriber};
    // The roles the site has now, used to look up what a returner gets back. They include editor
    // but not alumno, which is why the returner recorded with alumno is told and given nothing.
    const SiteRoles roles(serializeRoles(wordpressRoles()));
    for (const Case &c : cases) {
        // The checks below do not stop at the first failure, and a failure's own text does not say
        // which row it came from; this adds the row's name to it.
        SCOPED_TRACE(c.name);
        // Built anew for each row, through the same function that gives the marked users their
        // login, e-mail and name. Nothing walked for one row may remain for the next, or its
        // leavers would count as active.
        ActiveStudents active;
        for (const int id : c.active)
            active.walked(SiteUser{id, loginOf(id), loginOf(id), emailOf(id), nameOf(id), {}});
        // Fresh for each row as well, so that an allowance set by one row does not carry over to
        // the rows after it.
        LeaverOptions options;
        options.action = c.rules.action;
        options.limit = c.rules.limit;
        options.allowRemovals = c.rules.allowRemovals;
        // Left unset when the row lists nobody, because an empty list in the table means that
        // there is no allowance, not an allowance that covers no user.
        if (!c.rules.allowOnly.empty())
            options.allowOnly = c.rules.allowOnly;
        options.adopt = c.rules.adopt;
        options.role = &subscriber;
        // Both decisions below read these same facts, so a difference between them can come only
        // from the preview flag.
        const LeaverFacts facts{c.marked, c.unmarked};

        options.preview = true;
        const LeaverDecisions preview = decideLeavers(facts, active, options, roles);
        EXPECT_EQ(linesOf(preview.outcome), c.lines);
        // A preview also lists the changes a run would make, and it is those that the table
        // describes. They are checked even where the rules only report, since adoptions can still
        // be among them.
        EXPECT_EQ(changesOf(preview), c.changes);
        EXPECT_TRUE(preview.outcome.preview);

        // The only option that changes between the two calls.
        options.preview = false;
        const LeaverDecisions run = decideLeavers(facts, active, options, roles);
        // The shapes are compared, not the log's lines, whose "would" wording belongs to a
        // preview. The done flags are part of the shape, so deciding a run may not mark an entry
        // as done where the preview does not: deciding and writing stay apart.
        EXPECT_EQ(shapeOf(run), shapeOf(preview));
        EXPECT_FALSE(run.outcome.preview);
    }
}

// The site's roles read once give a role exactly as the start-up check
// reads it, and none wherever that check finds none.
TEST(LeaverDecisions, TheSitesRolesReadOnceGiveWhatTheStartUpCheckGives)
{
    const std::string wordpress = serializeRoles(wordpressRoles());
    // A role with a name but no capabilities entry, in otherwise readable data. It asks whether
    // both readers treat a half-defined role alike.
    const std::string noCapabilities = "a:1:{s:6:\"alumno\";a:1:{s:4:\"name\";s:6:\"Alumno\";}}";
    struct Case {
        std::string serialized;
        std::string key;
    };
    // Roles that exist, keys that do not, the half-defined role, and data that is no list of
    // roles: PHP's null, an array cut short and an empty text. No expected result is written down,
    // because siteRoleFrom() itself is the measure for each pair.
    for (const Case &c : {Case{wordpress, "subscriber"}, Case{wordpress, "editor"}, Case{wordpress, "administrator"},
                          Case{wordpress, "alumno"}, Case{wordpress, ""}, Case{noCapabilities, "alumno"},
                          Case{"N;", "subscriber"}, Case{"a:1:{", "subscriber"}, Case{"", "subscriber"}}) {
        // The full list of WordPress roles is long, so its first 40 characters and the key are
        // enough to tell the pairs apart in a failure.
        SCOPED_TRACE(c.serialized.substr(0, 40) + " " + c.key);
        // Looked up before the try block, so that an exception from this reader fails the test.
        // Inside it, a SiteCheckError thrown here would be taken for a refusal by siteRoleFrom().
        const std::optional<SiteRole> found = SiteRoles(c.serialized).find(c.key);
        try {
            const SiteRole expected = siteRoleFrom(c.serialized, c.key);
            // Has to be an ASSERT, since the lines after it read through found. When it fails it
            // leaves the whole test, and the remaining pairs are not tried.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->key, expected.key);
            EXPECT_EQ(found->level, expected.level);
            EXPECT_EQ(found->capabilities, expected.capabilities);
        } catch (const SiteCheckError &) {
            // Reached when siteRoleFrom() refuses the data or the key. SiteRoles reports the same
            // case by an empty result and does not throw, so one unusable role need not stop a
            // pass over many users.
            EXPECT_FALSE(found.has_value());
        }
    }
}
