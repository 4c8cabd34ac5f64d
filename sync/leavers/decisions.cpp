#include "sync/leavers/decisions.h"

#include "sync/site/sitecheck.h"
#include "sync/syncmessages.h"

#include <algorithm>
#include <iterator>

namespace korvaden {

SiteRoles::SiteRoles(std::string_view serialized)
{
    try {
        m_roles = phpserial::parse(serialized);
    } catch (const phpserial::SerializedDataError &) {
        // Read at the start already (checkSite): a value that cannot be
        // read now has no role to give back.
    }
}

// As siteRoleFrom() reads a role, without its reasons why there is none.
std::optional<SiteRole> SiteRoles::find(const std::string &key) const
{
    if (!m_roles || m_roles->kind != phpserial::Value::Kind::Array)
        return std::nullopt;
    const phpserial::Value *role = m_roles->find(key);
    const phpserial::Value *capabilities =
        role && role->kind == phpserial::Value::Kind::Array ? role->find("capabilities") : nullptr;
    if (!capabilities || capabilities->kind != phpserial::Value::Kind::Array)
        return std::nullopt;
    std::vector<std::string> names;
    for (const phpserial::Entry &e : capabilities->entries)
        names.push_back(e.key.keyText());
    return SiteRole{key, userLevelOf(names), phpserial::serializeFlag(key)};
}

namespace {

using Kind = LeaverEntry::Kind;
using Change = LeaverChange::Kind;

// What the rules look at for one marked user.
struct Look {
    const MarkedUser &user;
    // The active student of its id; none: none is active (a leaver).
    std::optional<ActiveStudents::Student> student;
    // Its capabilities are exactly what the copy writes for the marker's role.
    bool holdsMarkerRole = false;
    // Its capabilities are a:0:{}, as a removal leaves them.
    bool holdsNothing = false;
    const SiteRoles &roles;

