#include "sync/updates/decisions.h"

#include "sync/copy/namemarkup.h"
#include "sync/syncmessages.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>
#include <unordered_map>

namespace korvaden {

bool UpdateChange::changes(UpdateField field) const
{
    return std::any_of(set.begin(), set.end(), [&](const auto &s) { return s.first == field; });
}

bool wordpressTakesEmail(std::string_view email)
{
    if (email.size() < 6)
        return false;
    const std::size_t at = email.find('@', 1);
    if (at == std::string_view::npos)
        return false;
    const std::string_view local = email.substr(0, at);
    const std::string_view domain = email.substr(at + 1);
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    constexpr std::string_view kLocalMarks = "!#$%&'*+/=?^_`{|}~.-";
    if (local.empty())
        return false;
    for (const char c : local)
        if (!alnum(c) && kLocalMarks.find(c) == std::string_view::npos)
            return false;
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return false;
    std::size_t labels = 0;
    for (std::size_t from = 0; from <= domain.size(); ++labels) {
        const std::size_t dot = std::min(domain.find('.', from), domain.size());
        const std::string_view label = domain.substr(from, dot - from);
        from = dot + 1;
        if (label.empty() || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!alnum(c) && c != '-')
                return false;
    }
    return labels >= 2;
}

namespace {

using Kind = UpdateEntry::Kind;

bool configured(const UpdateSettings &s, UpdateField field)
{
    switch (field) {
    case UpdateField::Email:
        return s.email;
    case UpdateField::DisplayName:
        return s.displayName;
    case UpdateField::NiceName:
        return s.niceName;
    }
    return false;
}

std::string_view siteValue(const MarkedUser &m, UpdateField field)
{
    return field == UpdateField::Email ? m.email : field == UpdateField::DisplayName ? m.displayName : m.niceName;
}

std::string_view schoolValue(const ActiveStudents::Student &s, UpdateField field)
{
    return field == UpdateField::Email ? s.email : field == UpdateField::DisplayName ? s.displayName : s.niceName;
}

// What the rules look at for one marked user.
struct UserLook {
    const MarkedUser &user;
    const ActiveStudents::Student &student;
    const std::optional<Written> &written;   // none: no row, or one that cannot be read
};

// One row of the decisions on a whole user: when it applies, whether it
// is told (else the leavers' pass tells it) and why it is left alone. The
// first that applies decides; none: its columns are looked at one by one.
struct UserRule {
    bool (*applies)(const UserLook &);
    const MessageText *why;   // none: not this pass's to tell
};

const UserRule kUserRules[] = {
    // Rows of a key twice: the leavers' pass leaves the user alone, and
    // tells it.
    {[](const UserLook &l) { return l.user.twice; }, nullptr},
    // The login no longer matches the student at its id (another person at
    // an id used again, or a corrected first name): nothing of it is the
    // copy's to change; the leavers' pass tells it, by its own rule.
    {[](const UserLook &l) { return l.user.login != l.student.login; }, nullptr},
    // A record this program did not write.
    {[](const UserLook &l) { return l.user.written && !l.written; }, &msg::kUpdateWrittenUnreadable},
};

// What the rules look at for one column of a user.
struct FieldLook {
    std::string_view site;                      // as the site has it
    std::string_view school;                    // as the copy would write it today
    const std::optional<std::string> &recorded;  // as the copy wrote it, when recorded
};

// One row of the decisions on one column. The first that applies decides.
struct FieldRule {
    bool (*applies)(const FieldLook &);
    std::optional<Kind> told;   // none: nothing told, nothing changed
    const MessageText *why;     // %1: the column
};

const FieldRule kFieldRules[] = {
    // As the copy would write it: nothing to change.
    {[](const FieldLook &l) { return l.site == l.school; }, {}, nullptr},
    // Unknown what the copy wrote: it may be an administrator's edit.
    {[](const FieldLook &l) { return !l.recorded.has_value(); }, Kind::NoRecord, &msg::kUpdateNoRecord},
    {[](const FieldLook &l) { return *l.recorded != l.site; }, Kind::ChangedOnSite, &msg::kUpdateChangedOnSite},
    // Still what the copy wrote, and the school has another: a change, if
    // the new value passes the checks.
    {[](const FieldLook &) { return true; }, Kind::Update, nullptr},
};

// What the checks of a new value look at.
struct CheckLook {
    UpdateField field;
    const MarkedUser &user;
    const ActiveStudents::Student &student;
    std::string_view value;
    const UpdateFacts &facts;
    // The other active students with the same e-mail (ASCII case folded).
    const std::vector<int> *sharing;
};

// One check of a new value: the reason it is not written, or "".
struct Check {
    std::string (*refuses)(const CheckLook &);
};

const Check kChecks[] = {
    // The e-mail is what "Lost your password?" mails to: never emptied,
    // never one WordPress would refuse, never one another user can sign in
    // with or receives mail at.
    {[](const CheckLook &l) {
         return l.field == UpdateField::Email && l.value.empty() ? render(msg::kUpdateEmptyEmail) : std::string();
     }},
    // Read cut, it would be another address, as the copy refuses it.
    {[](const CheckLook &l) {
         if (l.field != UpdateField::Email || l.student.emailCutCharacters == 0)
             return std::string();
         SiteUser user;
         user.cuts.push_back(CutValue{"correo_alumno", l.student.emailCutCharacters, l.student.emailCutSize});
         return cutValue(user)->reason;
     }},
    {[](const CheckLook &l) {
         return l.field == UpdateField::Email && !wordpressTakesEmail(l.value) ? render(msg::kUpdateInvalidEmail)
                                                                               : std::string();
     }},
    {[](const CheckLook &l) {
         if (l.field != UpdateField::Email)
             return std::string();
         const auto it = l.facts.emailTaken.find(l.user.id);
         return it != l.facts.emailTaken.end() ? render(msg::kUpdateEmailTaken, {std::to_string(it->second)})
                                                : std::string();
     }},
    {[](const CheckLook &l) {
         if (l.field != UpdateField::Email || !l.sharing || l.sharing->empty())
             return std::string();
         return render(msg::kUpdateEmailShared, {std::to_string(l.sharing->front())});
     }},
    // A name with markup, as the copy refuses it.
    {[](const CheckLook &l) {
         if (l.field == UpdateField::Email)
             return std::string();
         SiteUser user;
         (l.field == UpdateField::DisplayName ? user.displayName : user.niceName) = std::string(l.value);
         const std::optional<CopyRefusal> markup = nameMarkup(user);
         return markup ? markup->reason : std::string();
     }},
    // What the site's column cannot take.
    {[](const CheckLook &l) {
         if (!l.facts.judge)
             return std::string();
         const std::optional<Obstacle> o = l.facts.judge->judgeValue(std::string(columnOf(l.field)), std::string(l.value));
         return o ? o->reason : std::string();
     }},
};

UpdateEntry entryOf(Kind kind, const MarkedUser &m, std::optional<UpdateField> field = std::nullopt)
{
    UpdateEntry e;
    e.kind = kind;
    e.id = m.id;
    e.login = m.login;
    e.field = field;
    return e;
}

std::optional<Written> writtenOfUser(const MarkedUser &m)
{
    return m.written ? Written::read(*m.written) : std::nullopt;
}

// E-mails as one where they are equal but for the case of ASCII letters
// (Ana@x.org is ana@x.org), as the e-mail notes compare them, without a
// folded copy of each: a school's every student is looked up.
char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
struct FoldedHash {
    std::size_t operator()(std::string_view s) const
    {
        std::size_t h = 1469598103934665603ull;   // FNV-1a
        for (const char c : s)
            h = (h ^ static_cast<unsigned char>(folded(c))) * 1099511628211ull;
        return h;
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return folded(x) == folded(y);
               });
    }
};

