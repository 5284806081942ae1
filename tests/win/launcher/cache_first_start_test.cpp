// A cache-mode first start in a process of its own, over a real payload, with the system's answers
// chosen through the seam: what a failing marker or an event during the extraction leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_mode.h"
#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "files.h"
#include "payload/launch_mode.h"
#include "payload/reader.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "state/process_state.h"

namespace {

// A cache-mode record for the extraction fixture "tree", whose first entry is first.bin.
LaunchRecord tree_record() {
  LaunchRecord record = {};
  std::copy(std::begin(launch_record_magic), std::end(launch_record_magic), record.magic);
  record.mode = static_cast<uint32_t>(LaunchMode::cache);
  for (size_t i = 0; i < payload_digest_units; ++i) {
    record.digest[i] = u"0123456789abcdef"[i % 16];
  }
  const char16_t application[] = u"tree";
  std::copy(std::begin(application), std::end(application), record.application);
  const char16_t entry[] = u"first.bin";
  std::copy(std::begin(entry), std::end(entry), record.entry);
  return record;
}

const wchar_t identity[] = L"0123456789abcdef0123456789abcdef";

}  // namespace

// Arguments: the local application data folder, then what happens:
//   marker-fails CODE        the marker's write fails with CODE
//   marker-short             the marker's write reports fewer bytes than asked
//   flush-fails N CODE       the Nth flush (from 1) fails with CODE
//   event EVENT WRITE        console event EVENT (a number) comes at the WRITE-th write (from 1)
//   done                     nothing: the start completes
TALVEN_SCENARIO(cache_first_start) {
  static std::string block = read_file(fixture_path(L"extraction\\tree.qzx"));
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  static const LaunchRecord record = tree_record();
  launch_record_source = &record;
  SetEnvironmentVariableW(L"LOCALAPPDATA", arguments.at(0).c_str());
  saved_argc = __argc;
  saved_argv = __wargv;
  const std::wstring& what = arguments.at(1);

  HANDLE marker = INVALID_HANDLE_VALUE;
  // What reaches the disk when, from every thread that writes: the files open for writing, and
  // which of them were flushed.
  std::mutex disk_lock;
  std::map<HANDLE, bool> writing;  // open for writing: whether flushed since
  int written_files = 0;
  int flushes = 0;
  std::vector<std::string> faults;
  SeamHook<&SystemCalls::CreateFileW> open([&](auto real, LPCWSTR path, DWORD access, DWORD share,
                                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                               DWORD flags, HANDLE model) {
    HANDLE file = real(path, access, share, attributes, disposition, flags, model);
    std::lock_guard<std::mutex> guard(disk_lock);
    if (std::wstring(path).ends_with(cache_marker_name) && disposition == CREATE_NEW) {
      marker = file;
    }
    if (file != INVALID_HANDLE_VALUE && (access & GENERIC_WRITE) != 0) {
      writing[file] = false;
      ++written_files;
    }
    return file;
  });
  SeamHook<&SystemCalls::FlushFileBuffers> flush([&](auto real, HANDLE file) {
    {
      std::lock_guard<std::mutex> guard(disk_lock);
      if (what == L"flush-fails" && ++flushes == std::stoi(arguments.at(2))) {
        SetLastError(std::stoul(arguments.at(3)));
        return FALSE;
      }
      writing[file] = true;
    }
    return real(file);
  });
  SeamHook<&SystemCalls::CloseHandle> close([&](auto real, HANDLE handle) {
    {
      std::lock_guard<std::mutex> guard(disk_lock);
      auto open_file = writing.find(handle);
      if (open_file != writing.end()) {
        if (!open_file->second) {
          faults.push_back("a file closed before it was flushed");
        }
        writing.erase(open_file);
      }
    }
    return real(handle);
  });
  SeamHook<&SystemCalls::MoveFileExW> rename([&](auto real, LPCWSTR from, LPCWSTR to, DWORD how) {
    {
      std::lock_guard<std::mutex> guard(disk_lock);
      if (!writing.empty()) {
        faults.push_back("renamed into place with a file still open");
      }
    }
    return real(from, to, how);
  });
  std::atomic<int> writes = 0;  // counted on the writer threads
  SeamHook<&SystemCalls::WriteFile> write(
      [&](auto real, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
        if (file == marker && what == L"marker-fails") {
          SetLastError(std::stoul(arguments.at(2)));
          return FALSE;
        }
        if (file == marker && what == L"marker-short") {
          BOOL done = real(file, data, 1, written, o);
          return done;
        }
        if (what == L"event" && ++writes == std::stoi(arguments.at(3))) {
          // Raised as the system would, on a thread of its own; the write goes on once asked.
          DWORD event = std::stoul(arguments.at(2));
          std::thread([event] { console_event_handler(event); }).detach();
          while (!run_interrupted()) {
            Sleep(1);
          }
        }
        return real(file, data, size, written, o);
      });
  // The console handler is in place while the version is extracted, and gone before the
  // application would run.
  SeamHook<&SystemCalls::SetConsoleCtrlHandler> handler(
      [](auto real, PHANDLER_ROUTINE routine, BOOL add) {
        printf("handler %s\n", add ? "added" : "removed");
        fflush(stdout);
        return real(routine, add);
      });
  prepare_run_from_cache();
  printf("%d files written, each flushed before it was closed", written_files);
  for (const std::string& fault : faults) {
    printf("; %s", fault.c_str());
  }
  printf("\nready from %ls\n", extraction_directory + wcslen(arguments.at(0).c_str()));
  return 0;
}

