// Launchers built by talven-pack, read back on the host: what --list shows, the blocks that
// --from-payload refuses unless told --unchecked, that packs repeat byte for byte, and the
// executable's icon, manifest, image flags, stack and imports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "host/printable.h"
#include "host/utf16.h"
#include "hostile_names.h"
#include "image/launcher_image.h"
#include "image/pe_image.h"
#include "payload/payload_listing.h"
#include "payload/payload_writer.h"
#include "support.h"

// Runs the packer on throwaway application folders and checks the launchers it writes, both
// through its own --list and by parsing the executables on the host; no launcher is started. The
// usual path is a ScratchDirectory, make_app to fill a folder, pack to run the tool and insist on
// a quiet success, then read_launcher or extract_payload_block to look inside the result. Tests of
// unusual blocks skip the folder: they assemble an entry stream by hand, wrap it with
// make_payload_block and link it with --from-payload. Each test has its own scratch directory, so
// they share no files and can run in any order.
extern char** environ;

namespace {

// The values of RT_ICON, RT_GROUP_ICON and RT_MANIFEST in the Windows headers, which are not
// included here. A group icon only lists its images; the pixels of each lie in an icon resource of
// their own, so reading an icon back takes both types.
constexpr uint32_t rt_icon = 3, rt_group_icon = 14, rt_manifest = 24;

// An application folder: the entry, a file in a folder, an empty file, a non-ASCII name.
fs::path make_app(const fs::path& dir) {
  fs::path app = dir / "app";
  // A real DLL, because the packer refuses a first entry that is not an x86-64 DLL.
  write_bytes(app / "app.dll", read_bytes(test_dll("run_code")));
  write_bytes(app / "data" / "greeting.txt", "hello\n");
  write_bytes(app / "empty.txt", "");
  // The escapes are the UTF-8 bytes of an accented e. A hex escape runs on for as long as hex
  // digits follow, so a name where one is followed by a letter from a to f would need the literal
  // split in two.
  write_bytes(app / "sub dir" / "\xc3\xa9t\xc3\xa9.txt", "abc");
  return app;
}

// A fatal assertion only returns from the function it stands in, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE; without that a test would go on to read a launcher that was not
// written. A message on stderr counts as a failure even when the exit code is 0.
void pack(const std::vector<std::string>& args) {
  PackRun run = run_pack(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.err, "");
}

// Throws instead of asserting, since gtest's fatal assertions work only in functions that return
// void. The exception fails the calling test with the reason given by read_pe_image.
PeImage read_launcher(const fs::path& path) {
  std::string why;
  std::optional<PeImage> image = read_pe_image(path.string(), &why);
  if (!image) {
    throw std::runtime_error(path.string() + ": " + why);
  }
  return *image;
}

// The images of the launcher's icon (group icon 1), in the group's order.
std::vector<std::string> launcher_icon_images(const PeImage& image) {
  std::optional<std::string> group = image.resource(rt_group_icon, 1);
  // The group starts with a 6-byte header whose last two bytes are the image count, so anything
  // shorter cannot be read.
  if (!group || group->size() < 6) {
    ADD_FAILURE() << "no group icon resource";
    return {};
  }
  // Little-endian, so the bytes 03 00 give 3. The casts matter where char is signed: a byte of
  // 0x80 or more would otherwise widen to a negative number.
  size_t count = static_cast<uint8_t>((*group)[4]) | static_cast<uint8_t>((*group)[5]) << 8;
  std::vector<std::string> images;
  // Entries take 14 bytes each after the header, so three images need 6 + 14 * 3 = 48 bytes. The
  // second condition stops at the last whole entry when the count promises more than the resource
  // holds.
  for (size_t i = 0; i < count && 6 + 14 * (i + 1) <= group->size(); ++i) {
    size_t entry = 6 + 14 * i;
    // The last two bytes of an entry are the id of the icon resource that holds its image.
    uint16_t id = static_cast<uint8_t>((*group)[entry + 12]) |
                  static_cast<uint8_t>((*group)[entry + 13]) << 8;
    std::optional<std::string> icon = image.resource(rt_icon, id);
    // A dangling id leaves a placeholder in the list, so a comparison with the expected images
    // fails at that position and shows the id.
    images.push_back(icon.value_or("(missing icon " + std::to_string(id) + ")"));
  }
  return images;
}

TEST(Launcher, ListShowsEachEntryWithItsSize) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path()), launcher = scratch.path() / "app.exe";
  ASSERT_NO_FATAL_FAILURE(pack({app.string(), "-o", launcher.string()}));

  PackRun run = run_pack({"--list", launcher.string()});

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  char dll_line[64];
  snprintf(dll_line, sizeof dll_line, "%12ju  app.dll\n",
           uintmax_t{fs::file_size(app / "app.dll")});
  EXPECT_EQ(run.out, "entry: library app.dll\nmode: temporary\n" + std::string(dll_line) +
                         "           6  data\\greeting.txt\n"
                         "           0  empty.txt\n"
                         "           3  sub dir\\\xc3\xa9t\xc3\xa9.txt\n");
}

