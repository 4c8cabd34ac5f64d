// The schedule on Windows: a task in Task Scheduler's root folder for the
// current user, registered from the XML that taskXml() builds, through
// Task Scheduler's COM interface.
#include "app/schedule.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "db/filetrust.h"
#include "db/paths.h"
#include "db/text.h"

#include <windows.h>
#include <ntsecapi.h>
#include <oleauto.h>
#include <taskschd.h>

#include <filesystem>

namespace korvaden {

namespace {

// Releases a COM interface.
template <typename T>
struct Com {
    // The one reference this object owns; null until a call has filled it through out().
    T *p = nullptr;
    Com() = default;
    // A copy would release the same reference a second time.
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    ~Com()
    {
        if (p)
            p->Release();
    }
    // For calls that return an interface through a pointer. It does not release what is already
    // held, so each object is to be filled only once.
    T **out() { return &p; }
    T *operator->() const { return p; }
};

// Owns a COM string. The default constructor leaves b null, so that a getter can fill it through
// &b; SysFreeString() accepts null.
struct Bstr {
    BSTR b;
    // SysAllocString() makes its own copy, so the temporary wide string may end with this line.
    explicit Bstr(const std::string &utf8) : b(SysAllocString(text::toWide(utf8).c_str())) {}
    Bstr() : b(nullptr) {}
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    ~Bstr() { SysFreeString(b); }
    std::string utf8() const { return b ? text::fromWide(b) : std::string(); }
};

// The system's text with the code behind it, such as "Access is denied. (0x80070005)" on an
// English system; with no text known, "error 0x80070005" alone.
std::string hresultText(HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    wchar_t *buffer = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // System messages end with a line break, which trimming removes so that the code can follow on
    // the same line.
    std::string out = buffer ? std::string(text::trimmed(text::fromWide(buffer))) : std::string();
    // FORMAT_MESSAGE_ALLOCATE_BUFFER leaves the buffer to the caller; null, after a failure, is
    // fine here.
    LocalFree(buffer);
    return out.empty() ? std::string("error ") + code : out + " (" + code + ")";
}

// COM for this thread, as long as the object lives (a thread of the window
// may have it already, in another model: that one is used).
struct ComThread {
    bool mine = false;
    ComThread()
    {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Also true for S_FALSE, when the thread already had COM in this model: that call needs
        // its CoUninitialize() too. If the model differs, the call failed and must not be
        // balanced.
        mine = SUCCEEDED(hr);
    }
    ~ComThread()
    {
        if (mine)
            CoUninitialize();
    }
};

// Task Scheduler's root folder, connected as the current user.
void rootFolder(Com<ITaskFolder> &root)
{
    Com<ITaskService> service;
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void **>(service.out()));
    if (SUCCEEDED(hr)) {
        // Four empty values mean this computer and the user this process runs as.
        VARIANT none;
        VariantInit(&none);
        hr = service->Connect(none, none, none, none);
    }
    Bstr slash("\\");
    // Each step runs only if the one before succeeded, so hr still holds the first failure when it
    // is reported.
    if (SUCCEEDED(hr))
        hr = service->GetFolder(slash.b, root.out());
    if (FAILED(hr))
        throw ScheduleError(render(msg::kScheduleTaskSchedulerFailed, {hresultText(hr)}));
}

std::string dateText(DATE date)
{
    SYSTEMTIME t{};
    // A zero date stands for no time at all and gives an empty text, which stateOfTask() relies
    // on.
    if (date == 0 || !VariantTimeToSystemTime(date, &t))
        return {};
    char out[32];
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return out;
}

// "DOMAIN\name" of the current user.
std::string currentUserId()
{
    std::vector<unsigned char> sid = currentUserSid();
    if (sid.empty())
        return {};
    wchar_t name[256], domain[256];
    // Counted in characters, and overwritten by the call. A name that does not fit makes the
    // lookup fail, and the empty result stops installSchedule().
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use))
        return {};
    return text::fromWide(domain) + "\\" + text::fromWide(name);
}

