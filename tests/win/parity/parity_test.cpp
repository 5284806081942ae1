// The same application packed and unpacked: what it prints on standard output and standard error,
// the exit code it ends with and the files it writes must be the same, whether the launcher is a
// GUI program or a console program. The unpacked form is the application's folder with a plain
// executable that loads the entry DLL as any program loads a library of its own folder.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "platform/windows_api.h"
#include "process.h"

namespace {

// One application, three or four ways. Paths are below TALVEN_TEST_DATA\parity.
struct Application {
  const wchar_t* plain;    // the unpacked folder's executable
  const wchar_t* gui;      // packed, GUI subsystem
  const wchar_t* console;  // packed, console subsystem
  const wchar_t* typed;    // the program name as the user types it, the same for all of them
  const wchar_t* program;  // the unpacked folder packed as it is, its program the entry; or none
};

const Application tally = {L"tally-plain\\tally.exe", L"tally.exe", L"tally-console.exe", L"tally",
                           L"tally-program.exe"};
const Application upcase = {L"porting\\upcase-plain\\upcase.exe", L"porting\\upcase-gui.exe",
                            L"porting\\upcase.exe", L"upcase", nullptr};

// The packed forms of `application`.
std::vector<const wchar_t*> packed_forms(const Application& application) {
  std::vector<const wchar_t*> forms = {application.gui, application.console};
  if (application.program != nullptr) {
    forms.push_back(application.program);
  }
  return forms;
}

struct Outcome {
  ProcessResult result;
  std::map<std::wstring, std::string> files;  // what the run left in its current directory
};

void read_files(const std::wstring& root, const std::wstring& relative,
                std::map<std::wstring, std::string>& files) {
  for (const std::wstring& name :
       list_directory(relative.empty() ? root : root + L"\\" + relative)) {
    std::wstring inner = relative.empty() ? name : relative + L"\\" + name;
    std::wstring path = root + L"\\" + inner;
    if (GetFileAttributesW(long_path(path).c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
      read_files(root, inner, files);
    } else {
      files[inner] = read_file(path);
    }
  }
}

// Runs `program` typed as `typed` with `arguments` and `input`, in a scratch folder of its own
// that is its current directory, TMP and TEMP, and with `setup` files in it beforehand.
// `local` is its LOCALAPPDATA (where cache mode extracts), when given.
Outcome run_line(const std::wstring& program, const std::wstring& command_line,
                 const std::string& input,
                 const std::vector<std::pair<std::wstring, std::wstring>>& setup,
                 const ScratchDirectory* local = nullptr) {
  ScratchDirectory scratch;
  for (const auto& [name, source] : setup) {
    EXPECT_TRUE(CopyFileW(fixture_path(L"parity\\" + source).c_str(),
                          (scratch.path() + L"\\" + name).c_str(), FALSE));
  }
  ProcessOptions options;
  options.current_directory = scratch.path();
  options.environment = {{L"TMP", scratch.temp()},
                         {L"TEMP", scratch.temp()},
                         {L"TALVEN_ONEFILE_PARENT", std::nullopt},
                         {L"TALVEN_ORIGINAL_ARGV0", std::nullopt}};
  if (local != nullptr) {
    options.environment.emplace_back(L"LOCALAPPDATA", local->path());
  }
  options.input = input;
  options.timeout_ms = 60000;
  Outcome done;
  done.result = run_process(fixture_path(L"parity\\" + program), command_line, options);
  read_files(scratch.path(), L"", done.files);
  EXPECT_TRUE(scratch.temp_entries().empty()) << "the run left something in its TMP";
  return done;
}

Outcome run_application(const std::wstring& program, const std::wstring& typed,
                        const std::vector<std::wstring>& arguments, const std::string& input,
                        const std::vector<std::pair<std::wstring, std::wstring>>& setup) {
  std::vector<std::wstring> words = {typed};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_line(program, quote_arguments(words), input, setup);
}

struct Case {
  const char* name;
  const Application& application;
  std::vector<std::wstring> arguments;
  std::string input;
  // What the unpacked run gives, so that a fault shared by all three ways is seen too.
  std::string out;
  std::string err;
  uint32_t exit_code;
  // Files copied into the current directory first: name there, fixture path.
  std::vector<std::pair<std::wstring, std::wstring>> setup = {};
};

const Case cases[] = {
    {"empty arguments keep their places",
     tally,
     {L"-separator", L"", L"db", L"", L"SELECT 1", L""},
     "args\n",
     "[-separator]\r\n[]\r\n[db]\r\n[]\r\n[SELECT 1]\r\n[]\r\n",
     "",
     0},
    {"a module loaded by name finds the helper it imports",
     tally,
     {},
     "load plugin.dll\n",
     "plugin.dll: plugin, through the helper\r\n",
     "",
     0},
    {"a module loaded by its full path finds the helper it imports",
     tally,
     {},
     "load-beside modules\\extension.dll\n",
     "modules\\extension.dll: extension, through the helper\r\n",
     "",
     0},
    {"a module that is nowhere",
     tally,
     {},
     "load absent.dll\n",
     "",
     "cannot load absent.dll (error 126)\r\n",
     0},
    {"output, errors, a written file and the exit code",
     tally,
     {},
     "print one\nwarn two\nwrite out.txt three\nprint four\nexit 7\nprint never\n",
     "one\r\nfour\r\n",
     "two\r\n",
     7,
     {}},
    {"a console program reading its input to the end",
     upcase,
     {L"-n"},
     "first line\nzweite Zeile \xc3\xbc\n\nlast\n",
     "1  FIRST LINE\r\n2  ZWEITE ZEILE \xc3\xbc\r\n3  \r\n4  LAST\r\n",
     "",
     0},
    {"its own files, found beside its DLL",
     upcase,
     {L"--help"},
     "",
     "usage: upcase [-n] < INPUT\r\n"
     "Copies its input to its output in capital letters; -n numbers the lines.\r\n",
     "",
     0},
    {"the name the user typed, and an empty argument",
     upcase,
     {L""},
     "",
     "",
     "upcase: unknown option ''\r\n",
     2},
};

}  // namespace

TEST(Parity, PackedForEitherSubsystemTheApplicationBehavesAsUnpacked) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome plain =
        run_application(c.application.plain, c.application.typed, c.arguments, c.input, c.setup);
    EXPECT_EQ(plain.result.out, c.out);
    EXPECT_EQ(plain.result.err, c.err);
    EXPECT_EQ(plain.result.exit_code, c.exit_code);
    for (const wchar_t* packed : packed_forms(c.application)) {
      SCOPED_TRACE(narrow(packed));
      Outcome run_packed =
          run_application(packed, c.application.typed, c.arguments, c.input, c.setup);
      EXPECT_EQ(run_packed.result.out, plain.result.out);
      EXPECT_EQ(run_packed.result.err, plain.result.err);
      EXPECT_EQ(run_packed.result.exit_code, plain.result.exit_code);
      EXPECT_EQ(run_packed.files, plain.files);
    }
  }
}

