// The launch record on the host: the SHA-256 that names a payload, the folder name taken from the
// entry DLL, and the record that a launcher built with and without --cache carries.
#include "payload/launch_settings.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "host/pack_error.h"
#include "image/launcher_image.h"
#include "payload/payload_listing.h"
#include "payload/sha256.h"
#include "support.h"

namespace {

// The digest that coreutils' sha256sum gives for a file.
std::string sha256sum(const fs::path& file) {
  // The single quotes keep spaces in the path together for the shell; the path itself must not
  // contain one.
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sha256sum";
    return "";
  }
  // Zeroed so that a command that prints nothing yields an empty string, which then fails the
  // comparison.
  char line[256] = {};
  fgets(line, sizeof line, pipe);
  pclose(pipe);
  // The digest is the first 64 characters of the line; the file name follows it.
  return std::string(line).substr(0, 64);
}

fs::path make_app(const fs::path& dir, const std::string& entry) {
  fs::path app = dir / "app";
  write_bytes(app / entry, read_bytes(test_dll("run_code")));
  // A second file in a subfolder, so that the payload holds more than its entry DLL.
  write_bytes(app / "data" / "greeting.txt", "hello\n");
  return app;
}

std::optional<LaunchSettings> record_of(const fs::path& launcher) {
  // Takes the raw record out of the launcher, then decodes it. The result can be empty, so the
  // tests assert has_value() before they read a field.
  return decode_launch_record(extract_launch_record(launcher.string()));
}

}  // namespace

TEST(Sha256, GivesTheStandardDigestsWhateverTheChunksItIsFedIn) {
  // The messages have 0, 3, 56, 112 and 1000000 bytes. At 56 the padding no longer fits: 56 bytes,
  // the marker byte and the 8-byte length make 65, one more than a block, so a second block is
  // needed.
  const struct {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& vector : vectors) {
    // 63, 64 and 65 end just before, on and just after a block, so bytes carried over between
    // updates are exercised; 1 << 20 takes each message whole.
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(vector.message.size()) + " bytes in chunks of " +
                   std::to_string(chunk));
      Sha256 hash;
      // The empty message never enters this loop, so finish() is also tried on a hash that was
      // given nothing. The 112-byte one in chunks of 63 is fed as 63 and 49.
      for (size_t at = 0; at < vector.message.size(); at += chunk) {
        hash.update(vector.message.data() + at, std::min(chunk, vector.message.size() - at));
      }
      EXPECT_EQ(sha256_hex(hash.finish()), vector.digest);
    }
  }
}

TEST(Sha256, OfAFileAgreesWithSha256sumAroundTheBlockBoundaries) {
  ScratchDirectory scratch;
  // 55 is the longest message whose padding fits into its only block, and 119 is the same with one
  // block before it; 56 and 120 each need one block more. 1000003 ends 3 bytes into a block.
  for (size_t size : {55, 56, 57, 63, 64, 65, 119, 120, 1000003}) {
    SCOPED_TRACE(size);
    fs::path file = scratch.path() / ("file" + std::to_string(size));
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      // Depends on position and size, and as 131 is odd, any 256 bytes in a row are all different;
      // a block that is skipped or read twice would therefore show in the digest.
      bytes[i] = static_cast<char>(i * 131 + size);
    }
    write_bytes(file, bytes);
    EXPECT_EQ(sha256_hex_of_file(file), sha256sum(file));
  }
}

TEST(LaunchSettings, TheApplicationFolderIsNamedAfterTheEntryDll) {
  // Only the last extension goes, in any case, so the inner dot of "tool.v2.dll" turns into an
  // underscore like the space and the accented letters. Letters become lower case, while digits,
  // '-' and '_' stay. Nothing left gives "app", a Windows device name gets an underscore at its
  // end, and a long name is cut at 63 characters.
  const struct {
    std::u16string entry;
    std::string name;
  } rows[] = {
      {u"probe.dll", "probe"},
      {u"My App.DLL", "my_app"},
      {u"tool.v2.dll", "tool_v2"},
      {u"d\u00e9j\u00e0-vu_2.dll", "d_j_-vu_2"},
      {u"noextension", "noextension"},
      {u".dll", "app"},
      {u"con.dll", "con_"},
      {u"COM1.dll", "com1_"},
      {std::u16string(100, u'x') + u".dll", std::string(63, 'x')},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(application_name(row.entry), row.name);
  }
}

