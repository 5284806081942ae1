/*
 * Runs packed launchers for the end-to-end tests and examines what they did. run_launcher starts
 * one with TMP and TEMP inside a scratch directory and returns its result. HeldLauncher does the
 * same on another thread, with the marker files `ready` and `go` as signals between test and
 * application. ProbeReport reads the report file of a finished run, and the free functions compare
 * directory trees, look for leftover files and processes and, under wine, reach the host's shell
 * and /proc.
 */
#include "launcher_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <sstream>

// The process list needs <windows.h> before it.
// clang-format off
#include "platform/windows_api.h"
#include <tlhelp32.h>
// clang-format on

namespace {

// options_for enters each of these with no value, so that what this test process has in its own
// environment is not what a launcher starts from.
const wchar_t* const handshake_variables[] = {
    L"TALVEN_ONEFILE_PARENT", L"TALVEN_ONEFILE_START",     L"TALVEN_ONEFILE_TIME_US",
    L"TALVEN_ONEFILE_RANDOM", L"TALVEN_ONEFILE_DIRECTORY", L"TALVEN_ORIGINAL_ARGV0"};

ProcessOptions options_for(const ScratchDirectory& scratch, const LauncherRun& run) {
  ProcessOptions options;
  options.current_directory = scratch.path();
  options.environment = {{L"TMP", scratch.temp()}, {L"TEMP", scratch.temp()}};
  for (const wchar_t* name : handshake_variables) {
    options.environment.push_back({name, std::nullopt});
  }
  // The run's own entries come after the defaults, so an entry for a name already listed stands
  // later in the list.
  options.environment.insert(options.environment.end(), run.environment.begin(),
                             run.environment.end());
  options.timeout_ms = 90000;
  options.input = run.input;
  return options;
}

// `typed_as` changes only the first word of the command line; run_process still gets `run.program`
// as the file to start.
std::wstring command_line(const LauncherRun& run) {
  std::vector<std::wstring> words = {run.typed_as.value_or(run.program)};
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  return quote_arguments(words);
}

// Keys are paths below `root`: with `relative` "lib", a file x.dll is stored as "lib\x.dll".
// Directories get no key of their own, so an empty one leaves no trace in the map.
void read_tree_into(const std::wstring& root, const std::wstring& relative,
                    std::map<std::wstring, std::string>& files) {
  std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(long_path(folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    std::wstring name = found.cFileName;
    // Following these two entries would make the recursion go round without end.
    if (name == L"." || name == L"..") {
      continue;
    }
    std::wstring inner = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      read_tree_into(root, inner, files);
    } else {
      std::string bytes;
      read_file(root + L"\\" + inner, bytes);
      files[inner] = bytes;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::wstring e2e_fixture(const std::wstring& name) { return fixture_path(L"e2e\\" + name); }

ProcessResult run_launcher(const ScratchDirectory& scratch, const LauncherRun& run) {
  return run_process(run.program, command_line(run), options_for(scratch, run));
}

LauncherRun launcher(const std::wstring& program, std::vector<std::wstring> arguments) {
  LauncherRun run;
  run.program = program;
  run.arguments = std::move(arguments);
  return run;
}

// `run` is taken by value because the two words "hold" and the directory are added to it. The
// directory is created first, so it exists before the application can look for it.
HeldLauncher::HeldLauncher(const ScratchDirectory& scratch, LauncherRun run,
                           const std::wstring& name)
    : directory_(scratch.path() + L"\\" + name) {
  create_directories(directory_);
  run.arguments.push_back(L"hold");
  run.arguments.push_back(directory_);
  // The lambda owns copies of everything it uses, since the thread goes on after the constructor's
  // arguments are gone.
  running_ = std::async(std::launch::async, [program = run.program, line = command_line(run),
                                             options = options_for(scratch, run)] {
    return run_process(program, line, options);
  });
}

// Releasing has to come before waiting, or the wait would last as long as the application holds.
// After finish() the future is no longer valid and there is nothing to wait for.
HeldLauncher::~HeldLauncher() {
  release();
  if (running_.valid()) {
    running_.wait();
  }
}

bool HeldLauncher::wait_until_held() {
  std::wstring ready = directory_ + L"\\ready";
  for (int waited = 0; waited < 60000; waited += 10) {
    if (path_exists(ready)) {
      return true;
    }
    // This wait is also the pause between two polls, and it notices a launcher that ends without
    // ever holding.
    if (running_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      // `ready` may have been written between the check above and the end of the run, so it is
      // looked for once more.
      return path_exists(ready);
    }
  }
  return false;
}

// Can be called once: get() takes the result out of the future.
ProcessResult HeldLauncher::finish() {
  release();
  return running_.get();
}

void HeldLauncher::release() {
  if (!released_) {
    write_file(directory_ + L"\\go", "");
    released_ = true;
  }
}

std::wstring report_unescape(const std::string& text) {
  std::string utf8;
  std::wstring out;
  auto flush = [&] {
    out += widen(utf8);
    utf8.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      utf8.push_back(text[i]);
    } else if (text[i + 1] == '\\') {
      utf8.push_back('\\');
      ++i;
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      utf8.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (text[i + 1] == 'u' && i + 5 < text.size()) {
      flush();
      out.push_back(static_cast<wchar_t>(std::stoi(text.substr(i + 2, 4), nullptr, 16)));
      i += 5;
    } else {
      utf8.push_back(text[i]);
    }
  }
  flush();
  return out;
}

// A report that cannot be read leaves `lines_` empty, as if the application had reported nothing.
// Lines keep their order and repeated keys are all kept.
ProbeReport::ProbeReport(const std::wstring& path) {
  std::string bytes;
  if (!read_file(path, bytes)) {
    return;
  }
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    // The key ends at the first space, so a value may contain spaces; a line without one is all
    // key, with an empty value.
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    lines_.emplace_back(key, report_unescape(value));
  }
}

// Gives the first value of the key. For an absent key the text names it, so a failed comparison
// shows what was missing.
std::wstring ProbeReport::value(const std::string& key) const {
  for (const auto& [k, v] : lines_) {
    if (k == key) {
      return v;
    }
  }
  return L"(missing " + widen(key) + L")";
}

std::vector<std::wstring> ProbeReport::values(const std::string& key) const {
  std::vector<std::wstring> found;
  for (const auto& [k, v] : lines_) {
    if (k == key) {
      found.push_back(v);
    }
  }
  return found;
}

// An absent key gives 0, because the text value() returns for it does not start with a digit. A
// test of an upper bound must therefore check first that the key is there.
unsigned long ProbeReport::number(const std::string& key) const {
  return wcstoul(value(key).c_str(), nullptr, 10);
}

std::optional<std::wstring> ProbeReport::env(const std::wstring& name, const char* key) const {
  for (const std::wstring& line : values(key)) {
    // The character after the name must be "=": "TMP" does not match "TMPDIR=x", whose character
    // at index 3 is "D". The size check comes first to keep that index within the line.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == L'=') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::wstring> ProbeReport::arguments() const {
  std::vector<std::wstring> arguments;
  for (const std::wstring& line : values("arg")) {
    // Drops what stands before the first space: "1 two words" becomes "two words". Without a
    // space, npos + 1 wraps to 0 and the line stays whole.
    arguments.push_back(line.substr(line.find(L' ') + 1));
  }
  return arguments;
}

std::wstring ProbeReport::extraction_directory() const {
  std::wstring library = value("library");
  return library.substr(0, library.rfind(L'\\'));
}

// Compares file names without folder or case across the whole system, so a process of the same
// name started elsewhere counts too.
bool image_running(const std::wstring& file_name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    // The failure is recorded here because callers expect false, and the return value alone would
    // look like a pass.
    ADD_FAILURE() << "cannot list the processes";
    return false;
  }
  bool running = false;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    running = running || _wcsicmp(entry.szExeFile, file_name.c_str()) == 0;
  }
  CloseHandle(snapshot);
  return running;
}

std::map<std::wstring, std::string> read_tree(const std::wstring& root) {
  std::map<std::wstring, std::string> files;
  read_tree_into(root, L"", files);
  return files;
}

void expect_same_files(const std::wstring& actual, const std::wstring& expected,
                       const std::vector<std::wstring>& also_in_actual) {
  std::map<std::wstring, std::string> found = read_tree(actual);
  std::map<std::wstring, std::string> wanted = read_tree(expected);
  for (const std::wstring& name : also_in_actual) {
    // Erasing a name both proves that it is there and takes it out of the comparison that follows.
    EXPECT_EQ(found.erase(name), 1u) << narrow(name) << " is missing in " << narrow(actual);
  }
  std::vector<std::string> found_names, wanted_names;
  for (const auto& [name, bytes] : found) {
    found_names.push_back(narrow(name));
  }
  for (const auto& [name, bytes] : wanted) {
    wanted_names.push_back(narrow(name));
  }
  // Both lists come from maps sorted by the same wide names, so equal sets of names give equal
  // lists.
  EXPECT_EQ(found_names, wanted_names) << "in " << narrow(actual);
  for (const auto& [name, bytes] : wanted) {
    auto at = found.find(name);
    // A name absent from `found` was already reported by the comparison of the names.
    if (at != found.end()) {
      // Compared whole, reported briefly: the bytes themselves would flood the log.
      EXPECT_TRUE(at->second == bytes)
          << narrow(name) << " holds " << at->second.size() << " bytes that differ from the "
          << bytes.size() << " of the application folder";
    }
  }
  // Two empty trees would compare equal, for example when the expected folder does not exist.
  EXPECT_FALSE(wanted.empty()) << "nothing to compare with in " << narrow(expected);
}

void expect_nothing_left(const ScratchDirectory& scratch) {
  std::vector<std::string> left;
  for (const std::wstring& name : scratch.temp_entries()) {
    left.push_back(narrow(name));
  }
  EXPECT_TRUE(left.empty()) << "left in TMP: " << testing::PrintToString(left);
}

std::string system_text(uint32_t code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address in `text`, hence the cast, and
  // LocalFree releases it. For a code without a message `text` stays null and the result is empty.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, /* English (United States) */ 1033, reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string result(text == nullptr ? "" : text, length);
  LocalFree(text);
  // System messages end with a line break, which would split the lines that callers build around
  // this text.
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) {
    result.pop_back();
  }
  return result;
}

void copy_file(const std::wstring& from, const std::wstring& to) {
  EXPECT_TRUE(CopyFileW(long_path(from).c_str(), long_path(to).c_str(), /* fail if exists */ FALSE))
      << "cannot copy " << narrow(from) << " to " << narrow(to) << " (error " << GetLastError()
      << ")";
}

namespace {

// The host path of a wine path, or "" where there is no host.
std::string unix_path(const std::wstring& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  // Only wine's kernel32 exports this function. The name it returns is on the process heap and is
  // copied before it is freed.
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
  if (found == nullptr) {
    return "";
  }
  char* name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found))(path.c_str());
  if (name == nullptr) {
    return "";
  }
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Starts `command` with the host's /bin/sh; wine gives no handle to wait on.
bool run_host_shell(const std::string& command) {
  // The command stands between double quotes, so it must contain none itself; the callers quote
  // paths with single quotes.
  std::wstring line = L"/bin/sh -c \"" + widen(command) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  if (process.hThread != nullptr) {
    CloseHandle(process.hThread);
  }
  if (process.hProcess != nullptr) {
    CloseHandle(process.hProcess);
  }
  // True means only that the shell was started, not that the command succeeded, so callers that
  // need its effect must look for it.
  return true;
}

}  // namespace