std::string counted(std::size_t n, const MessageText &one, const MessageText &many)
{
    return n == 1 ? render(one) : render(many, {std::to_string(n)});
}

// The e-mails a change would write (after the column's rules), by user.
template <typename Visit>
void eachNewEmail(const std::vector<MarkedUser> &marked, const ActiveStudents &active, const UpdateOptions &options,
                  Visit visit)
{
    if (!options.settings.email)
        return;
    for (const MarkedUser &m : marked) {
        const std::optional<ActiveStudents::Student> student = active.find(m.id);
        if (!student)
            continue;
        const std::optional<Written> written = writtenOfUser(m);
        const UserLook look{m, *student, written};
        if (std::any_of(std::begin(kUserRules), std::end(kUserRules), [&](const UserRule &r) { return r.applies(look); }))
            continue;
        const std::optional<std::string> none;
        const FieldLook field{m.email, student->email, written ? written->email : none};
        const FieldRule &rule = *std::find_if(std::begin(kFieldRules), std::end(kFieldRules),
                                              [&](const FieldRule &r) { return r.applies(field); });
        if (rule.told == Kind::Update)
            visit(m, *student);
    }
}

}  // namespace

std::vector<NewEmail> newEmails(const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                                const UpdateOptions &options)
{
    std::vector<NewEmail> out;
    eachNewEmail(marked, active, options, [&](const MarkedUser &m, const ActiveStudents::Student &s) {
        if (wordpressTakesEmail(s.email))
            out.push_back(NewEmail{m.id, std::string(s.email)});
    });
    return out;
}