TEST(Launcher, ListRefusesALauncherWhoseBlockIsNoPayload) {
  ScratchDirectory scratch;
  // A payload starts with QZX, so this block already fails at its third byte.
  write_bytes(scratch.path() / "block.bin", "QZ? not a payload");
  fs::path launcher = scratch.path() / "app.exe";
  ASSERT_NO_FATAL_FAILURE(pack({"--from-payload", (scratch.path() / "block.bin").string(),
                                "--unchecked", "-o", launcher.string()}));

  // Extraction hands back the bytes without judging them, which shows that the refusal below comes
  // from --list and not from a damaged link.
  EXPECT_EQ(extract_payload_block(launcher.string()), "QZ? not a payload") << "linked as it is";
  PackRun run = run_pack({"--list", launcher.string()});

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "talven-pack: no payload block (the magic is missing)\n");
}

// Names come from whoever made the block: a terminal must not act on what they hold.
TEST(Launcher, ListEscapesControlCharactersInNames) {
  ScratchDirectory scratch;
  std::string stream;
  for (const std::u16string& name : {std::u16string(u"a\u001b[31mred"), std::u16string(u"x\ny"),
                                     std::u16string(u"evil\u202egnp.exe")}) {
    append_entry_name(stream, name);
    append_u64(stream, 2);
    stream += "hi";
  }
  stream.append(2, '\0');
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  write_bytes(block, make_payload_block(stream, {}));
  ASSERT_NO_FATAL_FAILURE(
      pack({"--from-payload", block.string(), "--unchecked", "-o", launcher.string()}));

  PackRun run = run_pack({"--list", launcher.string()});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "entry: library a\\x1B[31mred\n"
            "mode: temporary\n"
            "           2  a\\x1B[31mred\n"
            "           2  x\\x0Ay\n"
            "           2  evil\\u202Egnp.exe\n");
}

TEST(Launcher, EmittedBlockLinksIntoTheSameLauncher) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path()), block = scratch.path() / "block.bin";
  fs::path first = scratch.path() / "first.exe", second = scratch.path() / "second.exe";
  ASSERT_NO_FATAL_FAILURE(
      pack({app.string(), "-o", first.string(), "--emit-payload", block.string()}));
  // Without --unchecked on purpose: a block the packer made itself must pass its own checks.
  ASSERT_NO_FATAL_FAILURE(pack({"--from-payload", block.string(), "-o", second.string()}));

  EXPECT_EQ(extract_payload_block(first.string()), read_bytes(block));
  EXPECT_EQ(list_payload_block(read_bytes(block)).size(), 4u);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two whole
  // executables.
  EXPECT_TRUE(read_bytes(first) == read_bytes(second)) << "the launchers differ";
}