// True when the user, or a group of theirs, holds the right to log on as
// a batch job and none of them is denied it: what a task that runs
// whether the user is logged on or not, without a stored password (S4U),
// needs. False when the rights cannot be read (a policy that lets
// ordinary users not look at them).
bool mayLogOnAsBatchJob()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // This first call is expected to fail; it only tells the size the buffer needs.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    // Holds bare pointers into user and buffer, so both must stay alive and unchanged until the
    // loop over the rights is done.
    std::vector<PSID> sids;
    // The user's own SID is not part of the token's group list, so it is added separately.
    std::vector<unsigned char> user = currentUserSid();
    if (!user.empty())
        sids.push_back(user.data());
    if (size > 0 && GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
        const auto *groups = reinterpret_cast<const TOKEN_GROUPS *>(buffer.data());
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            if (groups->Groups[i].Attributes & SE_GROUP_ENABLED)
                sids.push_back(groups->Groups[i].Sid);
    }
    CloseHandle(token);

    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy) != 0)
        return false;
    bool granted = false;
    bool denied = false;
    for (const PSID sid : sids) {
        PLSA_UNICODE_STRING rights = nullptr;
        ULONG count = 0;
        // An account with no rights of its own is reported as an error as well, so this moves on
        // to the next one.
        if (LsaEnumerateAccountRights(policy, sid, &rights, &count) != 0)
            continue;
        for (ULONG i = 0; i < count; ++i) {
            // Length counts bytes and no closing zero is promised: "SeBatchLogonRight" has 34
            // bytes, hence 17 characters.
            const std::wstring right(rights[i].Buffer, rights[i].Length / sizeof(wchar_t));
            granted = granted || right == L"SeBatchLogonRight";
            denied = denied || right == L"SeDenyBatchLogonRight";
        }
        LsaFreeMemory(rights);
    }
    LsaClose(policy);
    // A denial through any one group outweighs every grant.
    return granted && !denied;
}

// korvaden.exe beside this program (korvaden.com's console would open at
// night, and closing it would stop the copy).
std::string windowProgram()
{
    const std::filesystem::path self = pathFromUtf8(executablePath());
    std::filesystem::path exe = self;
    exe.replace_extension(".exe");
    std::error_code ec;
    // An empty path is tested too, since it would have become a bare ".exe" looked up in the
    // current folder.
    if (self.empty() || !std::filesystem::is_regular_file(exe, ec))
        throw ScheduleError(render(msg::kScheduleNoProgram));
    return pathToUtf8(exe);
}

// The request the task's description tells ("korvaden --copy of the
// settings file F, every day at HH:MM."), as taskXml() writes it.
ScheduleRequest requestOfDescription(const std::string &description)
{
    ScheduleRequest r;
    const std::string head = "korvaden --copy of the settings file ";
    const std::string tail = ", every day at ";
    // Searched from the end, so that a settings path containing these same words is still split at
    // the right place.
    const std::size_t at = description.rfind(tail);
    // The last test keeps the length computed below from going under zero when the two fixed parts
    // overlap.
    if (!text::startsWith(description, head) || at == std::string::npos || at < head.size())
        return r;
    r.settingsFile = description.substr(head.size(), at - head.size());
    // Five characters take the time without the closing full stop: for "C:\a.ini" the tail starts
    // at 37 + 8 = 45, the time at 60, and "02:05." gives hour 2, minute 5.
    parseScheduleTime(description.substr(at + tail.size(), 5), r.hour, r.minute);
    return r;
}

// Every part is asked for separately, and one that cannot be read just leaves its field empty.
// settingsFile is used when the description names no file.
ScheduleState stateOfTask(IRegisteredTask &task, const std::string &settingsFile)
{
    ScheduleState s;
    s.set = true;
    s.settingsFile = settingsFile;
    Com<ITaskDefinition> definition;
    Com<IRegistrationInfo> info;
    Bstr description;
    if (SUCCEEDED(task.get_Definition(definition.out())) && SUCCEEDED(definition->get_RegistrationInfo(info.out())))
        info->get_Description(&description.b);
    const ScheduleRequest request = requestOfDescription(description.utf8());
    if (!request.settingsFile.empty()) {
        s.settingsFile = request.settingsFile;
        s.time = scheduleTime(request.hour, request.minute);
    }
    DATE next = 0;
    if (SUCCEEDED(task.get_NextRunTime(&next)))
        s.nextRun = dateText(next);
    LONG result = 0;
    DATE last = 0;
    if (SUCCEEDED(task.get_LastTaskResult(&result)) && SUCCEEDED(task.get_LastRunTime(&last))) {
        // Tested first, because a task that never ran has no exit code worth showing.
        if (static_cast<unsigned long>(result) == 0x41303 || dateText(last).empty())   // SCHED_S_TASK_HAS_NOT_RUN
            s.lastResult = "not run yet";
        else if (static_cast<unsigned long>(result) == 0x41301)   // SCHED_S_TASK_RUNNING
            s.lastResult = "running since " + dateText(last);
        else
            s.lastResult = "exit code " + std::to_string(result) + " at " + dateText(last);
    }
    Com<IPrincipal> principal;
    // Stays so if the principal cannot be read, and the task is then described as running only
    // while logged on.
    TASK_LOGON_TYPE logon = TASK_LOGON_NONE;
    // The definition may be null here, if fetching it failed above.
    if (definition.p && SUCCEEDED(definition->get_Principal(principal.out())))
        principal->get_LogonType(&logon);
    s.how = logon == TASK_LOGON_S4U ? "Task Scheduler, whether logged on or not" : "Task Scheduler, only while logged on";
    return s;
}

}  // namespace