TEST(LaunchSettings, ACacheLauncherCarriesTheBlocksDigestAndEntryAndListShowsThem) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path(), "Tool.dll"), block = scratch.path() / "block.bin";
  fs::path cached = scratch.path() / "cached.exe", relinked = scratch.path() / "relinked.exe";
  fs::path temporary = scratch.path() / "temporary.exe";
  PackRun pack = run_pack({app.string(), "-o", cached.string(), "--cache", "--level", "3",
                           "--emit-payload", block.string()});
  ASSERT_EQ(pack.exit_code, 0) << pack.err;
  ASSERT_EQ(
      run_pack({"--from-payload", block.string(), "-o", relinked.string(), "--cache"}).exit_code,
      0);
  ASSERT_EQ(run_pack({"--from-payload", block.string(), "-o", temporary.string()}).exit_code, 0);

  std::string digest = sha256sum(block);
  for (const fs::path& launcher : {cached, relinked}) {
    SCOPED_TRACE(launcher.filename().string());
    std::optional<LaunchSettings> record = record_of(launcher);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->mode, LaunchMode::cache);
    EXPECT_EQ(record->digest, digest);
    EXPECT_EQ(record->application, "tool");
    EXPECT_EQ(record->entry, u"Tool.dll");
    PackRun list = run_pack({"--list", launcher.string()});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, list.out.find('\n', list.out.find('\n') + 1)),
              "entry: library Tool.dll\nmode: cache (tool, payload sha256 " + digest + ")");
  }
  std::optional<LaunchSettings> record = record_of(temporary);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->mode, LaunchMode::temporary);
  EXPECT_EQ(record->digest + record->application, "");
  EXPECT_EQ(record->entry, u"");
  EXPECT_EQ(extract_payload_block(cached.string()), read_bytes(block)) << "the block is unchanged";
}

// A record patched to another application's name and digest would send the first start into that
// application's folder: --list and --verify refuse it, whichever field was changed.
TEST(LaunchSettings, ListAndVerifyRefuseARecordThatDoesNotMatchThePayload) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path(), "Tool.dll"), launcher = scratch.path() / "tool.exe";
  ASSERT_EQ(run_pack({app.string(), "-o", launcher.string(), "--cache", "--level", "3"}).exit_code,
            0);
  write_bytes(scratch.path() / "block.bin", extract_payload_block(launcher));
  std::string digest = sha256sum(scratch.path() / "block.bin");
  // Works for ASCII only: each character is followed by a zero byte, so "ed" becomes 65 00 64 00.
  auto utf16 = [](const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
      bytes.push_back(c);
      bytes.push_back('\0');
    }
    return bytes;
  };
  std::string other_digest = digest;
  // Picks a different character that is still a hex digit, so the digest stays well formed and
  // just its value is wrong.
  other_digest[0] = other_digest[0] == 'a' ? 'b' : 'a';
  // `from` and `to` have the same length in each case, so the layout of the record does not move.
  struct Case {
    const char* name;
    std::string from, to;  // UTF-16LE bytes of a field's text, replaced in place
  };
  // The replacements are plausible values in themselves, so a refusal has to come from the
  // comparison with the payload. The two zero bytes after "tool" tie that match to the end of a
  // string.
  const Case cases[] = {
      {"digest", utf16(digest), utf16(other_digest)},
      {"application", utf16("tool") + std::string(2, '\0'), utf16("edit") + std::string(2, '\0')},
      {"entry", utf16("Tool.dll"), utf16("Edit.dll")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = read_bytes(launcher);
    size_t at = bytes.rfind(c.from);  // the record follows the payload
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    fs::path patched = scratch.path() / (std::string(c.name) + ".exe");
    write_bytes(patched, bytes);

    for (const char* command : {"--list", "--verify"}) {
      PackRun run = run_pack({command, patched.string()});
      EXPECT_EQ(run.exit_code, 1) << command;
      // Nothing may reach stdout, which means the record is refused before any of the listing is
      // printed.
      EXPECT_EQ(run.out, "") << command;
      EXPECT_NE(run.err.find("talven-pack: the launch record does not match the payload: "),
                std::string::npos)
          << command << ": " << run.err;
    }
  }
  // The control: without the patch the same launcher passes, so the refusals above are due to the
  // changed field.
  EXPECT_EQ(run_pack({"--verify", launcher.string()}).exit_code, 0) << "the unpatched one passes";
}

