// Wine keeps no owner but its own. For the life of an AnotherOwner, every owner read through the
// seam is SYSTEM's, as Windows would report a folder that another account made.
#pragma once

#include "seam_hook.h"

class AnotherOwner {
 public:
  AnotherOwner()
      : hook_([](auto real, HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                 PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                 PSECURITY_DESCRIPTOR* descriptor) {
          DWORD read = real(handle, type, information, owner, group, dacl, sacl, descriptor);
          static SID system = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
          *owner = &system;
          return read;
        }) {}

 private:
  SeamHook<&SystemCalls::GetSecurityInfo> hook_;
};
