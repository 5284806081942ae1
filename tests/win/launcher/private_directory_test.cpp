// The parent's extraction directory as created: its access list read back, nothing that exists at
// the name ever adopted, the long form for long paths, and the hold that keeps others from
// deleting it.
#include "files/private_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "platform/windows_api.h"
#include "seam_hook.h"

// After <windows.h>, which it needs.
#include <sddl.h>

namespace {

// The system allocates the converted text, so it is copied into the result before LocalFree
// releases it. A SID that cannot be converted gives a marker text instead of ending the test.
std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return "(unreadable)";
  }
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

// A null SID is recorded as a failure together with its error code, and the test goes on. The
// const_cast is there only because PSID is a pointer to non-const.
std::string user_text() {
  DWORD error = 0;
  const SID* user = current_user_sid(error);
  EXPECT_NE(user, nullptr) << "error " << error;
  return user == nullptr ? "" : sid_text(const_cast<SID*>(user));
}

}  // namespace

TEST(PrivateDirectory, GrantsFullControlToTheUserAndSystemOnlyInheritedBelow) {
  ScratchDirectory scratch;
  std::wstring directory = scratch.path() + L"\\private";
  // Wine keeps the entries but not the protected flag: the descriptor is read as it is asked for.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::string owner_asked;
  // Starts as TRUE so that a creation without security attributes, which never reaches the
  // assignment in the hook, fails the check below. The zero in control works the same way.
  BOOL handle_inherited = TRUE;
  SeamHook<&SystemCalls::CreateDirectoryW> hook(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
        if (attributes != nullptr) {
          DWORD revision = 0;
          GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision);
          PSID owner = nullptr;
          BOOL defaulted = FALSE;
          if (GetSecurityDescriptorOwner(attributes->lpSecurityDescriptor, &owner, &defaulted) &&
              owner != nullptr) {
            // Kept as text because the owner pointer leads into the caller's descriptor, which
            // need not outlive this call.
            owner_asked = sid_text(owner);
          }
          handle_inherited = attributes->bInheritHandle;
        }
        return real(path, attributes);
      });
  ASSERT_EQ(create_private_directory(directory.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
  // Both bits must be set: the first says that an access list was given, the second keeps the
  // parent folder's inheritable entries out of it.
  EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED), SE_DACL_PRESENT | SE_DACL_PROTECTED);
  EXPECT_EQ(owner_asked, user_text());
  EXPECT_FALSE(handle_inherited);

  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The owner and the access list returned here point into the descriptor, so they are valid only
  // until the one LocalFree below, and neither is freed by itself.
  ASSERT_EQ(GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &acl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(sid_text(owner), user_text());
  ASSERT_NE(acl, nullptr);
  std::vector<std::string> holders;
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&header)));
    // Checked before the cast, because other entry types can have a different layout.
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    // Compared for equality, not as a mask: the entry must pass to files and folders below, and a
    // further flag, such as one marking it as inherited from the parent, would fail.
    EXPECT_EQ(header->AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
    // the PSID.
    holders.push_back(sid_text(&ace->SidStart));
  }
  LocalFree(descriptor);
  // Both lists are sorted because the order of the entries does not matter here. Comparing whole
  // vectors also catches a third holder or a repeated one.
  std::sort(holders.begin(), holders.end());
  // S-1-5-18 is the well-known SID of the Local System account.
  std::vector<std::string> expected = {user_text(), "S-1-5-18"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(holders, expected);
}

TEST(PrivateDirectory, NeverAdoptsWhatIsAtTheName) {
  ScratchDirectory scratch;
  std::wstring directory = scratch.path() + L"\\taken";
  create_directories(directory);
  write_file(directory + L"\\probe.dll", "planted");
  std::wstring file = scratch.path() + L"\\file";
  write_file(file, "a file");
  for (const std::wstring& path : {directory, file}) {
    EXPECT_EQ(create_private_directory(path.c_str()), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << narrow(path);
  }
  // The refused call must have neither added to the existing directory nor emptied it.
  EXPECT_EQ(list_directory(directory), std::vector<std::wstring>{L"probe.dll"});
  EXPECT_EQ(read_file(directory + L"\\probe.dll"), "planted");
  EXPECT_EQ(read_file(file), "a file");
  // A missing parent is not made: the temporary folder must exist.
  EXPECT_EQ(create_private_directory((scratch.path() + L"\\missing\\private").c_str()),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(path_exists(scratch.path() + L"\\missing"));
}

TEST(PrivateDirectory, UsesTheLongFormFrom248Units) {
  // CreateDirectoryW has a lower limit than MAX_PATH, since it leaves room for an 8.3 file name of
  // 12 units: 260 - 12 = 248, terminator included. So 247 units is the longest plain path.
  for (size_t length : {247u, 248u}) {
    SCOPED_TRACE(length);
    ScratchDirectory scratch;
    std::wstring parent = scratch.path() + L"\\p";
    // The 2 leaves room for "\\d", so the parent has 245 or 246 units and only the last folder
    // brings the path to the tested length.
    parent += std::wstring(length - parent.size() - 2, L'p');
    create_directories(parent);
    std::wstring directory = parent + L"\\d";
    ASSERT_EQ(directory.size(), length);
    std::vector<std::wstring> asked;
    SeamHook<&SystemCalls::CreateDirectoryW> hook(
        [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
          asked.push_back(path);
          return real(path, attributes);
        });
    EXPECT_EQ(create_private_directory(directory.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    // A single recorded call also shows that the long form is chosen beforehand, not tried after
    // the plain path has failed.
    EXPECT_EQ(asked, std::vector<std::wstring>{length < 248 ? directory : L"\\\\?\\" + directory});
    EXPECT_TRUE(path_exists(directory));
  }
}

TEST(PrivateDirectory, HoldKeepsOthersFromDeletingItUntilClosed) {
  ScratchDirectory scratch;
  std::wstring directory = scratch.path() + L"\\held";
  ASSERT_EQ(create_private_directory(directory.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
  write_file(directory + L"\\inside.txt", "inside");
  HANDLE hold = open_directory_hold(directory.c_str());
  ASSERT_NE(hold, nullptr);
  // What the sweep asks for, and what a deletion needs.
  HANDLE for_deletion =
      CreateFileW(directory.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // This open shares reading, writing and deletion, so the refusal comes from what the hold does
  // not share.
  EXPECT_EQ(for_deletion, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Its contents stay usable.
  EXPECT_EQ(read_file(directory + L"\\inside.txt"), "inside");
  // The directory has to be empty before the next step; otherwise RemoveDirectoryW would fail for
  // its contents and prove nothing about the hold.
  EXPECT_TRUE(DeleteFileW((directory + L"\\inside.txt").c_str()));
  EXPECT_FALSE(RemoveDirectoryW(directory.c_str()));
  EXPECT_TRUE(path_exists(directory));

  CloseHandle(hold);
  // The same call that failed above now succeeds, with only the hold closed in between.
  EXPECT_TRUE(RemoveDirectoryW(directory.c_str()));
}