// Gives the host's process id of the earliest started process whose command line contains
// `marker`, or 0 if there is none.
unsigned long unix_process_with(const std::wstring& marker) {
  const std::string wanted = narrow(marker);
  unsigned long best = 0;
  unsigned long long best_start = ~0ull;
  for (const std::wstring& entry : list_directory(L"Z:\\proc")) {
    if (entry.find_first_not_of(L"0123456789") != std::wstring::npos) {
      continue;
    }
    std::string command_line, stat;
    // A process can end between the listing and these reads; it is then passed over.
    if (!read_file(L"Z:\\proc\\" + entry + L"\\cmdline", command_line) ||
        command_line.find(wanted) == std::string::npos ||
        !read_file(L"Z:\\proc\\" + entry + L"\\stat", stat)) {
      continue;
    }
    // The start time is the 22nd field, the 20th after the command name's closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 20; ++i) {
      fields >> field;
    }
    unsigned long long start = std::stoull(field);
    if (start < best_start) {
      best_start = start;
      best = std::stoul(entry);
    }
  }
  return best;
}

// Takes a host id, as unix_process_with returns it, and does not wait for the process to end.
bool kill_unix_process(unsigned long pid) {
  return run_host_shell("kill -KILL " + std::to_string(pid));
}

bool make_unix_symlink(const std::wstring& link, const std::wstring& target) {
  std::string from = unix_path(link), to = unix_path(target);
  if (from.empty() || to.empty() || !run_host_shell("ln -s '" + to + "' '" + from + "'")) {
    return false;
  }
  // Polls every 20 ms for up to 10 seconds until the link is visible through the Windows file
  // functions.
  for (int waited = 0; waited < 10000; waited += 20) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(link.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      return true;
    }
    Sleep(20);
  }
  return false;
}

bool remove_unix_link(const std::wstring& link) {
  std::string path = unix_path(link);
  if (path.empty() || !run_host_shell("rm -f '" + path + "'")) {
    return false;
  }
  // The reverse of the wait in make_unix_symlink: it ends once the name can no longer be found.
  for (int waited = 0; waited < 10000; waited += 20) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(link.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      return true;
    }
    FindClose(search);
    Sleep(20);
  }
  return false;
}

// `id` is a Windows process id, not a host one. A process that cannot be opened counts as ended;
// false means it was not seen to end within `ms`.
bool wait_for_process_end(unsigned long id, unsigned ms) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    return true;
  }
  bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}
