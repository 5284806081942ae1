// What collect_app_files makes of a folder: which files, under which names, in which order.
#include "app/app_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace {

// Turns the UTF-16 names into UTF-8 and keeps their order, so one list comparison checks names,
// order and that nothing is extra.
std::vector<std::string> names_of(const std::vector<PayloadEntry>& entries) {
  std::vector<std::string> names;
  for (const PayloadEntry& entry : entries) {
    names.push_back(utf16_to_utf8(entry.name));
  }
  return names;
}

// An application folder: main.dll and the named files, written in the order given.
void make_app(const fs::path& app, std::initializer_list<const char*> names) {
  // Each file holds its own name as its contents. No folder is made first, so write_bytes has to
  // create parents such as b/a.
  for (const char* name : names) {
    write_bytes(app / name, name);
  }
  // The tests that use this helper name no entry and expect this file to be chosen. It is written
  // last, yet has to come first.
  write_bytes(app / "main.dll", read_bytes(test_dll("run_code")));
}

TEST(AppFolder, PutsTheEntryFirstAndTheRestInOrderWithBackslashes) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app";
  make_app(app, {"z.txt", "b/y.txt", "b/a/x.txt", "a.txt", "B.txt", "\xc3\xa9.txt", "z.bin",
                 "b/c.PNG", "Data.BIN", "a.png"});
  // Folders without files give no entry: the list below has eleven names, ten from the arguments
  // of make_app and main.dll.
  fs::create_directories(app / "empty" / "inner");

  // Kinds are told apart by extension in any letter case, so Data.BIN stands with z.bin. Within a
  // kind the order is by byte value: B.txt (0x42) comes before a.txt (0x61), and the name that
  // starts with 0xC3 comes last.
  std::vector<PayloadEntry> entries = collect_app_files(app, std::nullopt);

  // Files of one kind side by side (they compress better together), each kind in path order.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                   "main.dll", "Data.BIN", "z.bin", "a.png", "b\\c.PNG", "B.txt",
                                   "a.txt", "b\\a\\x.txt", "b\\y.txt", "z.txt", "\xc3\xa9.txt"}));
  EXPECT_EQ(entries[0].source, app / "main.dll");
  EXPECT_EQ(entries[7].source, app / "b/a/x.txt");
  // The order does not depend on the order in which the folder lists its files.
  ScratchDirectory again;
  fs::path copy = again.path() / "app";
  make_app(copy, {"\xc3\xa9.txt", "a.png", "B.txt", "a.txt", "b/a/x.txt", "Data.BIN", "b/y.txt",
                  "z.txt", "b/c.PNG", "z.bin"});
  EXPECT_EQ(names_of(collect_app_files(copy, std::nullopt)), names_of(entries));
}

TEST(AppFolder, FollowsSymbolicLinksToFilesAndFolders) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app";
  write_bytes(scratch.path() / "real.dll", read_bytes(test_dll("run_code")));
  write_bytes(scratch.path() / "shared" / "lib.txt", "shared");
  fs::create_directories(app);
  // A relative link target counts from the folder of the link, so this one means real.dll in the
  // scratch folder. The entry takes the link's name, app.dll, not real.dll.
  fs::create_symlink("../real.dll", app / "app.dll");
  fs::create_symlink("../shared", app / "shared");
  fs::create_symlink("shared/lib.txt", app / "alias.txt");

  std::vector<PayloadEntry> entries = collect_app_files(app, std::nullopt);

  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"app.dll", "alias.txt", "shared\\lib.txt"}));
  EXPECT_EQ(read_bytes(entries[1].source), "shared");
}

TEST(AppFolder, TakesTheNamedEntry) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app";
  write_bytes(app / "a.dll", read_bytes(test_dll("run_code")));
  write_bytes(app / "b.dll", read_bytes(test_dll("run_code")));
  write_bytes(app / "c.dll", read_bytes(test_dll("run_code")));
  // The three DLLs hold the same bytes, so only the argument can put b.dll first; the others stay
  // in path order.
  EXPECT_EQ(names_of(collect_app_files(app, "b.dll")),
            (std::vector<std::string>{"b.dll", "a.dll", "c.dll"}));
  EXPECT_EQ(names_of(collect_app_files(app, "./c.dll")),
            (std::vector<std::string>{"c.dll", "a.dll", "b.dll"}));
}

TEST(AppFolder, NamesLinksThatLeadOutAndWhatItSkipsInPathOrder) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app", outside = scratch.path() / "outside";
  make_app(app, {"in.txt"});
  write_bytes(outside / "secret.txt", "secret");
  write_bytes(outside / "dir" / "a.txt", "a");
  fs::create_symlink("../secret.txt", outside / "dir" / "up.txt");  // out there already: no note
  fs::create_symlink("../outside/secret.txt", app / "z_link.txt");
  fs::create_symlink("../outside/dir", app / "b_dir");
  fs::create_symlink("in.txt", app / "inner.txt");  // stays inside: no note
  fs::create_directories(app / "m");
  // Opening a named pipe for reading can block until a writer comes, so it has to be skipped by
  // its type, not by trying to read it.
  ASSERT_EQ(mkfifo((app / "m" / "pipe").c_str(), 0644), 0);
  std::vector<std::string> warnings;

  std::vector<PayloadEntry> entries = collect_app_files(
      app, std::nullopt, {}, [&](const std::string& text) { warnings.push_back(text); });

  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"main.dll", "b_dir\\a.txt", "b_dir\\up.txt", "in.txt",
                                      "inner.txt", "z_link.txt"}));
  // The warnings give resolved targets, so the expected text starts from the resolved folder too,
  // in case the scratch folder is itself reached through a link.
  fs::path real = fs::canonical(outside);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "the link 'b_dir' leads out of the application folder, to '" +
                              (real / "dir").string() + "'; the files there are packed",
                          "skipped 'm/pipe': a named pipe is not a file to pack",
                          "the link 'z_link.txt' leads out of the application folder, to '" +
                              (real / "secret.txt").string() + "'; that file is packed"}));
}

TEST(AppFolder, LeavesOutTheOutputsHoweverTheyAreNamed) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app";
  make_app(app, {"out.exe", "other.exe", "sub/block.bin"});
  fs::create_symlink("out.exe", app / "latest.exe");  // the same file under another name
  // The first path takes a detour through sub/.. and must still match out.exe; the last one does
  // not exist yet and must not cause an error.
  std::vector<fs::path> outputs = {app / "sub" / ".." / "out.exe",
                                   scratch.path() / "app" / "sub" / "block.bin",
                                   app / "not-yet-written.exe"};

  // latest.exe goes as well, because it resolves to out.exe.
  EXPECT_EQ(names_of(collect_app_files(app, std::nullopt, outputs)),
            (std::vector<std::string>{"main.dll", "other.exe"}));
  // Without the outputs the same folder gives all five files, so it is the list that removed three
  // of them above.
  EXPECT_EQ(names_of(collect_app_files(app, std::nullopt)),
            (std::vector<std::string>{"main.dll", "sub\\block.bin", "latest.exe", "other.exe",
                                      "out.exe"}));
}

}  // namespace