// Writes `block` to `block_path` and links it with --from-payload twice: without --unchecked it
// must be refused (exit 1, no launcher written), and its message is returned; with --unchecked it
// must be linked byte for byte.
std::string refusal_unless_unchecked(const fs::path& block_path, const std::string& block) {
  fs::path launcher = block_path.parent_path() / "app.exe";
  write_bytes(block_path, block);

  PackRun refused = run_pack({"--from-payload", block_path.string(), "-o", launcher.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  // Holds only if nothing was at this path before the call, which is why the launcher is removed
  // at the end.
  EXPECT_FALSE(fs::exists(launcher));

  PackRun linked =
      run_pack({"--from-payload", block_path.string(), "--unchecked", "-o", launcher.string()});
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  // The existence test comes first, so extraction is not tried on a file that a failed link never
  // wrote.
  EXPECT_TRUE(fs::exists(launcher) && extract_payload_block(launcher.string()) == block)
      << "not linked as it is";
  // Callers loop over many blocks with one path; a launcher left here would make the next call's
  // check for a missing file fail.
  fs::remove(launcher);
  return refused.err;
}

// The blocks of the end-to-end launchers that must refuse to write a name, on the host: talven-pack
// would never write them from a folder, and links them only when told --unchecked.
TEST(Launcher, FromPayloadRefusesHostileNamesUnlessUnchecked) {
  ScratchDirectory scratch;
  const std::string dll = read_bytes(test_dll("run_code"));
  const fs::path block_path = scratch.path() / "block.bin";
  for (const HostileName& hostile : hostile_names) {
    // The message shows names in escaped form, so the expected text goes through the same
    // conversion.
    std::string shown = printable(utf16_to_utf8(hostile.name));
    // The helper's checks would otherwise report only their own position, the same for every name.
    SCOPED_TRACE(shown + (hostile.first ? " (first)" : " (after the DLL)"));
    std::string refusal = refusal_unless_unchecked(block_path, hostile_name_block(hostile, dll));
    EXPECT_EQ(refusal, "talven-pack: the block '" + block_path.string() + "': the file '" + shown +
                           "' " + hostile.problem + "\n");
  }
}

// One block to build and the refusal it must meet. The first entry's data is the test DLL unless
// its name is notes.txt, so a new case about a bad first file needs that name or a change to the
// loop.
struct BlockCase {
  std::u16string first, second;   // the names of the two entries (none for the second when empty)
  const char* refusal;            // a part of the message of --from-payload
  bool checksum_changed = false;  // a byte of the frame's content checksum altered
};

// Other blocks that talven-pack would never write from a folder: refused as they are, linked byte
// for byte with --unchecked (tests of the launcher need them).
TEST(Launcher, FromPayloadChecksTheBlockUnlessUnchecked) {
  const BlockCase cases[] = {
      {u"app.dll", u"APP.DLL", "the files 'app.dll' and 'APP.DLL' differ only in letter case"},
      {u"sub\\app.dll", u"", "the entry 'sub\\app.dll' must lie directly in the application"},
      {u"notes.txt", u"", "the entry 'notes.txt' is neither an x86-64 DLL nor a Windows program"},
      {u"app.dll", u"", "the payload does not decode", true},
  };
  ScratchDirectory scratch;
  const std::string dll = read_bytes(test_dll("run_code"));
  const fs::path block_path = scratch.path() / "block.bin";
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::string stream;
    append_entry_name(stream, c.first);
    std::string first_data = c.first == u"notes.txt" ? std::string("notes") : dll;
    append_u64(stream, first_data.size());
    stream += first_data;
    if (!c.second.empty()) {
      append_entry_name(stream, c.second);
      append_u64(stream, 2);
      stream += "hi";
    }
    stream.append(2, '\0');
    std::string block = make_payload_block(stream, {});
    if (c.checksum_changed) {
      block[block.size() - 10] ^= 1;  // the checksum's last byte, just before the trailer
    }

    std::string refusal = refusal_unless_unchecked(block_path, block);
    EXPECT_EQ(refusal.rfind("talven-pack: the block '" + block_path.string() + "': ", 0), 0u)
        << refusal;
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
}

TEST(Launcher, TwoPacksGiveTheSameBytes) {
  ScratchDirectory scratch, elsewhere;
  fs::path app = make_app(scratch.path());
  fs::path icon = scratch.path() / "icon.ico";
  write_bytes(icon, make_icon({16, 32}, 0x77));
  // Holds the launchers' whole contents; its size also numbers the output files app0.exe to
  // app2.exe.
  std::vector<std::string> launchers;
  // The same folder twice, and a fresh copy of it under another path, made later.
  for (const fs::path& folder : {app, app, make_app(elsewhere.path())}) {
    // Beside the application folder, not in it: a launcher written inside would become part of the
    // next pack.
    fs::path out = scratch.path() / ("app" + std::to_string(launchers.size()) + ".exe");
    ASSERT_NO_FATAL_FAILURE(pack({folder.string(), "-o", out.string(), "--icon", icon.string()}));
    launchers.push_back(read_bytes(out));
  }
  EXPECT_TRUE(launchers[0] == launchers[1]) << "two packs of one folder differ";
  EXPECT_TRUE(launchers[0] == launchers[2]) << "packs of two copies of one folder differ";
}

TEST(Launcher, HasTheExecutablePropertiesTheLauncherReliesOn) {
  ScratchDirectory scratch;
  fs::path launcher = scratch.path() / "app.exe";
  ASSERT_NO_FATAL_FAILURE(pack({make_app(scratch.path()).string(), "-o", launcher.string()}));
  PeImage image = read_launcher(launcher);

  EXPECT_TRUE(image.is_x86_64());
  EXPECT_FALSE(image.is_dll());
  EXPECT_EQ(image.subsystem, 2) << "the Windows GUI subsystem";
  EXPECT_EQ(image.stack_reserve, 9863168u);
  const std::pair<uint16_t, const char*> flags[] = {{0x0020, "high-entropy VA"},
                                                    {0x0040, "dynamic base"},
                                                    {0x0100, "NX compatible"},
                                                    {0x8000, "terminal-server aware"}};
  // Only these bits are tested, so other image flags may be set without failing the test.
  for (const auto& [flag, name] : flags) {
    EXPECT_EQ(image.dll_characteristics & flag, flag) << name;
  }

  const std::set<std::string> system_dlls = {
      "kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll",  "advapi32.dll",
      "ntdll.dll",    "ole32.dll",  "gdi32.dll",   "shlwapi.dll", "bcrypt.dll"};
  std::vector<std::string> imports;
  // Taken by value because the name is lowered in place; Windows ignores case in DLL names, so
  // KERNEL32.dll must match the set too.
  for (std::string dll : image.imported_dlls) {
    std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return tolower(c); });
    imports.push_back(dll);
    EXPECT_TRUE(system_dlls.count(dll)) << "imports " << dll << ", which Windows does not ship";
  }
  // Also guards the loop above, which would pass without checking anything if the import list came
  // back empty.
  EXPECT_NE(std::find(imports.begin(), imports.end(), "kernel32.dll"), imports.end());
  // Loaded on first use, in the parent only: imported, they would be loaded (with what they
  // import in turn) before every child's start.
  for (const char* heavy : {"user32.dll", "gdi32.dll", "shell32.dll"}) {
    EXPECT_EQ(std::find(imports.begin(), imports.end(), heavy), imports.end()) << heavy;
  }

  EXPECT_EQ(launcher_icon_images(image),
            icon_images(read_bytes(fs::path(TALVEN_KIT_DIR) / "app.ico")));

  std::optional<std::string> manifest = image.resource(rt_manifest, 1);
  // Fatal, because the helper below dereferences the manifest.
  ASSERT_TRUE(manifest.has_value()) << "no manifest resource";
  auto has = [&](const std::string& pattern) {
    return std::regex_search(*manifest, std::regex(pattern));
  };
  EXPECT_TRUE(has(R"(<requestedExecutionLevel\s+level="asInvoker"\s+uiAccess="false"\s*/>)"));
  EXPECT_TRUE(has(R"(<longPathAware[^>]*>\s*true\s*</longPathAware>)"));
  // Expects name before version within one element, since [^>]* cannot run past the closing
  // bracket.
  EXPECT_TRUE(has(R"(<assemblyIdentity\s[^>]*name="Microsoft\.Windows\.Common-Controls"\s[^>]*)"
                  R"(version="6\.0\.0\.0")"));
  for (const char* os : {"e2011457-1546-43c5-a5fe-008deee3d3f0",     // Vista
                         "35138b9a-5d96-4fbd-8e2d-a2440225f93a",     // 7
                         "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",     // 8
                         "1f676c76-80e1-4239-95bb-83d0f6d0da78",     // 8.1
                         "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {  // 10 and 11
    // The braces are escaped because a bare one opens a repeat count; the ids hold only hex digits
    // and hyphens, which stand for themselves here.
    EXPECT_TRUE(has(std::string(R"(<supportedOS\s+Id="\{)") + os + R"(\}"\s*/>)")) << os;
  }
}

TEST(Launcher, ConsoleOptionLinksTheSameLauncherForTheConsoleSubsystem) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path());
  fs::path gui = scratch.path() / "gui.exe", console = scratch.path() / "console.exe";
  ASSERT_NO_FATAL_FAILURE(pack({app.string(), "-o", gui.string()}));
  // The same folder and options but for --console, so any difference other than the subsystem is
  // caused by that option.
  ASSERT_NO_FATAL_FAILURE(pack({app.string(), "-o", console.string(), "--console"}));
  PeImage gui_image = read_launcher(gui), console_image = read_launcher(console);

  EXPECT_EQ(gui_image.subsystem, 2) << "the Windows GUI subsystem";
  EXPECT_EQ(console_image.subsystem, 3) << "the Windows console subsystem";
  EXPECT_EQ(console_image.imported_dlls, gui_image.imported_dlls);
  EXPECT_EQ(console_image.stack_reserve, gui_image.stack_reserve);
  EXPECT_EQ(console_image.dll_characteristics, gui_image.dll_characteristics);
  EXPECT_TRUE(extract_payload_block(console.string()) == extract_payload_block(gui.string()));
  EXPECT_EQ(console_image.resource(rt_manifest, 1), gui_image.resource(rt_manifest, 1));
}

