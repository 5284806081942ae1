// Looking inside built launchers: --verify over payloads well-formed and faulty (blocks checked in
// process, and the end-to-end test launchers damaged byte by byte), --extract compared with the
// folder it was packed from, and hostile names that must never write outside the target folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "app/app_folder.h"
#include "image/launcher_image.h"
#include "payload/payload_inspect.h"
#include "payload/payload_writer.h"
#include "support.h"

namespace {

// One entry as it stands in the uncompressed stream: the name, the length of the contents as a
// 64-bit number, then the contents. Nothing is checked here, so the tests can build streams with
// names that the packer would refuse.
std::string entry(const std::u16string& name, const std::string& bytes) {
  std::string stream;
  append_entry_name(stream, name);
  append_u64(stream, bytes.size());
  return stream + bytes;
}

// Stands where the next entry name would begin and closes the stream.
const std::string end_marker(2, '\0');

// Fixed settings for the blocks in these tests, with only the content checksum left to the caller,
// because --verify has to accept blocks with and without it.
CompressionSettings quick(bool checksum = true) {
  CompressionSettings settings;
  settings.level = 3;
  settings.long_distance_matching = false;
  settings.workers = 1;
  settings.checksum = checksum;
  return settings;
}

std::string block_of(const std::string& stream, bool checksum = true) {
  return make_payload_block(stream, quick(checksum));
}

std::string dll() { return read_bytes(test_dll("run_code")); }

// The block with its trailer recomputed after `edit` changed the bytes before it.
std::string with_trailer_fixed(std::string block) {
  // The last 8 bytes hold the length of all that precedes them, so a block of 1008 bytes ends in
  // the number 1000. The block must have at least 8 bytes. Without a new trailer, an edit that
  // changes the length could be refused for the trailer instead of the fault under test.
  block.resize(block.size() - 8);
  append_u64(block, block.size());
  return block;
}

// Every regular file below `root` with its bytes, by relative path.
std::map<std::string, std::string> read_tree(const fs::path& root) {
  // Empty folders leave no trace in the map, and the iterator does not go into linked folders.
  // Relative keys let trees under different roots be compared.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      files[item.path().lexically_relative(root).string()] = read_bytes(item.path());
    }
  }
  return files;
}

// Every path below `root`, for "nothing else was written" checks.
std::vector<std::string> all_paths(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    paths.push_back(item.path().lexically_relative(root).string());
  }
  // Iteration order is unspecified, so the lists are sorted to make them comparable. Folders and
  // links count too, but contents do not.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The name also becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and no two may be equal.
