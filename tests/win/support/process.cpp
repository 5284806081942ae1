/*
 * Starts a child process with pipes for its standard streams and collects its output and exit
 * code. run_scenario builds a command line for this same program and hands it to run_process,
 * which merges the environment, starts the child, feeds and drains the pipes on three threads, and
 * waits up to the time limit. The order in which pipe ends are closed matters: a reader sees the
 * end of its stream only when no process holds the write end any more.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/diagnostics.h"
#include "platform/windows_api.h"

namespace {

std::wstring environment_block(const ProcessOptions& options) {
  std::vector<std::wstring> variables;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    variables.emplace_back(p);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : options.environment) {
    std::erase_if(variables, [&](const std::wstring& v) {
      // Names compare without case, as Windows treats them. The check for the equals sign keeps a
      // change to PATH from also removing PATHEXT.
      return v.size() > name.size() && v[name.size()] == L'=' &&
             _wcsnicmp(v.c_str(), name.c_str(), name.size()) == 0;
    });
    if (value) {
      variables.push_back(name + L"=" + *value);
    }
  }
  std::wstring joined;
  for (const std::wstring& v : variables) {
    joined += v;
    joined.push_back(L'\0');
  }
  // Each variable ends with a null, and one more null ends the whole block.
  joined.push_back(L'\0');
  return joined;
}

void drain(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD read = 0;
  // Once the last write end is closed, ReadFile fails and the loop ends.
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    into->append(buffer, read);
  }
}

}  // namespace

std::wstring self_path() {
  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, length);
}

std::wstring quote_arguments(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& a = arguments[i];
    if (i > 0) {
      line.push_back(L' ');
    }
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += a;
      continue;
    }
    line.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are special only before a quote, so the run is held back until the next
      // character is known. One backslash before a quote becomes three and the quote; before a
      // letter it stays one.
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line.push_back(c);
    }
    // The closing quote follows directly, so a trailing run is doubled: two backslashes at the end
    // of the argument become four.
    line.append(2 * backslashes, L'\\');
    line.push_back(L'"');
  }
  return line;
}

ProcessResult run_process(const std::wstring& program, const std::wstring& command_line,
                          const ProcessOptions& options) {
  ProcessResult result;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE in_read = nullptr, in_write = nullptr;
  CreatePipe(&out_read, &out_write, &inheritable, 0);
  CreatePipe(&err_read, &err_write, &inheritable, 0);
  CreatePipe(&in_read, &in_write, &inheritable, 0);
  // The child must not inherit this side's ends. With a copy of in_write it would hold its own
  // input open and never read the end of it.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // With the flag and null handles the child has no standard handles at all; without the flag it
  // would get this process's own.
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (!options.no_standard_handles) {
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
  }
  std::wstring environment = environment_block(options);
  PROCESS_INFORMATION process = {};
  BOOL started = FALSE;
  DWORD start_error = 0;
  // Wine now and then loses a new process during its own start-up, before any of the program's
  // code runs, and reports that as an internal error: that start is tried again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // CreateProcessW may change the command line buffer, so each attempt gets a fresh copy.
    std::wstring line = command_line;
    started = CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, /* inherit */ !options.no_standard_handles,
        CREATE_UNICODE_ENVIRONMENT, environment.data(),
        options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup,
        &process);
    start_error = GetLastError();
    if (started || start_error != ERROR_INTERNAL_ERROR) {
      break;
    }
  }
  // The child has its own copies by now. Keeping these write ends open here would leave both drain
  // threads waiting forever after the child ends.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(in_write);
    ADD_FAILURE() << "cannot start the process (error " << start_error << ")";
    result.exit_code = 0xFFFFFFFF;
    return result;
  }
  // The input, then its end; a process that ends without reading it all stops the writing.
  std::thread in_writer([in_write, &options] {
    DWORD written = 0;
    if (!options.input.empty()) {
      WriteFile(in_write, options.input.data(), static_cast<DWORD>(options.input.size()), &written,
                nullptr);
    }
    CloseHandle(in_write);
  });
  // Both outputs are drained while the child runs, since a child that fills a pipe nobody reads
  // would block until the time limit.
  std::thread out_reader(drain, out_read, &result.out);
  std::thread err_reader(drain, err_read, &result.err);
  if (WaitForSingleObject(process.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 0xDEAD);
    // TerminateProcess only starts the ending; the exit code is final after this wait.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // A grandchild may still hold the pipes open; it ends with its own parent in every test here.
  in_writer.join();
  // The readers append straight into result, so it is complete only after both joins.
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

ProcessResult run_scenario(const std::string& name, const std::vector<std::wstring>& arguments,
                           const ProcessOptions& options) {
  // The program's path comes first because the command line includes the program's own word. The
  // name is widened character by character, which suits ASCII names only.
  std::vector<std::wstring> all = {self_path(),
                                   L"--scenario=" + std::wstring(name.begin(), name.end())};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_process(self_path(), quote_arguments(all), options);
}

void expect_abnormal_end(const ProcessResult& result) {
  EXPECT_FALSE(result.timed_out);
  // The exit code is unsigned, so the constant is cast to compare the same 32 bits.
  EXPECT_EQ(result.exit_code, static_cast<uint32_t>(abnormal_end_exit_code));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}
