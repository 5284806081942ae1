// Starting packed launchers as a user would, each in a scratch folder that is its current directory
// and its TMP and TEMP, and reading what the probe application reported from inside.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"

// A launcher or folder that the host build made: TALVEN_TEST_DATA\e2e\<name>.
std::wstring e2e_fixture(const std::wstring& name);

struct LauncherRun {
  std::wstring program;                  // the launcher's path
  std::vector<std::wstring> arguments;   // after the program name
  std::optional<std::wstring> typed_as;  // the first word of the command line; default: program
  // Variables to set or remove on top of the scratch TMP and TEMP; every TALVEN_* variable not
  // named here is removed.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
  std::string input;  // what the launcher reads on standard input, then its end
};

// A run of `program` with `arguments`, typed as its full path, in a clean environment.
LauncherRun launcher(const std::wstring& program, std::vector<std::wstring> arguments);

// Runs the launcher to its end with `scratch` as current directory, TMP and TEMP.
ProcessResult run_launcher(const ScratchDirectory& scratch, const LauncherRun& run);

// A launcher whose probe stops at "hold" until released, so that a test can look at it while the
// application runs.
class HeldLauncher {
 public:
  // Starts `run` with "hold DIR" added to its arguments, DIR being `name` in the scratch folder
  // (one per launcher held at the same time).
  HeldLauncher(const ScratchDirectory& scratch, LauncherRun run,
               const std::wstring& name = L"hold");
  // The folder the probe holds in: unique to this launcher, and on its command line.
  const std::wstring& hold_directory() const { return directory_; }
  // Releases the probe (a failed assertion must not leave it waiting) and waits for the end.
  ~HeldLauncher();
  HeldLauncher(const HeldLauncher&) = delete;
  HeldLauncher& operator=(const HeldLauncher&) = delete;

  // Waits until the probe holds; false when the launcher ended first or 60 s passed.
  bool wait_until_held();
  // Lets the probe go on and returns how the launcher ended.
  ProcessResult finish();

 private:
  void release();

  std::wstring directory_;
  std::future<ProcessResult> running_;
  bool released_ = false;
};

// What the probe wrote with "report FILE": its lines in order, values unescaped.
class ProbeReport {
 public:
  // Reads the report; an absent file gives an empty report.
  explicit ProbeReport(const std::wstring& path);

  bool empty() const { return lines_.empty(); }
  // The first value of `key`, or "(missing <key>)".
  std::wstring value(const std::string& key) const;
  std::vector<std::wstring> values(const std::string& key) const;
  unsigned long number(const std::string& key) const;
  // The value of an environment variable as the probe saw it, or nullopt when it was unset: with
  // GetEnvironmentVariableW ("env"), or for the launcher's own variables through its C runtime
  // ("getenv", "_wgetenv").
  std::optional<std::wstring> env(const std::wstring& name, const char* key = "env") const;
  // The argument vector that run_code received.
  std::vector<std::wstring> arguments() const;
  // The folder of the probe DLL: the extraction directory.
  std::wstring extraction_directory() const;

 private:
  std::vector<std::pair<std::string, std::wstring>> lines_;
};

// Reverses report_escape.
std::wstring report_unescape(const std::string& text);

// Whether any process runs an image with this file name (for example L"probe.exe").
bool image_running(const std::wstring& file_name);

// Every file below `root`, by path relative to it, with its bytes.
std::map<std::wstring, std::string> read_tree(const std::wstring& root);

// Fails the test unless both trees hold the same files with the same bytes; `also_in_actual` names
// files that `actual` holds besides.
void expect_same_files(const std::wstring& actual, const std::wstring& expected,
                       const std::vector<std::wstring>& also_in_actual = {});

// Fails the test when the launcher left anything in the scratch TMP.
void expect_nothing_left(const ScratchDirectory& scratch);

// The system's English text for an error code, as the launcher's failure messages quote it.
std::string system_text(uint32_t code);

// Copies a file (long paths allowed); fails the test when it cannot.
void copy_file(const std::wstring& from, const std::wstring& to);

// Under wine: the Unix process id of the earliest started process whose command line holds
// `marker`, or 0 when there is none (or no /proc to look in).
unsigned long unix_process_with(const std::wstring& marker);

// Under wine: sends SIGKILL to a Unix process, as a user's `kill -9` or the OOM killer would,
// through the host's /bin/sh. Wine cannot wait for a Unix program: the caller watches for the
// effect. False when the shell cannot be started.
bool kill_unix_process(unsigned long pid);

// Under wine: makes `link` a Unix symbolic link to `target` (wine shows neither as a reparse
// point) through the host's /bin/sh, and waits until it is there. False when it cannot.
bool make_unix_symlink(const std::wstring& link, const std::wstring& target);

// Under wine: removes a Unix symbolic link made by make_unix_symlink (wine's own calls would act on
// what it leads to) and waits until it is gone.
bool remove_unix_link(const std::wstring& link);

// Waits up to `ms` for the process with this Windows id to end; true when it has (or was gone).
bool wait_for_process_end(unsigned long id, unsigned ms);
