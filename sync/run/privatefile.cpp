/*
 * Creates a file whose access list names just the current user and the local system account. It
 * gathers both SIDs, builds a protected descriptor around them and hands that to the call that
 * creates the file. Each failing step returns early with a null handle and either a reason or a
 * Windows error code.
 */
#include "sync/run/privatefile.h"

#if defined(_WIN32)
#include "db/filetrust.h"
#include "db/text.h"
#include "sync/syncmessages.h"

#include <vector>

#include <windows.h>

namespace korvaden {

PrivateFile createPrivateFile(const std::string &file)
{
    PrivateFile made;
    std::vector<unsigned char> userSid = currentUserSid();
    if (userSid.empty()) {
        made.reason = render(msg::kPrivateUserUnknown);
        return made;
    }
    const PSID user = userSid.data();
    unsigned char systemBuffer[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemBuffer;
    PSID system = systemBuffer;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        made.reason = render(msg::kPrivateSystemUnknown);
        return made;
    }
    // Room for the header, two entries and both SIDs: with a 28-byte user SID and the 12-byte
    // system SID, 8 + 24 + 28 + 12 = 72 bytes.
    const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE))
                          + GetLengthSid(user) + GetLengthSid(system);
    std::vector<unsigned char> aclBuffer(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)
        || !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, user)
        || !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, system)
        || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        // Protected: the folder's inheritable entries are not added.
        || !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        made.reason = render(msg::kPrivateNoAccessList);
        return made;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // CREATE_NEW makes an existing file an error instead of opening it with its old access list.
    // The descriptor only points into aclBuffer, so that buffer must live until this call returns.
    const HANDLE handle = CreateFileW(text::toWide(file).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        made.error = GetLastError();
    else
        made.handle = handle;
    return made;
}

}  // namespace korvaden
#endif