// --unpack-to: a place the launcher can expand to one absolute folder in every process, stored in
// the record in Windows form; anything else is refused with one line naming the problem.
TEST(LaunchSettings, UnpackToTakesOnlyAbsolutePlacesThatStayTheSameFromProcessToProcess) {
  // A null `problem` is what marks a row as accepted; `stored` is compared only then.
  struct Case {
    std::string given;
    std::u16string stored;  // empty: refused
    const char* problem;    // part of the refusal
  };
  // In the accepted rows slashes become backslashes and a trailing one is dropped, so
  // "{PROGRAM_DIR}/data/" is stored as "{PROGRAM_DIR}\data". "D:\" keeps its backslash, as "D:"
  // alone is not absolute. "{PROGRAM_BASE}.files" may go on without a backslash, while "{TEMP}x"
  // may not. Token names are case-sensitive: "{temp}" is unknown.
  const Case cases[] = {
      {"{TEMP}", u"{TEMP}", nullptr},
      {"{PROGRAM_DIR}/data/", u"{PROGRAM_DIR}\\data", nullptr},
      {"{HOME}\\Apps\\Tool 2", u"{HOME}\\Apps\\Tool 2", nullptr},
      {"{CACHE_DIR}\\Vendor", u"{CACHE_DIR}\\Vendor", nullptr},
      {"{PROGRAM_BASE}.files", u"{PROGRAM_BASE}.files", nullptr},
      {"D:\\", u"D:\\", nullptr},
      {"d:\\Portable\\Caf\xc3\xa9", u"d:\\Portable\\Caf\u00e9", nullptr},
      {"\\\\server\\share\\apps", u"\\\\server\\share\\apps", nullptr},
      {"", u"", "is empty"},
      {"{PID}", u"", "uses {PID}, whose value changes from process to process"},
      {"{TEMP}\\{RANDOM}", u"", "uses {RANDOM}, whose value changes"},
      {"{TIME_US}", u"", "whose value changes"},
      {"{PROGRAM}", u"", "uses {PROGRAM}, the launcher file itself"},
      {"{SYSTEM}", u"", "uses the unknown token {SYSTEM}"},
      {"{temp}", u"", "uses the unknown token {temp}"},
      {"{TEMP}\\{HOME}", u"", "uses {HOME} after its start"},
      {"{TEMP", u"", "has a '{' without its '}'"},
      {"TEMP}", u"", "has a '}' without its '{'"},
      {"{TEMP}x", u"", "needs a backslash after its first token"},
      {"data\\here", u"", "is not an absolute folder"},
      {"C:", u"", "is not an absolute folder"},
      {"C:relative", u"", "is not an absolute folder"},
      {"\\\\?\\C:\\x", u"", "is not an absolute folder"},
      {"\\\\server", u"", "names no share"},
      {"{TEMP}\\..\\elsewhere", u"", "has a '.' or '..' component"},
      {"{TEMP}\\a\\.", u"", "has a '.' or '..' component"},
      {"{TEMP}\\CON\\x", u"", "reserves for a device"},
      {"{TEMP}\\a:b", u"", "does not allow in names"},
      {"{TEMP}\\dot.", u"", "ends a component in a dot"},
      {"{TEMP}\\a\\\\b", u"", "has an empty path component"},
      {"{TEMP}\\\xff", u"", "is not UTF-8"},
      {"{TEMP}\\" + std::string(1100, 'x'), u"", "is longer than 1023 UTF-16 units"},
  };
  for (const Case& c : cases) {
    // Shortened because the last row is 1107 characters long.
    SCOPED_TRACE(c.given.substr(0, 60));
    if (c.problem == nullptr) {
      EXPECT_EQ(check_unpack_to(c.given), c.stored);
      continue;
    }
    // Only PackError counts as a refusal; an exception of another type leaves the test body, and
    // the framework reports it as a failure.
    try {
      check_unpack_to(c.given);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
    }
  }
}

TEST(LaunchSettings, TheRecordCarriesThePlaceAndListShowsIt) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path(), "Tool.dll");
  struct Case {
    std::vector<std::string> options;
    std::string mode_line;  // with {digest}
  };
  const Case cases[] = {
      {{"--unpack-to", "{PROGRAM_DIR}/data"},
       "mode: temporary (unpacks under {PROGRAM_DIR}\\data)"},
      {{"--cache", "--unpack-to", "D:\\Apps"},
       "mode: cache (tool, payload sha256 {digest}; unpacks under D:\\Apps)"},
      {{}, "mode: temporary"},
  };
  for (const Case& c : cases) {
    fs::path launcher = scratch.path() / "tool.exe";
    fs::remove(launcher);
    std::vector<std::string> args = {app.string(), "-o", launcher.string(), "--level", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run_pack(args).exit_code, 0);
    write_bytes(scratch.path() / "block.bin", extract_payload_block(launcher));
    std::string expected = c.mode_line;
    if (size_t at = expected.find("{digest}"); at != std::string::npos) {
      expected.replace(at, 8, sha256sum(scratch.path() / "block.bin"));
    }

    PackRun list = run_pack({"--list", launcher.string()});

    EXPECT_EQ(list.exit_code, 0) << list.err;
    size_t mode_line = list.out.find('\n') + 1;
    EXPECT_EQ(list.out.substr(0, mode_line), "entry: library Tool.dll\n");
    EXPECT_EQ(list.out.substr(mode_line, list.out.find('\n', mode_line) - mode_line), expected);
  }
}
