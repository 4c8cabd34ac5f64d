/*
 * Turns the text of a settings file into form fields and edited values back into text. One table
 * of fields drives both directions: opening looks up each field's value in the parsed text or
 * takes its default, and checking or saving compares each field with that parsed text to find what
 * to change. The form therefore keeps the raw text and the values parsed from it side by side, and
 * the two must be replaced together. Saving checks first, writes through a temporary file, loads
 * the result, and only then updates the form.
 */
#include "app/setupform.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "db/filetrust.h"
#include "db/ini.h"
#include "db/paths.h"
#include "db/text.h"
#include "sync/run/privatefile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace {

namespace fs = std::filesystem;

using Kind = FormField::Kind;

// Builds the fields of both connections in one loop, so their order here is the order on the form.
// A default must equal what the program takes when the key is absent, because textWith leaves out
// a missing key whose value is the default.
std::vector<FormField> makeFields()
{
    std::vector<FormField> out;
    const std::vector<std::string> yesNo{"false", "true"};
    for (const std::string section : {"dbplova", "dbkorvaden"}) {
        const ConnectionSettings d = ConnectionSettings::defaults(section);
        const bool site = section == "dbkorvaden";
        const auto add = [&](const char *key, const char *label, Kind kind, std::string value,
                             std::vector<std::string> choices = {}) {
            out.push_back(FormField{section, key, label, kind, std::move(choices), std::move(value)});
        };
        // The example file's order.
        add("HostName", "Host &name", Kind::Text, "");
        add("Port", "Po&rt", Kind::Text, std::to_string(d.port));
        add("Database", "&Database", Kind::Text, d.database);
        if (site)
            add("TablePrefix", "Ta&ble prefix", Kind::Text, d.tablePrefix);
        add("User", "&User", Kind::Text, d.user);
        add("Password", "Pass&word", Kind::Password, "");
        add("ClientCodepage", "Character s&et", Kind::Choice, d.clientCodepage, {"utf8", "utf8mb3", "utf8mb4"});
        add("LibraryLocation", "Client l&ibrary", Kind::File, d.libraryLocation);
        add("Protocol", "Pr&otocol", Kind::Choice, d.protocol, {"mysql-5"});
        add("TlsCaFile", "CA certi&ficate", Kind::File, d.tlsCaFile);
        add("TlsRequired", "Re&quire encryption", Kind::Choice, "false", yesNo);
        if (site)
            add("Tls", "Encr&yption", Kind::Choice, "on", {"on", "off"});
        add("ConnectTimeout", "Connect ti&me limit", Kind::Text, std::to_string(d.connectTimeout));
        add("ReadTimeout", "&Answer time limit", Kind::Text, std::to_string(d.readTimeout));
        add("WriteTimeout", "Sendin&g time limit", Kind::Text, std::to_string(d.writeTimeout));
    }
    const LeaverSettings leavers;
    out.push_back(FormField{"copy", "Role", "Ro&le", Kind::Editable, {}, ""});
    out.push_back(FormField{"leavers", "Action", "Lea&vers", Kind::Choice, {"report", "remove-role"}, "report"});
    out.push_back(FormField{"leavers", "Limit", "Ma&x. removals", Kind::Text, {}, leavers.limit.text()});
    return out;
}

std::string whereFile(const std::string &file)
{
    return render(msg::kSettingsWhereFile, {file});
}

// Ends every failed step of writeSettingsFile with a SettingsError naming the file; as it never
// returns, callers need no else after it.
[[noreturn]] void refuse(const std::string &file, const std::string &what)
{
    throw SettingsError(render(msg::kSettingsError, {whereFile(file), what}));
}

// The values `text` holds, by field id; a line the reader refuses ends the
// reading there (the text was read as settings already).
FormValues valuesIn(const std::string &file, std::string_view text)
{
    // Takes the byte order mark off this view only; the caller's text keeps it.
    FormValues out;
    if (text::startsWith(text, "\xEF\xBB\xBF"))
        text.remove_prefix(3);
    ini::Handler handler;
    // Nothing to do at a heading: the entry handler is given the section along with each key.
    handler.section = [](const std::string &, int) {};
    handler.entry = [&](const std::string &section, const std::string &key, std::string_view raw, int line) {
        // A key given twice keeps its last value. A SettingsError thrown by parseValue also ends
        // the reading, and the entries gathered before it stay.
        out[section + "." + key] = ini::parseValue(raw, ini::Place{file, line, section, key});
    };
    try {
        ini::read(file, text, handler);
    } catch (const SettingsError &) {
    }
    return out;
}

