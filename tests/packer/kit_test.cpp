// The kit talven-pack writes launchers from: packing needs nothing else on the machine (no
// compiler, linker or resource compiler on PATH); --version names both versions; a kit that is
// missing, damaged, without its marker or of another version is refused with one line and no
// output.
#include <gtest/gtest.h>

#include "support.h"
#include "talven_version.h"

namespace {

// talven-pack copied into `dir`/bin with a copy of the kit in `dir`/lib/talven, where it looks.
fs::path install_copy(const fs::path& dir) {
  // Each test gets its own tree, so a kit can be damaged here without touching the one in
  // TALVEN_KIT_DIR.
  fs::create_directories(dir / "bin");
  fs::copy_file(TALVEN_PACK, dir / "bin" / "talven-pack");
  fs::create_directories(dir / "lib" / "talven");
  // As the target folder exists already, this copies the contents of the kit folder into it and
  // adds no further level.
  fs::copy(TALVEN_KIT_DIR, dir / "lib" / "talven", fs::copy_options::recursive);
  return dir / "bin" / "talven-pack";
}

fs::path make_app(const fs::path& dir) {
  write_bytes(dir / "app" / "app.dll", read_bytes(test_dll("run_code")));
  return dir / "app";
}

// Replaces every occurrence of `from` in the file with `to` (of the same length).
void patch_file(const fs::path& path, const std::string& from, const std::string& to) {
  std::string bytes = read_bytes(path);
  size_t found = 0;
  // Continues behind the replacement, so inserted text is not searched again. The equal length
  // keeps every later offset in the image as it was.
  for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size(), ++found) {
    bytes.replace(at, from.size(), to);
  }
  // A fatal assertion only returns from this function, so the caller has to look for the failure
  // itself, as the loop over the cases does with ASSERT_NO_FATAL_FAILURE.
  ASSERT_GT(found, 0u) << "nothing to patch in " << path;
  write_bytes(path, bytes);
}

TEST(Kit, PackingNeedsNoToolOnThePath) {
  ScratchDirectory scratch;
  fs::path app = make_app(scratch.path());
  fs::path usual = scratch.path() / "usual.exe", bare = scratch.path() / "bare.exe";
  // The reference launcher, packed with the usual environment; `plain` below repeats its options
  // so that the two can be compared byte for byte.
  ASSERT_EQ(run_pack({app.string(), "-o", usual.string(), "--level", "3"}).exit_code, 0);
  const std::vector<std::string> nothing = {"PATH=", "TMPDIR=" + scratch.path().string()};

  // An icon and version information put resources into the launcher, the step for which a tool
  // from PATH would be the likeliest need. This run is judged by its exit code alone, since its
  // bytes differ from the reference by design.
  PackRun run = run_pack(
      {app.string(), "-o", bare.string(), "--level", "3", "--icon",
       (fs::path(TALVEN_KIT_DIR) / "app.ico").string(), "--version-info", "ProductName=Bare"},
      TALVEN_PACK, &nothing);
  PackRun plain =
      run_pack({app.string(), "-o", bare.string() + ".2", "--level", "3"}, TALVEN_PACK, &nothing);

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables.
  EXPECT_TRUE(read_bytes(usual) == read_bytes(bare.string() + ".2"))
      << "the PATH changed the bytes";
}

