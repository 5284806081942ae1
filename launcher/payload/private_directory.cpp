#include "payload/private_directory.h"

#include "platform/system.h"

namespace {

constexpr DWORD inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The current user's SID, copied into `buffer`; false with the system's code on failure.
bool current_user(unsigned char (&buffer)[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)]) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return read != 0;
}

}  // namespace

bool create_private_directory(const wchar_t* path) {
  alignas(TOKEN_USER) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  if (!current_user(user)) {
    return false;
  }
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) {
    return false;
  }
  alignas(ACL) unsigned char
      acl_buffer[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  auto* acl = reinterpret_cast<ACL*>(acl_buffer);
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS, user_sid) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS, system) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, /* present */ TRUE, acl, /* defaulted */ FALSE) ||
      // Protected: the parent folder's inheritable entries do not reach it.
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, /* inherit handle */ FALSE};
  // Fails with ERROR_ALREADY_EXISTS on anything already there: a directory, file or link.
  return sys.CreateDirectoryW(path, &attributes) != 0;
}