TEST(Launcher, IconOptionPutsTheIconsImagesInTheResources) {
  ScratchDirectory scratch;
  fs::path icon = scratch.path() / "icon.ico", launcher = scratch.path() / "app.exe";
  std::string ico = make_icon({16, 24, 48}, 0x33);
  write_bytes(icon, ico);
  ASSERT_NO_FATAL_FAILURE(
      pack({make_app(scratch.path()).string(), "-o", launcher.string(), "--icon", icon.string()}));
  PeImage image = read_launcher(launcher);

  // Compares the images in order, so a reordered group fails as well as a missing image.
  EXPECT_EQ(launcher_icon_images(image), icon_images(ico));
  EXPECT_TRUE(image.resource(rt_manifest, 1).has_value()) << "the manifest stays";
}

TEST(Launcher, ManifestOptionReplacesTheDefaultManifest) {
  ScratchDirectory scratch;
  fs::path manifest = scratch.path() / "app.manifest", launcher = scratch.path() / "app.exe";
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
      "  <description>Caf\xc3\xa9</description>\n"
      "</assembly>\n";
  write_bytes(manifest, text);
  ASSERT_NO_FATAL_FAILURE(pack({make_app(scratch.path()).string(), "-o", launcher.string(),
                                "--manifest", manifest.string()}));
  PeImage image = read_launcher(launcher);

  // A missing manifest fails here too, as an empty optional equals no string.
  EXPECT_EQ(image.resource(rt_manifest, 1), text) << "the file's bytes, as given";
  EXPECT_EQ(launcher_icon_images(image),
            icon_images(read_bytes(fs::path(TALVEN_KIT_DIR) / "app.ico")))
      << "the default icon stays";
}