std::optional<std::string> readWhole(const std::string &file)
{
    // Binary, so that line endings reach the form unchanged and are not altered when the text is
    // written back.
    std::ifstream in(pathFromUtf8(file), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // An empty file is no failure: it gives an empty string, not nullopt.
    if (in.bad())
        return std::nullopt;
    return bytes.str();
}

}  // namespace

const std::vector<FormField> &setupFields()
{
    // Built at the first call and kept to the program's end, so the pointers setupField returns
    // stay valid.
    static const std::vector<FormField> fields = makeFields();
    return fields;
}

const FormField *setupField(const std::string &section, const std::string &key)
{
    for (const FormField &f : setupFields())
        if (f.section == section && f.key == key)
            return &f;
    return nullptr;
}

std::string sectionTitle(const std::string &section)
{
    if (section == "dbplova")
        return "School database";
    if (section == "dbkorvaden")
        return "Site database";
    if (section == "copy")
        return "Copy";
    // Any section other than the three above gets this title, so a new section needs its own case.
    return "Leavers";
}

SetupForm SetupForm::open(const std::string &file, const std::string &exampleText, const std::string &libraryBeside)
{
    SetupForm form;
    form.m_file = file;
    std::error_code ec;
    if (!fs::exists(pathFromUtf8(file), ec)) {
        form.m_state = State::New;
        form.m_text = exampleText;
        form.m_message = render(msg::kSetupNewFile, {file});
    } else {
        try {
            // Called only for what it throws; the values shown are parsed from the raw text
            // instead.
            loadSettings(file);
            form.m_text = readWhole(file).value_or("");
        } catch (const std::exception &error) {
            form.m_state = State::Broken;
            form.m_message = render(msg::kSetupBrokenFile, {errorMessage(error)});
            // Each field still gets an entry, though an empty one. The early return leaves the
            // text empty too, and check refuses a form in this state.
            for (const FormField &f : setupFields())
                form.m_values[f.id()] = "";
            return form;
        }
    }
    form.m_inText = valuesIn(file, form.m_text);
    for (const FormField &f : setupFields()) {
        const auto it = form.m_inText.find(f.id());
        // A key present with an empty value counts as held: it shows empty, not the default.
        form.m_values[f.id()] = it != form.m_inText.end() ? it->second : f.defaultValue;
    }
    // Set in the shown values but not in m_inText, so textWith sees a difference from the
    // example's text and writes the path when the form is saved.
    if (form.m_state == State::New && !libraryBeside.empty()) {
        form.m_values["dbplova.LibraryLocation"] = libraryBeside;
        form.m_values["dbkorvaden.LibraryLocation"] = libraryBeside;
    }
    return form;
}

// Gives the kept text with the changed values assigned, without touching the form or the disk.
std::string SetupForm::textWith(const FormValues &values) const
{
    std::vector<ini::Assignment> changes;
    for (const FormField &f : setupFields()) {
        const auto given = values.find(f.id());
        // A field left out of `values` counts as empty, not as unchanged: a HostName the file
        // holds would be blanked. Callers pass every field.
        const std::string value = given == values.end() ? std::string() : given->second;
        // A line break would split the value, and the rest would be read as a line of its own.
        if (value.find_first_of("\r\n") != std::string::npos)
            throw FieldError(render(msg::kSettingsError, {render(msg::kSettingsWhereFile, {m_file})
                                                              + render(msg::kSettingsWhereSection, {f.section})
                                                              + render(msg::kSettingsWhereKey, {f.key}),
                                                          render(msg::kSetupLineBreak)}),
                             f.id());
        // Take TlsRequired, whose default is "false". Absent from the text, "false" adds nothing
        // and "true" adds the key. If the text holds "true", choosing "false" is written out,
        // though it is the default.
        const auto held = m_inText.find(f.id());
        // Only what changes: a key the file does not have is added only
        // when its value is not what the program takes without it.
        if (held != m_inText.end() ? held->second != value : value != f.defaultValue)
            changes.push_back(ini::Assignment{f.section, f.key, value});
    }
    return ini::assign(m_text, changes);
}

Settings SetupForm::check(const FormValues &values) const
{
    // Saving passes through here as well, so a file that does not load is never overwritten by the
    // form.
    if (m_state == State::Broken)
        throw FieldError(m_message, "");
    const std::string text = textWith(values);
    Settings settings;
    try {
        // Judges the very text that save would write, so a refused value is found before the disk
        // is touched.
        settings = settingsFromText(m_file, text);
    } catch (const SettingsError &error) {
        const FormField *field = setupField(error.section(), error.key());
        // An error that matches no field of the form gets an empty id.
        throw FieldError(error.message(), field ? field->id() : std::string());
    }
    // The copy's own rule at its start: removing roles needs the role.
    if (settings.leavers.action == LeaverSettings::Action::RemoveRole && settings.copy.role.empty())
        throw FieldError(render(msg::kLeaversNeedRole, {"[leavers] Action = remove-role", m_file}), "copy.Role");
    return settings;
}