UpdateDecisions decideUpdates(const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                              const UpdateFacts &facts, const UpdateOptions &options)
{
    UpdateDecisions out;
    UpdateOutcome &o = out.outcome;
    o.preview = options.preview;
    o.acting = options.settings.action == UpdateSettings::Action::Apply;

    // The other active students with each new e-mail: one look at every
    // student, and only where an e-mail would change.
    // The keys are the students' own e-mails, which `active` holds.
    std::unordered_map<std::string_view, std::vector<int>, FoldedHash, FoldedEqual> sharing;
    eachNewEmail(marked, active, options, [&](const MarkedUser &, const ActiveStudents::Student &s) {
        if (!s.email.empty())
            sharing.try_emplace(s.email);
    });
    if (!sharing.empty())
        active.forEach([&](const ActiveStudents::Student &s) {
            if (s.email.empty())
                return;
            const auto it = sharing.find(s.email);
            if (it != sharing.end())
                it->second.push_back(s.id);
        });

    // What each user's write would hold: the columns it updates and those
    // --adopt records (a record alone is never limited).
    struct Pending {
        int id = 0;
        std::optional<std::string> writtenBefore;
        Written written;
        std::vector<std::size_t> updateEntries;
        std::vector<std::tuple<UpdateField, std::string, std::string>> updates;   // column, site, school
        std::vector<std::pair<UpdateField, std::string>> records;                  // column, site
        std::optional<std::size_t> recordedEntry;
    };
    std::vector<Pending> pending;
    // What a share of the limit is of: the marked users of active
    // students, those the pass compares.
    std::size_t compared = 0;
    for (const MarkedUser &m : marked) {
        // Leavers are the leavers' pass's.
        const std::optional<ActiveStudents::Student> student = active.find(m.id);
        if (!student)
            continue;
        const std::optional<Written> written = writtenOfUser(m);
        const UserLook look{m, *student, written};
        const auto userRule = std::find_if(std::begin(kUserRules), std::end(kUserRules),
                                           [&](const UserRule &r) { return r.applies(look); });
        if (!m.twice)
            ++compared;
        if (userRule != std::end(kUserRules)) {
            if (userRule->why) {
                UpdateEntry e = entryOf(Kind::LeftAlone, m);
                e.detail = render(*userRule->why);
                o.entries.push_back(std::move(e));
            }
            continue;
        }

        Pending p;
        p.id = m.id;
        p.writtenBefore = m.written;
        p.written = written.value_or(Written{});
        std::string recorded;   // the columns --adopt records, named
        for (const UpdateField f : kUpdateFields) {
            if (!configured(options.settings, f))
                continue;
            const FieldLook field{siteValue(m, f), schoolValue(*student, f), p.written.of(f)};
            const FieldRule &rule = *std::find_if(std::begin(kFieldRules), std::end(kFieldRules),
                                                  [&](const FieldRule &r) { return r.applies(field); });
            const std::string column(columnOf(f));
            if (!rule.told) {
                // As the copy would write it, and not recorded so: --adopt
                // records it.
                if (options.adopt && field.recorded != std::optional<std::string>(field.site)) {
                    p.records.emplace_back(f, std::string(field.site));
                    recorded += (recorded.empty() ? "" : ", ") + column;
                }
                continue;
            }
            UpdateEntry e = entryOf(*rule.told, m, f);
            if (rule.why) {
                e.detail = render(*rule.why, {column});
            } else {
                std::vector<int> others;
                if (const auto share = sharing.find(field.school); share != sharing.end())
                    std::copy_if(share->second.begin(), share->second.end(), std::back_inserter(others),
                                 [&](int id) { return id != m.id; });
                const CheckLook checkLook{f, m, *student, field.school, facts, &others};
                for (const Check &check : kChecks)
                    if (std::string why = check.refuses(checkLook); !why.empty()) {
                        e.kind = Kind::Refused;
                        e.detail = column + ": " + why;
                        break;
                    }
            }
            if (e.kind == Kind::Update) {
                e.before = std::string(field.site);
                e.after = std::string(field.school);
                p.updateEntries.push_back(o.entries.size());
                p.updates.emplace_back(f, e.before, e.after);
            }
            o.entries.push_back(std::move(e));
        }
        if (!recorded.empty()) {
            p.recordedEntry = o.entries.size();
            UpdateEntry e = entryOf(Kind::Recorded, m);
            e.detail = recorded;
            o.entries.push_back(std::move(e));
        }
        if (!p.updates.empty() || !p.records.empty())
            pending.push_back(std::move(p));
    }

    // The limit: more users to update than it allows is taken for a fault
    // of the school's data (an import gone wrong, another school's export),
    // and holds back every update; what --adopt records is not limited.
    const std::size_t updating = o.users(Kind::Update);
    const Limit &bound = options.settings.limit;
    const std::size_t limit = options.allowUpdates.value_or(bound.boundFor(compared));
    if (o.acting && updating > limit) {
        o.held = UpdateOutcome::Hold::OverLimit;
        const std::string which =
            options.allowUpdates ? render(msg::kUpdateLimitAllowed, {std::to_string(*options.allowUpdates)})
            : bound.kind == Limit::Kind::Count
                ? render(msg::kLimitCount, {bound.text()})
                : render(msg::kUpdateLimitShare, {bound.text(), std::to_string(compared)});
        o.heldMessage = render(msg::kUpdatesOverLimit, {counted(updating, msg::kOneUser, msg::kUsers),
                                                        std::to_string(limit), std::to_string(updating), which});
    }
    const bool updatesGo = o.acting && o.held == UpdateOutcome::Hold::None;
    for (Pending &p : pending) {
        UpdateChange change;
        change.id = p.id;
        change.writtenBefore = std::move(p.writtenBefore);
        for (auto &[f, site] : p.records) {
            p.written.of(f) = site;
            change.site.emplace_back(f, std::move(site));
        }
        if (updatesGo) {
            for (auto &[f, site, school] : p.updates) {
                p.written.of(f) = school;
                change.site.emplace_back(f, std::move(site));
                change.set.emplace_back(f, std::move(school));
            }
            change.entries = std::move(p.updateEntries);
        }
        if (p.recordedEntry)
            change.entries.push_back(*p.recordedEntry);
        if (change.entries.empty())
            continue;
        change.writtenAfter = p.written.text();
        out.changes.push_back(std::move(change));
    }
    return out;
}

}  // namespace korvaden
