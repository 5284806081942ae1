// What a program entry's launcher takes over from the program (tests/win/programs/tool.rc,
// admin.manifest), read back from the launchers that the build packed: the program's subsystem,
// its icon, its version information with a given key replaced, and its execution level.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dependencies.h"
#include "host/utf16.h"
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
  EXPECT_EQ(image("gui-from-block.exe").subsystem, 2);
  // --gui and --console say otherwise.
  EXPECT_EQ(image("console-as-gui.exe").subsystem, 2);
  EXPECT_EQ(image("gui-as-console.exe").subsystem, 3);
}

TEST(ProgramEntry, TheLauncherShowsTheProgramsIcon) {
  PeImage program = image("tool_gui-app/tool.exe");
  std::optional<std::string> own = program_icon(program);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(program_icon(image("gui.exe")), own);
  EXPECT_EQ(program_icon(image("gui-from-block.exe")), own);
  // Without an icon of its own, the launcher keeps the kit's.
  EXPECT_NE(program_icon(image("console.exe")), own);
}

TEST(ProgramEntry, TheLauncherCarriesTheProgramsVersionInformation) {
  VersionInfo own = program_version_info(image("gui.exe"));
  EXPECT_EQ(value_of(own, "CompanyName"), "Tool Makers");
  EXPECT_EQ(value_of(program_version_info(image("gui-from-block.exe")), "CompanyName"),
            "Tool Makers");
  EXPECT_EQ(value_of(own, "Comments"), "kept by the launcher");
  EXPECT_EQ(value_of(own, "ProductName"), "Tool");
  EXPECT_EQ(own.file_version, (std::array<uint16_t, 4>{1, 2, 3, 4}));

  VersionInfo renamed = program_version_info(image("gui-versioned.exe"));
  EXPECT_EQ(value_of(renamed, "ProductName"), "Renamed");
  EXPECT_EQ(value_of(renamed, "CompanyName"), "Tool Makers");
  EXPECT_EQ(renamed.file_version, (std::array<uint16_t, 4>{1, 2, 3, 4}));
}

TEST(ProgramEntry, TheLauncherAsksForTheProgramsExecutionLevel) {
  for (const char* launcher : {"admin.exe", "admin-from-block.exe"}) {
    std::optional<std::string> admin = image(launcher).resource(rt_manifest, 1);
    ASSERT_TRUE(admin.has_value()) << launcher;
    EXPECT_NE(admin->find("level=\"requireAdministrator\""), std::string::npos) << *admin;
  }
  std::optional<std::string> plain = image("console.exe").resource(rt_manifest, 1);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("level=\"asInvoker\""), std::string::npos) << *plain;
}

TEST(ProgramEntry, TheExecutionLevelIsReadAsXmlWritesIt) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
       "requireAdministrator"},
      {R"(<requestedExecutionLevel uiAccess='false' level='highestAvailable'/>)",
       "highestAvailable"},
      {"<requestedExecutionLevel\n  level = \"requireAdministrator\"/>", "requireAdministrator"},
      {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)", std::nullopt},
      {R"(<requestedExecutionLevel xlevel="requireAdministrator"/>)", std::nullopt},
      {R"(<assembly/>)", std::nullopt},
  };
  for (const auto& [manifest, level] : cases) {
    EXPECT_EQ(manifest_execution_level(manifest), level) << manifest;
  }
}

}  // namespace

// A folder of both machines: an i386 program, and an x86-64 helper beside it that imports an
// x86-64 DLL of its own folder. Each import is judged by the machine of the file that imports it.
TEST(ProgramEntry, ImportsAreJudgedByTheImportersMachine) {
  fs::path programs = PROGRAMS_FIXTURES_DIR;
  std::vector<PayloadEntry> entries = {
      {u"tool.exe", programs / "tool_i386-app" / "tool.exe"},
      {u"x64\\helper.exe", programs / "tool_missing-app" / "tool.exe"},  // imports absent.dll
      {u"x64\\absent.dll", fs::path(PACKER_DLLS_DIR) / "run_code.dll"},  // an x86-64 DLL
  };
  std::vector<DependencyProblem> problems = find_dependency_problems(entries);
  EXPECT_TRUE(problems.empty()) << utf16_to_utf8(problems.front().importer) << ": "
                                << problems.front().not_loadable;
}
