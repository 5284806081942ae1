// What a program entry's launcher takes over from the program (tests/win/programs/tool.rc,
// admin.manifest), read back from the launchers that the build packed: the program's subsystem,
// its icon, its version information with a given key replaced, and its execution level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/pe_image.h"
#include "image/program_resources.h"

namespace fs = std::filesystem;

namespace {

PeImage image(const std::string& relative) {
  std::string why;
  std::optional<PeImage> read = read_pe_image(fs::path(PROGRAMS_FIXTURES_DIR) / relative, &why);
  if (!read) {
    ADD_FAILURE() << relative << ": " << why;
    return {};
  }
  return *read;
}

std::string value_of(const VersionInfo& info, const std::string& key) {
  for (const auto& [k, v] : info.strings) {
    if (k == key) {
      return v;
    }
  }
  return "(missing " + key + ")";
}

constexpr uint32_t rt_manifest = 24;

TEST(ProgramEntry, TheLauncherTakesTheProgramsSubsystem) {
  EXPECT_EQ(image("console.exe").subsystem, 3);
  EXPECT_EQ(image("gui.exe").subsystem, 2);
  EXPECT_EQ(image("i386.exe").subsystem, 3);
}

TEST(ProgramEntry, TheLauncherShowsTheProgramsIcon) {
  PeImage program = image("tool_gui-app/tool.exe");
  std::optional<std::string> own = program_icon(program);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(program_icon(image("gui.exe")), own);
  // Without an icon of its own, the launcher keeps the kit's.
  EXPECT_NE(program_icon(image("console.exe")), own);
}

TEST(ProgramEntry, TheLauncherCarriesTheProgramsVersionInformation) {
  VersionInfo own = program_version_info(image("gui.exe"));
  EXPECT_EQ(value_of(own, "CompanyName"), "Tool Makers");
  EXPECT_EQ(value_of(own, "Comments"), "kept by the launcher");
  EXPECT_EQ(value_of(own, "ProductName"), "Tool");
  EXPECT_EQ(own.file_version, (std::array<uint16_t, 4>{1, 2, 3, 4}));

  VersionInfo renamed = program_version_info(image("gui-versioned.exe"));
  EXPECT_EQ(value_of(renamed, "ProductName"), "Renamed");
  EXPECT_EQ(value_of(renamed, "CompanyName"), "Tool Makers");
  EXPECT_EQ(renamed.file_version, (std::array<uint16_t, 4>{1, 2, 3, 4}));
}

TEST(ProgramEntry, TheLauncherAsksForTheProgramsExecutionLevel) {
  std::optional<std::string> admin = image("admin.exe").resource(rt_manifest, 1);
  ASSERT_TRUE(admin.has_value());
  EXPECT_NE(admin->find("level=\"requireAdministrator\""), std::string::npos) << *admin;
  std::optional<std::string> plain = image("console.exe").resource(rt_manifest, 1);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("level=\"asInvoker\""), std::string::npos) << *plain;
}

}  // namespace
