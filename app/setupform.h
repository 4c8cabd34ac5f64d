#pragma once

#include "db/error.h"
#include "db/settings.h"

#include <map>
#include <string>
#include <vector>

namespace korvaden {

// The settings file as a form, for the setup windows of both shells: which
// fields there are, what they show, how they are checked and saved. No
// toolkit here; each window makes its own controls from setupFields().

// One field: a key of one section of the settings file.
struct FormField {
    enum class Kind {
        Text,
        Password,   // shown masked
        Choice,     // one of `choices`
        Editable,   // a text, with choices offered (the site's roles)
        File,       // a text, with a file chooser beside it
    };
    std::string section;   // "dbplova", "dbkorvaden", "copy", "leavers"
    std::string key;       // as in the file: "HostName"
    std::string label;     // for the window, '&' before its accelerator
    Kind kind = Kind::Text;
    std::vector<std::string> choices = {};
    std::string defaultValue = {};   // what the program takes when the key is not there

    // "dbplova.HostName": a field's name in a form's values.
    std::string id() const { return section + "." + key; }
};

// Every key the example settings file lists, section by section in the
// file's order: the fields in reading (and Tab) order.
const std::vector<FormField> &setupFields();
// The field of `section` and `key`; null when there is none.
const FormField *setupField(const std::string &section, const std::string &key);
// The group titles of the sections, in order ("School database", ...).
std::string sectionTitle(const std::string &section);

// The values of a form, by field id.
using FormValues = std::map<std::string, std::string>;

// A value the program's rules refuse: the field (its id; empty when the
// message names none) and the program's message.
class FieldError : public Error {
public:
    KORVADEN_FORCE_INLINE FieldError(const std::string &message, std::string field)
        : Error(message), m_field(std::move(field)) {}
    const std::string &field() const noexcept { return m_field; }

private:
    std::string m_field;
};

class SetupForm {
public:
    enum class State {
        Loaded,   // the file's values
        New,      // no file yet: the example's values; saving makes it
        Broken,   // the file does not load: nothing shown, nothing saved over it
    };

    // The form of the settings file `file` (an absolute path). A missing
    // file takes `exampleText`'s values, with `libraryBeside`, when not
    // empty, as both connections' LibraryLocation (the client library
    // installed beside the program). A file that does not load keeps its
    // message in message().
    static SetupForm open(const std::string &file, const std::string &exampleText,
                          const std::string &libraryBeside = {});

    State state() const { return m_state; }
    const std::string &file() const { return m_file; }
    // Why the file did not load (Broken), or what a new file means (New).
    const std::string &message() const { return m_message; }
    // Each field's value: the file's, or its default (empty when Broken).
    const FormValues &values() const { return m_values; }

    // The settings `values` give, checked by the program's own rules, as
    // the next run will read them. Throws FieldError naming the field.
    Settings check(const FormValues &values) const;
    // Writes the settings file: only the values that differ from the
    // file's, in place, every other line kept (ini::assign); made whole in
    // a private temporary file in the same folder and renamed over the
    // file, which is then read back as a run reads it. Throws FieldError
    // (a field refused, nothing written) or SettingsError (the file or its
    // folder another user owns or can change, or it cannot be written).
    void save(const FormValues &values);

private:
    std::string textWith(const FormValues &values) const;

    State m_state = State::Loaded;
    std::string m_file;
    std::string m_message;
    std::string m_text;          // the file's text, or the example's
    FormValues m_inText;         // the values the text holds, by field id
    FormValues m_values;
};

// Writes `content` as the settings file `file`: a temporary file beside it,
// private from its creation (mode 600 with O_EXCL; on Windows an access
// list of the user and SYSTEM alone), renamed over `file`. Refused, with
// the program's message, when `file` exists and is not private and the
// user's, or a folder up its path can be changed by another user. Throws
// SettingsError.
void writeSettingsFile(const std::string &file, const std::string &content);

}  // namespace korvaden