    bool siteHasRole() const { return roles.find(user.role).has_value(); }
    // The student at its id is not the one the copy made it for, or its
    // name was corrected since: the copy makes another login for it now.
    bool anotherLogin() const { return student && student->login != user.login; }
};

// One row of the decisions: when it applies, what the user is told as and
// what is written for it. The first row that applies decides. What a user
// holds is read from its capabilities now, the removal's record only says
// that this program once took the role.
struct Rule {
    bool (*applies)(const Look &);
    std::optional<Kind> told;          // the user's entry; none: nothing told
    std::optional<Change> change;      // the write it asks for (with remove-role)
    const MessageText *why;            // the entry's detail, %1 the marker's role (or the student's login)
    bool compared;                     // then the e-mail and display name are compared
    bool namesStudent = false;         // %1 of `why` is the login the copy makes for the student now
};

const Rule kRules[] = {
    // Two rows of one key: something else wrote them, never this program.
    {[](const Look &l) { return l.user.twice; }, Kind::LeftAlone, {}, &msg::kLeftAloneTwice, false},
    // The login is not the one the copy makes for the student at this id:
    // another person (an id used again) or a corrected first name. Neither
    // given a role nor changed; an administrator decides.
    {[](const Look &l) { return l.anotherLogin(); }, Kind::LeftAlone, {}, &msg::kLoginNoLongerMatches, false, true},
    // No active student has its id: a leaver, unless its role is gone (an
    // earlier run removed it), was given back by hand since, or the site
    // changed its capabilities otherwise.
    {[](const Look &l) { return !l.student && l.user.removed && l.holdsNothing; }, {}, {}, nullptr, false},
    {[](const Look &l) { return !l.student && l.user.removed && l.holdsMarkerRole; }, Kind::LeftAlone, {},
     &msg::kGivenBackByHand, false},
    {[](const Look &l) { return !l.student && !l.holdsMarkerRole; }, Kind::LeftAlone, {},
     &msg::kLeaverChangedOnSite, false},
    {[](const Look &l) { return !l.student; }, Kind::Leaver, Change::Remove, nullptr, false},
    // An active student whose role this program removed: a returner, given
    // its role back as the site defines it now, unless it holds it again
    // already (given back by hand), the site changed its capabilities
    // otherwise, or the site no longer has that role.
    {[](const Look &l) { return l.user.removed && l.holdsMarkerRole; }, {}, {}, nullptr, true},
    {[](const Look &l) { return l.user.removed && !l.holdsNothing; }, Kind::LeftAlone, {},
     &msg::kReturnerChangedOnSite, true},
    {[](const Look &l) { return l.user.removed && !l.siteHasRole(); }, Kind::RoleGone, {},
     &msg::kReturnerRoleGone, true},
    {[](const Look &l) { return l.user.removed.has_value(); }, Kind::Returner, Change::GiveBack, nullptr, true},
    // An active student with its role.
    {[](const Look &) { return true; }, {}, {}, nullptr, true},
};

// What of the site's user is not what the copy would write for its
// student, if anything.
const MessageText *difference(const MarkedUser &m, const ActiveStudents::Student &student)
{
    const bool email = m.email != student.email;
    const bool name = m.displayName != student.displayName;
    if (email && name)
        return &msg::kChangedEmailAndDisplayName;
    if (email)
        return &msg::kChangedEmail;
    if (name)
        return &msg::kChangedDisplayName;
    return nullptr;
}

std::string counted(std::size_t n, const MessageText &one, const MessageText &many)
{
    return n == 1 ? render(one) : render(many, {std::to_string(n)});
}

}  // namespace

LeaverDecisions decideLeavers(const LeaverFacts &facts, const ActiveStudents &active, const LeaverOptions &options,
                              const SiteRoles &roles)
{
    LeaverDecisions out;
    LeaverOutcome &o = out.outcome;
    o.preview = options.preview;
    o.acting = options.action == LeaverSettings::Action::RemoveRole;
    std::vector<LeaverChange> removals, returns;

    // The users made before the marker that a copy with this role would
    // have made exactly: their id an active student's, their login the
    // copy's for that student. Those whose capabilities are the role's,
    // byte for byte, --adopt marks; those with no capabilities row at all
    // (copied before a role was set) are told, and --adopt gives them the
    // role with the marker. A user whose capabilities are a:0:{} (what a
    // removal leaves) or anything else is never taken.
    if (options.role)
        for (const UnmarkedUser &u : facts.unmarked) {
            const std::optional<ActiveStudents::Student> student = active.find(u.id);
            if (!student || student->login != u.login || (!o.entries.empty() && o.entries.back().id == u.id))
                continue;
            const bool holdsRole = u.capabilities == options.role->capabilities;
            if (!holdsRole && u.capabilities)
                continue;
            if (!options.adopt) {
                if (!holdsRole)
                    o.entries.push_back(LeaverEntry{Kind::WithoutRole, u.id, u.login, options.role->key,
                                                    render(msg::kWithoutRoleYet, {options.role->key}), false});
                continue;
            }
            out.changes.push_back(
                LeaverChange{holdsRole ? Change::Adopt : Change::AdoptGivingRole, o.entries.size(), *options.role});
            o.entries.push_back(LeaverEntry{Kind::Adopted, u.id, u.login, options.role->key,
                                            holdsRole ? "" : render(msg::kAdoptedGivenRole), false});
        }

    for (const MarkedUser &m : facts.marked) {
        const std::string given = phpserial::serializeFlag(m.role);
        const Look look{m, active.find(m.id), m.capabilities == given, m.capabilities == kNoCapabilities, roles};
        const Rule &rule = *std::find_if(std::begin(kRules), std::end(kRules),
                                         [&](const Rule &r) { return r.applies(look); });
        if (rule.told) {
            if (rule.change == Change::Remove)
                removals.push_back(LeaverChange{Change::Remove, o.entries.size(), std::nullopt});
            else if (rule.change == Change::GiveBack)
                returns.push_back(LeaverChange{Change::GiveBack, o.entries.size(), roles.find(m.role)});
            o.entries.push_back(LeaverEntry{
                *rule.told, m.id, m.login, m.role,
                !rule.why ? ""
                : rule.namesStudent && look.student ? render(*rule.why, {look.student->login})
                                                    : render(*rule.why, {m.role}),
                false});
        }
        if (rule.compared && look.student && !options.readWritten)
            if (const MessageText *changed = difference(m, *look.student))
                o.entries.push_back(LeaverEntry{Kind::Changed, m.id, m.login, m.role, render(*changed), false});
    }

    // The guards: a school without a single active student is taken for a
    // fault of its data, and more removals than the limit for a fault of
    // the school's or of its view of the students. Either holds back every
    // removal; returners are not limited.
    // An allowance for some users' removals: those go whatever the limit,
    // and no other leaver's does.
    std::vector<LeaverChange> unallowed;
    if (options.allowOnly) {
        const std::vector<int> &allowed = *options.allowOnly;
        const auto partition = std::stable_partition(removals.begin(), removals.end(), [&](const LeaverChange &c) {
            return std::find(allowed.begin(), allowed.end(), o.entries[c.entry].id) != allowed.end();
        });
        unallowed.assign(std::make_move_iterator(partition), std::make_move_iterator(removals.end()));
        removals.erase(partition, removals.end());
    }
    bool allowedGo = false;
    if (!removals.empty() || !unallowed.empty()) {
        // A share is of the marked users that hold the copy's role now, not
        // of those whose role is gone already.
        const std::size_t holding = static_cast<std::size_t>(std::count_if(
            facts.marked.begin(), facts.marked.end(), [](const MarkedUser &m) {
                return !m.twice && m.capabilities == phpserial::serializeFlag(m.role);
            }));
        const std::size_t limit = options.allowOnly ? removals.size()
                                                    : options.allowRemovals.value_or(options.limit.boundFor(holding));
        const std::string bound =
            options.allowRemovals ? render(msg::kLimitAllowed, {std::to_string(*options.allowRemovals)})
            : options.limit.kind == Limit::Kind::Count
                ? render(msg::kLimitCount, {options.limit.text()})
                : render(msg::kLimitShare, {options.limit.text(), std::to_string(holding)});
        const std::size_t n = removals.size() + unallowed.size();
        if (active.size() == 0) {
            o.held = LeaverOutcome::Hold::EmptySchool;
            o.heldMessage = render(msg::kLeaversEmptySchool, {counted(n, msg::kOneLeaver, msg::kLeavers)});
        } else if (o.acting && !unallowed.empty()) {
            o.held = LeaverOutcome::Hold::OverLimit;
            o.heldMessage = render(msg::kLeaversNotAllowed, {counted(unallowed.size(), msg::kOneRole, msg::kRoles)});
            allowedGo = true;
        } else if (o.acting && n > limit) {
            o.held = LeaverOutcome::Hold::OverLimit;
            o.heldMessage = render(msg::kLeaversOverLimit, {counted(n, msg::kOneRole, msg::kRoles),
                                                            std::to_string(limit), std::to_string(n), bound});
        }
    }
    if (o.acting) {
        if (o.held == LeaverOutcome::Hold::None || allowedGo)
            out.changes.insert(out.changes.end(), std::make_move_iterator(removals.begin()),
                               std::make_move_iterator(removals.end()));
        out.changes.insert(out.changes.end(), std::make_move_iterator(returns.begin()),
                           std::make_move_iterator(returns.end()));
    }
    return out;
}

}  // namespace korvaden