struct BlockCase {
  std::string name;
  std::string block;
  std::string fault;  // a regular expression for the PackError's text; empty when the block is fine
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

std::vector<BlockCase> block_cases() {
  std::string good = entry(u"app.dll", dll()) + entry(u"data\\notes.txt", "notes") + end_marker;
  std::string good_block = block_of(good);
  std::string between = good_block;
  between.insert(between.size() - 9, "x");
  std::string checksum_cut = good_block.substr(0, good_block.size() - 9 - 4) + '\0';
  append_u64(checksum_cut, checksum_cut.size());
  return {
      {"well_formed", good_block, ""},
      {"without_checksum", block_of(good, false), ""},
      {"no_magic", "QZY" + good_block.substr(3), "no payload block \\(the magic is missing\\)"},
      {"trailer_wrong", good_block.substr(0, good_block.size() - 1) + '\1',
       "the payload block's trailer does not match its length"},
      {"byte_between_frame_and_trailer", with_trailer_fixed(between),
       "the payload holds bytes between its frame and its trailer"},
      {"checksum_cut_off", checksum_cut, "the payload's frame is cut short"},
      {"checksum_changed",
       with_trailer_fixed(good_block.substr(0, good_block.size() - 10) + "!" +
                          good_block.substr(good_block.size() - 9)),
       "the payload does not decode: .*checksum.*"},
      {"data_after_end_marker", block_of(good + "x"),
       "the payload holds data after its end marker"},
      {"no_end_marker", block_of(entry(u"app.dll", dll())),
       "the payload ends inside an entry name"},
      {"entry_cut_short", block_of(entry(u"app.dll", dll()).substr(0, 100)),
       "the payload ends inside an entry"},
      {"name_too_long", block_of(std::string(2048, 'a') + end_marker),
       "an entry name is longer than 1023 UTF-16 units"},
      {"no_entries", block_of(end_marker), "the payload holds no files"},
      {"first_entry_in_a_folder", block_of(entry(u"bin\\app.dll", dll()) + end_marker),
       "the entry 'bin\\\\app\\.dll' must lie directly in the application folder"},
      {"first_entry_not_a_dll", block_of(entry(u"app.dll", "text") + end_marker),
       "the entry 'app\\.dll' is neither an x86-64 DLL nor a Windows program: not a Windows "
       "executable or DLL"},
      {"first_entry_without_run_code",
       block_of(entry(u"app.dll", read_bytes(test_dll("wrong_case"))) + end_marker),
       "the entry 'app\\.dll' does not export run_code"},
      {"name_climbing_out",
       block_of(entry(u"app.dll", dll()) + entry(u"..\\x.txt", "") + end_marker),
       "the file '\\.\\.\\\\x\\.txt' ends a component in a dot or a space, which Windows drops"},
      {"name_absolute", block_of(entry(u"app.dll", dll()) + entry(u"\\x.txt", "") + end_marker),
       "the file '\\\\x\\.txt' has an empty path component"},
      {"names_differing_in_case",
       block_of(entry(u"app.dll", dll()) + entry(u"a.txt", "") + entry(u"A.txt", "") + end_marker),
       "the files 'a\\.txt' and 'A\\.txt' differ only in letter case"},
  };
}

class VerifyBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(VerifyBlock, AcceptsOrNamesTheFault) {
  const BlockCase& c = GetParam();
  if (c.fault.empty()) {
    VerifiedPayload payload = verify_payload_block(c.block);
    ASSERT_EQ(payload.entries.size(), 2u);
    EXPECT_EQ(payload.entries[0].name, u"app.dll");
    EXPECT_EQ(payload.entries[1].name, u"data\\notes.txt");
    // Contents only: names and length fields do not count, and the 5 is the length of the text in
    // notes.txt.
    EXPECT_EQ(payload.content_bytes, dll().size() + 5);
    EXPECT_EQ(payload.block_bytes, c.block.size());
    EXPECT_EQ(payload.checksum, c.name == "well_formed");
    return;
  }
  // Caught by hand because the text matters as well as the type; an exception of another type
  // passes through, and GoogleTest reports it as a failure.
  try {
    verify_payload_block(c.block);
    ADD_FAILURE() << "accepted";
  } catch (const PackError& error) {
    EXPECT_TRUE(std::regex_match(error.what(), std::regex(c.fault)))
        << error.what() << "\npattern: " << c.fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyBlock, testing::ValuesIn(block_cases()),
                         [](const testing::TestParamInfo<BlockCase>& info) {
                           return info.param.name;
                         });

// The end-to-end test launchers: one block intact and damaged, read from the executables.
TEST(VerifyCommand, FindsEveryDamagedLauncher) {
  struct Case {
    const char* launcher;
    const char* fault;  // stderr's one line without "talven-pack: ", or null for none
  };
  const Case cases[] = {
      {"intact.exe", nullptr},
      {"damaged_stored.exe", "the payload does not decode: Restored data doesn't match checksum"},
      {"damaged_compressed.exe", "the payload does not decode: .*"},
      {"damaged_checksum.exe", "the payload does not decode: Restored data doesn't match checksum"},
      {"cut_short.exe", "the payload block's trailer does not match its length"},
      {"after_end.exe", "the payload holds data after its end marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    PackRun run = run_pack({"--verify", (fs::path(E2E_FIXTURES_DIR) / c.launcher).string()});
    if (c.fault == nullptr) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(std::regex_match(
          run.out, std::regex("entry: library probe\\.dll\n( +[0-9]+  [a-z.]+\n){3}3 files, [0-9]+ "
                              "bytes, packed into [0-9]+ "
                              "bytes \\([0-9.]+:1\\); content checksum verified\n")))
          << run.out;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        std::regex_match(run.err, std::regex(std::string("talven-pack: ") + c.fault + "\n")))
        << run.err;
  }
}

TEST(VerifyCommand, ListsTheEntriesTotalsAndRatio) {
  ScratchDirectory scratch;
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  // 5000 bytes of one letter compress far below the DLL's size.
  write_bytes(block, block_of(entry(u"app.dll", dll()) + entry(u"d\\\u00e9.txt", "") +
                                  entry(u"big.txt", std::string(5000, 'a')) + end_marker,
                              false));
  write_launcher(load_kit(TALVEN_KIT_DIR), block, {}, launcher);

  PackRun run = run_pack({"--verify", launcher.string()});

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  uint64_t total = dll().size() + 5000, packed = fs::file_size(block);
  char expected[512];
  snprintf(expected, sizeof expected,
           "entry: library app.dll\n%12zu  app.dll\n           0  d\\\xc3\xa9.txt\n        5000  "
           "big.txt\n"
           "3 files, %llu bytes, packed into %llu bytes (%.2f:1); no content checksum to verify\n",
           dll().size(), static_cast<unsigned long long>(total),
           static_cast<unsigned long long>(packed), double(total) / double(packed));
  EXPECT_EQ(run.out, expected);
}

// An application folder: the entry, a nested file, an empty file, a non-ASCII name.
fs::path make_app(const fs::path& dir) {
  fs::path app = dir / "app";
  write_bytes(app / "app.dll", dll());
  write_bytes(app / "data" / "deeper" / "greeting.txt", "hello\n");
  write_bytes(app / "empty.txt", "");
  // The name has a space, accented letters and a character outside the basic plane, which takes a
  // surrogate pair in UTF-16, so extraction has to join the pair again.
  write_bytes(app / "sub dir" / "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt", std::string(70000, 'x'));
  return app;
}

// The checked-in blocks (tests/fixtures/payload/golden, one written before the content checksum
// existed), each linked into a launcher as it is: --verify lists the entries the launcher's reader
// finds in them, or names the fault.
TEST(VerifyCommand, GoldenBlocksGiveTheirEntriesOrTheirFault) {
  const fs::path folder = GOLDEN_PAYLOADS_DIR;
  std::istringstream manifest(read_bytes(folder / "manifest.txt"));
  int blocks = 0;
  for (std::string line; std::getline(manifest, line);) {
    // A line is file, entries and expected verdict, split by tabs. With no tab at all, first_tab +
    // 1 wraps to 0 and the second search fails too, so the one assertion below catches both cases.
    size_t first_tab = line.find('\t'), second_tab = line.find('\t', first_tab + 1);
    ASSERT_NE(second_tab, std::string::npos) << line;
    std::string file = line.substr(0, first_tab);
    std::string entries = line.substr(first_tab + 1, second_tab - first_tab - 1);
    std::string verify = line.substr(second_tab + 1);
    SCOPED_TRACE(file);
    ++blocks;
    ScratchDirectory scratch;
    fs::path launcher = scratch.path() / "golden.exe";
    write_launcher(load_kit(TALVEN_KIT_DIR), folder / file, {}, launcher);

    PackRun run = run_pack({"--verify", launcher.string()});

    // The entries column either begins with this word or lists name=size pairs joined by bars. For
    // an error the verdict is compared as plain text, not as a pattern.
    if (entries.rfind("Error, ", 0) == 0) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "talven-pack: " + verify + "\n");
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream out(run.out);
    std::string listed, last;
    std::smatch match;
    // The variable last is set after the loop body, so it ends up holding the final line printed,
    // the summary.
    for (std::string printed; std::getline(out, printed); last = printed) {
      // The two spaces tell entry lines from the summary, which has one space after its first
      // number. A line with 5 and a.txt becomes a.txt=5.
      if (std::regex_match(printed, match, std::regex(" *([0-9]+)  (.*)"))) {
        listed += (listed.empty() ? "" : "|") + match[2].str() + "=" + match[1].str();
      }
    }
    EXPECT_EQ(listed, entries);
    EXPECT_TRUE(last.ends_with(verify)) << last;
  }
  EXPECT_GT(blocks, 0);
}

TEST(ExtractCommand, WritesTheFolderBackByteForByte) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path()), launcher = scratch.path() / "app.exe";
  PackRun packed = run_pack({app.string(), "-o", launcher.string(), "--level", "3"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  fs::create_directory(scratch.path() / "empty");
  // A folder to be made with its parent, and one that exists and is empty.
  for (const fs::path& target : {scratch.path() / "new" / "out", scratch.path() / "empty"}) {
    SCOPED_TRACE(target.string());
    PackRun run = run_pack({"--extract", launcher.string(), target.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Comparing the maps covers missing and extra files as well as changed bytes.
    EXPECT_EQ(read_tree(target), read_tree(app));
  }
}

// Names that would leave the target folder, or that no host name can hold exactly (a lone
// surrogate, written as U+FFFD before), each linked into a launcher as it is.
TEST(ExtractCommand, RefusesHostileNamesBeforeWritingAnything) {
  const std::u16string names[] = {u"..\\escaped.txt",
                                  u"sub\\..\\..\\escaped.txt",
                                  u"\\escaped.txt",
                                  u"C:\\escaped.txt",
                                  u"sub/../../escaped.txt",
                                  std::u16string(u"sub\\") + char16_t(0xD800) + u"escaped.txt",
                                  std::u16string(1, char16_t(0xDFFF)) + u"escaped.txt"};
  for (const std::u16string& name : names) {
    ScratchDirectory scratch;
    SCOPED_TRACE(utf16_to_utf8(name));
    fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "hostile.exe";
    // The first entry is a valid DLL, so the refusal can only come from the second name.
    write_bytes(block, block_of(entry(u"app.dll", dll()) + entry(name, "escaped") + end_marker));
    write_launcher(load_kit(TALVEN_KIT_DIR), block, {}, launcher);
    fs::create_directory(scratch.path() / "deep");
    std::vector<std::string> before = all_paths(scratch.path());

    PackRun run =
        run_pack({"--extract", launcher.string(), (scratch.path() / "deep" / "out").string()});

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(
        std::regex_match(run.err, std::regex("talven-pack: the file '.*escaped\\.txt' .*\n")))
        << run.err;
    EXPECT_EQ(all_paths(scratch.path()), before);
  }
}

// --extract writes each file as it reads it and checks the whole at the end: whatever --verify
// refuses, it refuses with the same line, and leaves nothing of what it wrote, wherever in the
// block the fault lies (names that clash, found before or after the file they clash with is
// written; a frame damaged after the first files; a first entry judged only once it is whole).
TEST(ExtractCommand, RefusesWhatVerifyRefusesAndLeavesNothing) {
  std::string damaged =
      block_of(entry(u"app.dll", dll()) + entry(u"a.txt", std::string(4000, 'a')) +
               entry(u"b.txt", "b") + end_marker);
  damaged[damaged.size() - 20] ^= 0x5A;  // inside the frame's last block, after a.txt's bytes
  const std::pair<const char*, std::string> cases[] = {
      {"files_in_case", block_of(entry(u"app.dll", dll()) + entry(u"a.txt", "1") +
                                 entry(u"A.txt", "2") + end_marker)},
      {"file_then_folder_in_case",
       block_of(entry(u"app.dll", dll()) + entry(u"x", "1") + entry(u"X\\y", "2") + end_marker)},
      {"folder_then_file_in_case",
       block_of(entry(u"app.dll", dll()) + entry(u"X\\y", "1") + entry(u"x", "2") + end_marker)},
      {"damaged_after_the_first_files", damaged},
      {"first_entry_not_an_image",
       block_of(entry(u"app.dll", "text") + entry(u"data\\b.txt", "b") + end_marker)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ScratchDirectory scratch;
    fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
    write_bytes(block, bytes);
    write_launcher(load_kit(TALVEN_KIT_DIR), block, {}, launcher);
    fs::create_directory(scratch.path() / "empty");
    std::vector<std::string> before = all_paths(scratch.path());

    PackRun verify = run_pack({"--verify", launcher.string()});
    ASSERT_EQ(verify.exit_code, 1) << verify.out;
    for (const fs::path& target : {scratch.path() / "new", scratch.path() / "empty"}) {
      PackRun run = run_pack({"--extract", launcher.string(), target.string()});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, verify.err);
      EXPECT_EQ(all_paths(scratch.path()), before);
    }
  }
}

// The writer on its own, given blocks that were never verified: it checks every name itself, and a
// link already inside the target (planted there while it runs) cannot lead a write outside.
TEST(WritePayloadFiles, NeverWritesOutsideTheFolder) {
  struct Case {
    std::string name;
    std::u16string entry;
    const char* planted_link;  // a link in the target folder, to ../outside/<name>; or null
  };
  const Case cases[] = {
      {"parent", u"..\\outside\\x.txt", nullptr},
      {"parent_deeper", u"a\\..\\..\\outside\\x.txt", nullptr},
      {"absolute", u"\\outside\\x.txt", nullptr},
      {"drive", u"C:\\outside\\x.txt", nullptr},
      {"slashes", u"a/../../outside/x.txt", nullptr},
      {"link_to_a_folder", u"lib\\x.txt", "lib"},
      {"link_to_a_file", u"x.txt", "x.txt"},
      {"link_in_a_subfolder", u"sub\\lib\\x.txt", "sub/lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    fs::path target = scratch.path() / "target", outside = scratch.path() / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    // Already present, so a write through a link would change its bytes without adding a path; the
    // check of its contents below is there for that.
    write_bytes(outside / "x.txt", "the file outside");
    if (c.planted_link != nullptr) {
      fs::path link = target / c.planted_link;
      fs::create_directories(link.parent_path());
      // The link has to be relative to its own folder: ../outside for lib, ../../outside for
      // sub/lib, ../outside/x.txt for the file.
      fs::path to =
          fs::relative(c.entry == u"x.txt" ? outside / "x.txt" : outside, link.parent_path());
      fs::create_symlink(to, link);
    }
    // Taken after the link is planted, so the link itself is expected to remain.
    std::vector<std::string> before = all_paths(scratch.path());
    std::string block =
        block_of(entry(u"first.txt", "first") + entry(c.entry, "written") + end_marker);

    TreeWriter tree(target, TreeWriter::Root::open_existing);
    EXPECT_THROW(write_payload_files(block, tree), PackError);

    EXPECT_EQ(read_bytes(outside / "x.txt"), "the file outside");
    std::vector<std::string> after = all_paths(scratch.path());
    // The first entry may be written before the bad one is reached; taking it out lets the lists
    // match in either case.
    after.erase(std::remove(after.begin(), after.end(), "target/first.txt"), after.end());
    EXPECT_EQ(after, before);
  }
}

}  // namespace