namespace {

struct FirstStart {
  ScratchDirectory scratch;
  std::wstring local = scratch.path() + L"\\local";
  std::wstring application = local + L"\\Talven\\tree";

  ProcessResult run(const std::vector<std::wstring>& what) {
    create_directories(local);
    std::vector<std::wstring> arguments = {local};
    arguments.insert(arguments.end(), what.begin(), what.end());
    ProcessOptions options;
    options.current_directory = scratch.path();
    return run_scenario("cache_first_start", arguments, options);
  }
  std::vector<std::wstring> left() const {
    return path_exists(application) ? list_directory(application) : std::vector<std::wstring>{};
  }
};

}  // namespace

TEST(CacheFirstStart, CompletesWithTheHandlerInPlaceOnlyWhileItExtracts) {
  FirstStart start;
  ProcessResult result = start.run({L"done"});
  EXPECT_EQ(result.exit_code, 0u);
  // The tree fixture's fourteen entries and the marker reach the disk before the version is renamed
  // into place: a power loss cannot leave a version that looks complete and is not.
  EXPECT_EQ(result.out, "handler added\r\nhandler removed\r\n15 files written, each flushed "
                        "before it was closed\r\nready from \\Talven\\tree\\" +
                            narrow(identity) + "\r\n");
  EXPECT_EQ(start.left(), std::vector<std::wstring>{identity});
}

// The marker that cannot be written fails the start, and its handle, opened without sharing, is
// closed before the cleanup, which then removes the whole folder (it stayed before).
TEST(CacheFirstStart, AMarkerThatCannotBeWrittenLeavesNothing) {
  struct Case {
    std::vector<std::wstring> what;
    DWORD code;
  };
  const Case cases[] = {
      {{L"marker-fails", std::to_wstring(ERROR_DISK_FULL)}, ERROR_DISK_FULL},
      {{L"marker-short"}, ERROR_WRITE_FAULT},
      // A file of the payload, and the marker (the tree fixture has fourteen entries).
      {{L"flush-fails", L"4", std::to_wstring(ERROR_DISK_FULL)}, ERROR_DISK_FULL},
      {{L"flush-fails", L"15", std::to_wstring(ERROR_IO_DEVICE)}, ERROR_IO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.what[0]));
    FirstStart start;
    ProcessResult result = start.run(c.what);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err.rfind(
                  std::string(msg_unpack_failed) + " ([Error " + std::to_string(c.code) + "]", 0),
              0u)
        << result.err;
    EXPECT_EQ(start.left(), std::vector<std::wstring>{});
  }
}

// Ctrl-C, Ctrl-Break or a closed console while a first start extracts: the run ends as interrupted
// and its folder goes (the folder stayed, for a later first start to sweep, before).
TEST(CacheFirstStart, AnEventDuringTheExtractionEndsTheRunAndLeavesNothing) {
  const struct {
    const wchar_t* event;
    const wchar_t* at_write;
  } cases[] = {{L"0", L"1"}, {L"1", L"9"}, {L"2", L"14"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.event) + " at write " + narrow(c.at_write));
    FirstStart start;
    ProcessResult result = start.run({L"event", c.event, c.at_write});
    EXPECT_EQ(result.exit_code, interrupted_exit_code);
    EXPECT_EQ(result.out, "handler added\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(start.left(), std::vector<std::wstring>{});
  }
}
