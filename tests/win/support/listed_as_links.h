// Wine makes neither junctions nor symbolic links. For the life of a ListedAsLinks, the directory
// listings through the seam report each entry named `name` as a reparse point (a junction), as
// Windows lists a link, and every pattern listed is noted.
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include "seam_hook.h"

class ListedAsLinks {
 public:
  // An empty `name` stands for every entry but "." and "..".
  explicit ListedAsLinks(std::wstring name)
      : name_(std::move(name)),
        first_([this](auto real, LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                      FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
          patterns_.push_back(pattern);
          HANDLE handle = real(pattern, level, data, search, filter, flags);
          if (handle != INVALID_HANDLE_VALUE) {
            mark(static_cast<WIN32_FIND_DATAW*>(data));
          }
          return handle;
        }),
        next_([this](auto real, HANDLE handle, LPWIN32_FIND_DATAW data) {
          BOOL found = real(handle, data);
          if (found) {
            mark(data);
          }
          return found;
        }) {}

  // The patterns listed so far, as the seam received them.
  const std::vector<std::wstring>& patterns() const { return patterns_; }

 private:
  void mark(WIN32_FIND_DATAW* found) const {
    bool picked = name_.empty()
                      ? wcscmp(found->cFileName, L".") != 0 && wcscmp(found->cFileName, L"..") != 0
                      : name_ == found->cFileName;
    if (picked) {
      found->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      found->dwReserved0 = IO_REPARSE_TAG_MOUNT_POINT;
    }
  }

  std::wstring name_;
  std::vector<std::wstring> patterns_;
  SeamHook<&SystemCalls::FindFirstFileExW> first_;
  SeamHook<&SystemCalls::FindNextFileW> next_;
};