void SetupForm::save(const FormValues &values)
{
    // Throws before anything is written; the settings it returns are not needed here.
    check(values);
    const std::string text = textWith(values);
    writeSettingsFile(m_file, text);
    // Read back as the next run reads it.
    loadSettings(m_file);
    // Reached only when writing and loading both succeeded. From here the next save is compared
    // with the new text, so m_inText has to be parsed from it again.
    m_text = text;
    m_inText = valuesIn(m_file, m_text);
    m_values = values;
    m_state = State::Loaded;
    m_message.clear();
}

// The order matters: the folder is made and judged, then any existing file, and only then is the
// content written. The old file stays as it is until the final rename.
void writeSettingsFile(const std::string &file, const std::string &content)
{
    const fs::path path = pathFromUtf8(file);
    const fs::path folder = path.parent_path();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        // Only a folder made here has its permissions set, to the owner alone; one that was there
        // keeps its own.
        fs::create_directories(folder, ec);
        if (ec)
            refuse(file, render(msg::kEditFolderNotMade, {ec.message()}));
#if !defined(_WIN32)
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
    }
    // As at the start: whoever can change a folder up the file's path could
    // put another settings file in its place.
    if (const std::string problem = filetrust::settingsFolderProblem(file); !problem.empty())
        refuse(file, problem);
    // The file is opened so that the check gets the open file as well as its name. The pointer
    // closes it at the end of this block, also when refuse throws, so it is no longer open here
    // when the rename replaces it.
    if (fs::exists(path, ec)) {
#if defined(_WIN32)
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
#endif
        if (!f)
            refuse(file, render(msg::kSettingsUnreadable, {std::strerror(errno)}));
        if (const std::string problem = filetrust::secretsProblem(file, f.get()); !problem.empty())
            refuse(file, problem);
    }

    // Beside the file, so that the rename stays within one file system.
    const std::string temporary = file + "." + std::to_string(processId()) + ".tmp";
#if defined(_WIN32)
    const PrivateFile made = createPrivateFile(temporary);
    // A failure comes either as a reason in words or as a missing handle with an error number.
    if (!made.reason.empty())
        refuse(file, render(msg::kSetupNotSaved, {made.reason}));
    if (!made.handle)
        refuse(file, render(msg::kSetupNotSaved, {render(msg::kAccountsErrorNumber, {std::to_string(made.error)})}));
    DWORD written = 0;
    // Counts as written only when every byte went out and the flush succeeded; a short write skips
    // the flush.
    const bool ok = WriteFile(made.handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)
                    && written == content.size() && FlushFileBuffers(made.handle);
    // Fetched before CloseHandle, which may change the last error.
    const DWORD writeError = GetLastError();
    CloseHandle(made.handle);
    if (!ok) {
        DeleteFileW(text::toWide(temporary).c_str());
        refuse(file, render(msg::kSetupNotSaved, {render(msg::kAccountsErrorNumber, {std::to_string(writeError)})}));
    }
    if (!MoveFileExW(text::toWide(temporary).c_str(), text::toWide(file).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Kept before the delete, which may set an error of its own.
        const DWORD error = GetLastError();
        DeleteFileW(text::toWide(temporary).c_str());
        refuse(file, render(msg::kSetupNotReplaced, {render(msg::kAccountsErrorNumber, {std::to_string(error)})}));
    }
#else
    // Mode 600 from its creation: there is no moment at which others may read.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        refuse(file, render(msg::kSetupNotSaved, {std::strerror(errno)}));
    std::size_t done = 0;
    std::string failed;
    // One write may take less than it was offered. Of 1000 bytes, if the first call takes 600, the
    // next starts at offset 600 and offers 400. A call broken by a signal is simply tried again.
    while (done < content.size() && failed.empty()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR)
            failed = std::strerror(errno);
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that the file's name does not come to point at content not yet
    // on the disk.
    if (failed.empty() && ::fsync(fd) != 0)
        failed = std::strerror(errno);
    // Closed whatever happened before, but the first failure is the one reported.
    if (::close(fd) != 0 && failed.empty())
        failed = std::strerror(errno);
    if (!failed.empty()) {
        ::unlink(temporary.c_str());
        refuse(file, render(msg::kSetupNotSaved, {failed}));
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        refuse(file, render(msg::kSetupNotReplaced, {reason}));
    }
#endif
}

}  // namespace korvaden
