#include "files/private_directory.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "files/long_path.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

// TOKEN_USER and the SID it points to.
alignas(8) unsigned char token_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
const SID* user_sid = nullptr;

size_t sid_size(const SID* sid) {
  return offsetof(SID, SubAuthority) + sid->SubAuthorityCount * sizeof(DWORD);
}

// S-1-5-18.
const SID local_system = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};

// An absolute security descriptor and its access list, built in place: the layouts are the
// documented ones, and building them here keeps advapi32's helpers out of the start.
struct PrivateDescriptor {
  SECURITY_DESCRIPTOR descriptor;
  alignas(
      8) unsigned char acl[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
};

void add_full_control(ACL* acl, const SID* sid) {
  auto* ace =
      reinterpret_cast<ACCESS_ALLOWED_ACE*>(reinterpret_cast<unsigned char*>(acl) + acl->AclSize);
  size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid_size(sid);
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  // Files and folders created below inherit the entry.
  ace->Header.AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  ace->Header.AceSize = static_cast<WORD>(size);
  ace->Mask = FILE_ALL_ACCESS;
  memcpy(&ace->SidStart, sid, sid_size(sid));
  acl->AclSize = static_cast<WORD>(acl->AclSize + size);
  ++acl->AceCount;
}

void build_private_descriptor(PrivateDescriptor& out, const SID* user) {
  memset(&out, 0, sizeof out);
  auto* acl = reinterpret_cast<ACL*>(out.acl);
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = sizeof(ACL);
  add_full_control(acl, user);
  add_full_control(acl, &local_system);
  out.descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
  // Protected: none of the parent folder's entries (a shared temporary folder's among them) flow
  // into it.
  out.descriptor.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  out.descriptor.Owner = const_cast<SID*>(user);
  out.descriptor.Dacl = acl;
}

}  // namespace

const SID* current_user_sid(DWORD& error) {
  if (user_sid != nullptr) {
    return user_sid;
  }
  HANDLE token = nullptr;
  if (!sys.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = GetLastError();
    return nullptr;
  }
  DWORD needed = 0;
  BOOL read = sys.GetTokenInformation(token, TokenUser, token_user, sizeof token_user, &needed);
  error = GetLastError();
  sys.CloseHandle(token);
  if (!read) {
    return nullptr;
  }
  user_sid = static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(token_user)->User.Sid);
  return user_sid;
}

DWORD create_private_directory(const wchar_t* path) {
  DWORD error = ERROR_SUCCESS;
  const SID* user = current_user_sid(error);
  if (user == nullptr) {
    return error;
  }
  PrivateDescriptor descriptor;
  build_private_descriptor(descriptor, user);
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor.descriptor,
                                    /* inherit */ FALSE};
  wchar_t long_form[long_form_capacity];
  // Fails with ERROR_ALREADY_EXISTS for anything at the name, a link included: nothing there is
  // ever adopted.
  if (sys.CreateDirectoryW(
          path_for_call(path, plain_directory_limit, long_form, long_form_capacity), &attributes)) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

HANDLE open_directory_hold(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  // Listing access takes part in sharing checks (attribute access alone would not); without
  // FILE_SHARE_DELETE every later open for deletion fails while this handle lives.
  HANDLE hold = sys.CreateFileW(
      path_for_call(path, plain_file_limit, long_form, long_form_capacity),
      FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      /* not inherited */ nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return hold == INVALID_HANDLE_VALUE ? nullptr : hold;
}

bool is_own_directory(HANDLE handle) {
  DWORD error = ERROR_SUCCESS;
  const SID* user = current_user_sid(error);
  // The attributes alone: the whole BY_HANDLE_FILE_INFORMATION also asks for the volume's serial
  // number, which costs wine a millisecond and more on every later start in cache mode.
  FILE_BASIC_INFO information;
  if (user == nullptr ||
      !sys.GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information) ||
      (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sys.GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const SID* found = static_cast<const SID*>(owner);
  bool same = found != nullptr && found->SubAuthorityCount == user->SubAuthorityCount &&
              memcmp(found, user, sid_size(user)) == 0;
  LocalFree(descriptor);
  return same;
}

OwnedHandle hold_own_directory(const wchar_t* path) {
  OwnedHandle hold(open_directory_hold(path));
  if (hold && !is_own_directory(hold.get())) {
    hold.reset();
  }
  return hold;
}

bool maker_alive(DWORD process_id, uint64_t created_from, uint64_t created_until) {
  OwnedHandle process(sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                      /* inherit */ FALSE, process_id));
  if (!process) {
    // No such process; any other refusal may be the maker's.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  if (sys.WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    return false;
  }
  FILETIME created, exited, kernel, user;
  if (!sys.GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return true;
  }
  uint64_t started = uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  return started >= created_from && started <= created_until;
}