TEST(Kit, VersionNamesTalvenPackAndItsKit) {
  ScratchDirectory scratch;
  // Running the copy makes the kit folder in the output one that the test knows.
  fs::path copy = install_copy(scratch.path());

  PackRun run = run_pack({"--version"}, copy.string());

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "talven-pack " TALVEN_VERSION "\nlauncher kit " TALVEN_VERSION " in " +
                         (scratch.path() / "lib" / "talven").string() + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(Kit, ThatIsMissingDamagedOrOfAnotherVersionIsRefused) {
  // Swaps the first character for a 7, so a version 1.2.3 would become 7.2.3. The length stays the
  // same, as patch_file needs, and the result differs as long as the real version does not start
  // with 7.
  static const std::string other_version = std::string("7").append(TALVEN_VERSION + 1);
  // `damage` gets a fresh copy of the kit. The message is a template because the scratch folder is
  // not known until the case runs.
  struct Case {
    const char* name;
    std::function<void(const fs::path& kit)> damage;
    std::string message;  // after "talven-pack: ", with {kit} for the kit's folder
  };
  const Case cases[] = {
      {"missing image", [](const fs::path& kit) { fs::remove(kit / "launcher-console.exe"); },
       "no launcher kit in '{kit}' (launcher-console.exe is missing); build the project, or "
       "reinstall talven-pack"},
      {"missing manifest", [](const fs::path& kit) { fs::remove(kit / "launcher.manifest"); },
       "no launcher kit in '{kit}' (launcher.manifest is missing); build the project, or "
       "reinstall talven-pack"},
      {"not an image", [](const fs::path& kit) { write_bytes(kit / "launcher-gui.exe", "MZ"); },
       "the launcher kit in '{kit}' is damaged: launcher-gui.exe is not a launcher image (not a "
       "Windows executable or DLL)"},
      {"a DLL in its place",
       [](const fs::path& kit) {
         // A well-formed Windows image, so it gets past the check that the previous case fails and
         // is refused for its kind.
         fs::copy_file(test_dll("run_code"), kit / "launcher-gui.exe",
                       fs::copy_options::overwrite_existing);
       },
       "the launcher kit in '{kit}' is damaged: launcher-gui.exe is not a launcher image for its "
       "subsystem"},
      {"images swapped",
       [](const fs::path& kit) {
         // Only the console image is replaced. Both files are then genuine launcher images, and
         // just the subsystem tells that one is in the wrong place.
         fs::copy_file(kit / "launcher-gui.exe", kit / "launcher-console.exe",
                       fs::copy_options::overwrite_existing);
       },
       "the launcher kit in '{kit}' is damaged: launcher-console.exe is not a launcher image for "
       "its subsystem"},
      {"without the marker",
       [](const fs::path& kit) {
         patch_file(kit / "launcher-gui.exe", TALVEN_KIT_MARKER, "XalvenLauncherImage/");
       },
       "the launcher kit in '{kit}' is damaged: launcher-gui.exe carries no launcher marker"},
      {"of another version",
       [](const fs::path& kit) {
         // Marker and version are patched as one string, so the same version text elsewhere in the
         // image stays as it was.
         patch_file(kit / "launcher-gui.exe", TALVEN_KIT_MARKER TALVEN_VERSION,
                    TALVEN_KIT_MARKER + other_version);
       },
       "the launcher kit in '{kit}' is of version " + other_version +
           ", and this talven-pack of version " TALVEN_VERSION "; install the two together"},
      {"a packed launcher in its place",
       [](const fs::path& kit) {
         // The launcher is packed by the regular talven-pack with its intact kit, in a folder
         // apart from the copy under test.
         ScratchDirectory other;
         fs::path packed = other.path() / "packed.exe";
         ASSERT_EQ(
             run_pack({make_app(other.path()).string(), "-o", packed.string(), "--level", "1"})
                 .exit_code,
             0);
         fs::copy_file(packed, kit / "launcher-gui.exe", fs::copy_options::overwrite_existing);
       },
       "the launcher kit in '{kit}' is damaged: launcher-gui.exe already carries a payload or "
       "resources"},
      {"data after the image",
       [](const fs::path& kit) {
         write_bytes(kit / "launcher-gui.exe",
                     read_bytes(kit / "launcher-gui.exe") + std::string(4096, 'x'));
       },
       "the launcher kit in '{kit}' is damaged: launcher-gui.exe cannot take a payload (data "
       "after its last section)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    fs::path copy = install_copy(scratch.path());
    fs::path kit = scratch.path() / "lib" / "talven";
    // An assertion that fails inside `damage` only leaves the lambda; this stops the test before
    // it runs against a kit that was not damaged as intended.
    ASSERT_NO_FATAL_FAILURE(c.damage(kit));
    // Every message holds {kit} exactly once, and the 5 below is the length of that placeholder.
    size_t at = c.message.find("{kit}");
    std::string message =
        c.message.substr(0, at).append(kit.string()).append(c.message.substr(at + 5));
    fs::path out = scratch.path() / "app.exe";

    PackRun pack = run_pack({make_app(scratch.path()).string(), "-o", out.string()}, copy.string());
    // The same broken kit is tried with --version: its own version still goes to stdout before the
    // kit is refused, so that line is expected along with exit code 1.
    PackRun version = run_pack({"--version"}, copy.string());

    EXPECT_EQ(pack.exit_code, 1);
    EXPECT_EQ(pack.err, "talven-pack: " + message + "\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(version.exit_code, 1);
    EXPECT_EQ(version.out, "talven-pack " TALVEN_VERSION "\n");
    EXPECT_EQ(version.err, "talven-pack: " + message + "\n");
  }
}

}  // namespace