// Where the two differ on purpose: unpacked, a library in the current directory is found by name;
// packed, the current directory never takes part in the search, so nothing planted there loads.
TEST(Parity, PackedApplicationLoadsNothingFromTheCurrentDirectory) {
  const std::vector<std::pair<std::wstring, std::wstring>> planted = {
      {L"stray.dll", L"tally-app\\helper.dll"}};
  Outcome plain = run_application(tally.plain, tally.typed, {}, "load stray.dll\n", planted);
  EXPECT_EQ(plain.result.out, "stray.dll: (no greeting)\r\n") << "the planted library is loadable";
  for (const wchar_t* packed : {tally.gui, tally.console}) {
    SCOPED_TRACE(narrow(packed));
    Outcome done = run_application(packed, tally.typed, {}, "load stray.dll\n", planted);
    EXPECT_EQ(done.result.out, "");
    EXPECT_EQ(done.result.err, "cannot load stray.dll (error 126)\r\n");
    EXPECT_EQ(done.result.exit_code, 0u);
  }
}

// Lines that parsers read differently (a doubled quote inside quotes, say) reach the application as
// typed, packed in either mode: the launcher passes the user's text on, not a line it rebuilt.
TEST(Parity, ACommandLineReachesThePackedApplicationAsTyped) {
  for (const wchar_t* tail :
       {LR"("a""b" c)", LR"("a"""b c" d)", LR"(a\\"b c" \"d)", L"  x\t\ty  "}) {
    SCOPED_TRACE(narrow(tail));
    std::wstring line = std::wstring(tally.typed) + L" " + tail;
    Outcome plain = run_line(tally.plain, line, "args\n", {});
    EXPECT_NE(plain.result.out, "");
    for (const wchar_t* packed : {tally.gui, tally.console, L"tally-cache.exe", tally.program,
                                  L"tally-program-cache.exe"}) {
      SCOPED_TRACE(narrow(packed));
      ScratchDirectory local;
      Outcome run_packed = run_line(packed, line, "args\n", {}, &local);
      EXPECT_EQ(run_packed.result.out, plain.result.out);
      EXPECT_EQ(run_packed.result.err, plain.result.err);
      EXPECT_EQ(run_packed.result.exit_code, plain.result.exit_code);
    }
  }
}