ScheduleState scheduleStatus(const std::string &settingsFile)
{
    // Declared before the interfaces: objects are destroyed in reverse order, so these are
    // released while COM is still open for the thread.
    ComThread com;
    Com<ITaskFolder> root;
    rootFolder(root);
    Com<IRegisteredTask> task;
    Bstr name(taskName(settingsFile));
    if (FAILED(root->GetTask(name.b, task.out())))
        return {};
    return stateOfTask(*task.p, settingsFile);
}

std::vector<ScheduleState> allSchedules()
{
    ComThread com;
    Com<ITaskFolder> root;
    rootFolder(root);
    Com<IRegisteredTaskCollection> tasks;
    std::vector<ScheduleState> out;
    // Hidden tasks are left out of the list unless asked for.
    if (FAILED(root->GetTasks(TASK_ENUM_HIDDEN, tasks.out())))
        return out;
    LONG count = 0;
    tasks->get_Count(&count);
    // Task Scheduler's collections count from 1.
    for (LONG i = 1; i <= count; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        Com<IRegisteredTask> task;
        if (FAILED(tasks->get_Item(index, task.out())))
            continue;
        Bstr name;
        task->get_Name(&name.b);
        if (!text::startsWith(name.utf8(), "korvaden "))
            continue;
        // No settings file is known beforehand, so the description is the only source; a task with
        // the right name but another kind of description is dropped below.
        ScheduleState s = stateOfTask(*task.p, {});
        if (!s.settingsFile.empty())
            out.push_back(std::move(s));
    }
    return out;
}

std::string installSchedule(const ScheduleRequest &request)
{
    // The program and the user are settled before the scheduler is touched, so a failure here
    // leaves an earlier task as it was.
    const std::string program = windowProgram();
    const std::string user = currentUserId();
    if (user.empty())
        throw ScheduleError(render(msg::kScheduleTaskSchedulerFailed, {"the current user cannot be named"}));
    const bool s4u = mayLogOnAsBatchJob();
    SYSTEMTIME today{};
    GetLocalTime(&today);
    char date[16];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", today.wYear, today.wMonth, today.wDay);
    const std::string name = taskName(request.settingsFile);

    ComThread com;
    Com<ITaskFolder> root;
    rootFolder(root);
    Bstr taskPath(name);
    Bstr xml(taskXml(program, request, user, s4u, date));
    VARIANT none;
    VariantInit(&none);
    VARIANT userId;
    VariantInit(&userId);
    userId.vt = VT_BSTR;
    Bstr userText(user);
    // The variant only borrows the string from userText, which frees it; clearing the variant as
    // well would free it twice.
    userId.bstrVal = userText.b;
    // Create or replace: one task per settings file.
    Com<IRegisteredTask> task;
    // The logon type has to match the one in the XML, so both come from the same s4u. The empty
    // values are the password, which neither type needs, and the access rights, left at their
    // default.
    const HRESULT hr = root->RegisterTask(taskPath.b, xml.b, TASK_CREATE_OR_UPDATE, userId, none,
                                          s4u ? TASK_LOGON_S4U : TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr))
        throw ScheduleError(render(msg::kScheduleTaskFailed, {name, hresultText(hr)}));
    return render(msg::kScheduledTask, {request.settingsFile, scheduleTime(request.hour, request.minute), name,
                                        render(s4u ? msg::kScheduleWhetherLoggedOn : msg::kScheduleWhileLoggedOn)});
}

void removeSchedule(const std::string &settingsFile)
{
    ComThread com;
    Com<ITaskFolder> root;
    rootFolder(root);
    Bstr name(taskName(settingsFile));
    Com<IRegisteredTask> task;
    if (FAILED(root->GetTask(name.b, task.out())))
        return;
    const HRESULT hr = root->DeleteTask(name.b, 0);
    if (FAILED(hr))
        throw ScheduleError(render(msg::kScheduleTaskFailed, {taskName(settingsFile), hresultText(hr)}));
}

}  // namespace korvaden