// Progress shows on a terminal and nowhere else (the command-line cases check the quiet side).
TEST(Launcher, ShowsProgressOnATerminal) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path()), launcher = scratch.path() / "app.exe";
  int terminal = -1, far_end = -1;
  // Gives the two ends of a pseudo-terminal: the packer writes to far_end as its terminal, and the
  // test reads what it shows from the other.
  ASSERT_EQ(openpty(&terminal, &far_end, nullptr, nullptr, nullptr), 0) << strerror(errno);
  std::vector<std::string> args = {TALVEN_PACK, app.string(), "-o", launcher.string()};
  std::vector<char*> argv;
  // By reference, because argv keeps pointers into the strings of args; a copy would be gone after
  // each turn. For the same reason args must not change before the spawn.
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. Standard output goes to /dev/null,
  // so what the test reads can only have come through stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, far_end, 2);
  posix_spawn_file_actions_addclose(&actions, terminal);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TALVEN_PACK, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading loop: while the parent holds this end open, read would wait for
  // more even after the child has exited.
  close(far_end);
  std::string shown;
  char buffer[4096];
  // Reading comes before waitpid because a terminal buffers little: a child with much to show
  // would block on its write while the parent waited for its exit.
  for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {  // EIO once it closes
    shown.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);

  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a packer
  // killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("talven-pack: compressing 100%"), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(launcher));
}

}  // namespace
