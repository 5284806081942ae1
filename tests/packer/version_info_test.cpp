// --version-info: what it refuses, and the version resource read back from packed launchers (the
// strings, the fixed numeric versions, and what comes through the resource script's escaping).
#include "image/version_info.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/app_folder.h"
#include "image/pe_image.h"
#include "payload/payload_writer.h"
#include "support.h"

namespace {

constexpr uint32_t rt_group_icon = 14;

// One VersionInfo receives the arguments in order, and the error's whole text must equal the
// message.
struct Refusal {
  std::vector<std::string> arguments;
  std::string message;
};

TEST(VersionInfoArguments, RefusesMalformedOnes) {
  // The same message answers an unknown key, a key in the wrong case, a missing equals sign and an
  // empty key.
  const std::string keys =
      "--version-info takes KEY=VALUE with KEY one of ProductName, ProductVersion, FileVersion, "
      "FileDescription, CompanyName, LegalCopyright, OriginalFilename, InternalName";
  const std::string numbers =
      " takes one to four numbers from 0 to 65535 separated by dots, as 1.2.3.4";
  const std::string too_long =
      " is too long: the version resource takes 65535 bytes at most, all values together";
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // written in one piece, \xae followed by "exe" would take the first e into the escape.
  const Refusal refusals[] = {
      {{"Comments=x"}, keys},
      {{"productname=x"}, keys},
      {{"ProductName"}, keys},
      {{"=x"}, keys},
      {{"ProductName=a", "ProductName=b"}, "--version-info ProductName is given twice"},
      {{"CompanyName=\xff"}, "--version-info CompanyName is not UTF-8"},
      {{"FileDescription=two\nlines"}, "--version-info FileDescription holds a control character"},
      {{"LegalCopyright=tab\there"}, "--version-info LegalCopyright holds a control character"},
      {{"FileVersion="}, "--version-info FileVersion" + numbers},
      {{"FileVersion=1."}, "--version-info FileVersion" + numbers},
      {{"FileVersion=.1"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=1..2"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=1.2.3.4.5"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=65536"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=123456"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=1.-2"}, "--version-info FileVersion" + numbers},
      {{"FileVersion= 1"}, "--version-info FileVersion" + numbers},
      {{"FileVersion=0x10"}, "--version-info FileVersion" + numbers},
      {{"ProductVersion=1.2b"}, "--version-info ProductVersion" + numbers},
      {{"FileDescription=next\xc2\x85line"},
       "--version-info FileDescription holds a control character"},
      {{"FileDescription=txt\xe2\x80\xae"
        "exe.scr"},
       "--version-info FileDescription holds a bidirectional override or isolate"},
      {{"ProductName=\xe2\x81\xa7x"},
       "--version-info ProductName holds a bidirectional override or isolate"},
      // The resource's lengths are 16-bit: one value too long, and two that fit alone but not
      // together.
      {{"ProductName=" + std::string(33000, 'a')}, "--version-info ProductName" + too_long},
      {{"ProductName=" + std::string(20000, 'a'), "FileDescription=" + std::string(20000, 'b')},
       "--version-info FileDescription" + too_long},
  };
  for (const Refusal& refusal : refusals) {
    // The last argument names the case in a failure report, as the earlier ones only prepare for
    // it.
    SCOPED_TRACE(refusal.arguments.back());
    // The arguments of a case share this object, since a repeated key or an excessive total shows
    // only against what was added before.
    VersionInfo info;
    try {
      for (const std::string& argument : refusal.arguments) {
        add_version_info(info, argument);
      }
      // Reached only when no argument of the case was refused.
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(error.what(), refusal.message);
    }
  }
}

TEST(VersionInfoArguments, FillTheFixedVersionsFromOneToFourNumbers) {
  VersionInfo info;
  // Leading zeros do not change a number or count against its length: 00007 is 7, although 123456
  // is refused above.
  add_version_info(info, "FileVersion=0.65535.00007.1");
  // Numbers not given are zero, so 3 becomes 3.0.0.0.
  add_version_info(info, "ProductVersion=3");
  EXPECT_EQ(info.file_version, (std::array<uint16_t, 4>{0, 65535, 7, 1}));
  EXPECT_EQ(info.product_version, (std::array<uint16_t, 4>{3, 0, 0, 0}));
}

// The version resource as pefile, an independent PE reader, reads it (check_image.py
// --version-info).
struct ReadVersion {
  bool present = false;
  std::map<std::string, std::string> strings;  // of the one string table
  std::string table;                           // its language and code page
  std::string signature;                       // VS_FIXEDFILEINFO's
  std::array<uint16_t, 4> file{}, product{};
  std::string translation;
};

ReadVersion read_version(const fs::path& launcher) {
  PackRun run =
      run_pack({CHECK_IMAGE_SCRIPT, "--version-info", launcher.string()}, "/usr/bin/python3");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ReadVersion read;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "fixed") {
      read.present = true;
      words >> read.signature;
      for (uint16_t& part : read.file) {
        words >> part;
      }
      for (uint16_t& part : read.product) {
        words >> part;
      }
    } else if (kind == "table") {
      words >> read.table;
    } else if (kind == "translation") {
      std::getline(words >> std::ws, read.translation);
    } else if (kind == "string") {
      size_t tab = line.find('\t');
      read.strings[line.substr(7, tab - 7)] = line.substr(tab + 1);
    } else {
      ADD_FAILURE() << "check_image.py said: " << line;
    }
  }
  return read;
}

TEST(VersionResource, ReadsBackAsGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> strings;
    std::array<uint16_t, 4> file, product;
    bool with_icon;
  };
  const std::map<std::string, std::string> all = {
      {"ProductName", "Café 日本 😀 \"quoted\" C:\\path\\ 100% #1"},
      {"ProductVersion", "65535.0.7"},
      {"FileVersion", "1.2.3.4"},
      {"FileDescription", "A tool; with, punctuation \\x41 and \\n as text"},
      {"CompanyName", "Ünïcødé GmbH"},
      {"LegalCopyright", "© 2026 Ünïcødé"},
      {"OriginalFilename", "app.exe"},
      {"InternalName", "app"},
  };
  std::vector<std::string> all_arguments;
  for (const auto& [key, value] : all) {
    all_arguments.push_back("--version-info");
    all_arguments.push_back(key + "=" + value);
  }
  const Case cases[] = {
      {"every_key", all_arguments, all, {1, 2, 3, 4}, {65535, 0, 7, 0}, false},
      {"a_value_near_the_limit",
       {"--version-info", "ProductName=" + std::string(32000, 'n')},
       {{"ProductName", std::string(32000, 'n')}},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       false},
      {"one_key_with_an_icon",
       {"--version-info", "FileVersion=3"},
       {{"FileVersion", "3"}},
       {3, 0, 0, 0},
       {0, 0, 0, 0},
       true},
  };
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app", icon = scratch.path() / "icon.ico";
  write_bytes(app / "app.dll", read_bytes(test_dll("run_code")));
  std::string ico = make_icon({16, 32}, 0x21);
  write_bytes(icon, ico);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path launcher = scratch.path() / (c.name + ".exe");
    std::vector<std::string> arguments = {app.string(), "-o", launcher.string(), "--level", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    if (c.with_icon) {
      arguments.insert(arguments.end(), {"--icon", icon.string()});
    }
    PackRun run = run_pack(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ReadVersion read = read_version(launcher);
    ASSERT_TRUE(read.present) << "no version resource";
    EXPECT_EQ(read.signature, "0xfeef04bd");
    EXPECT_EQ(read.strings, c.strings);
    EXPECT_EQ(read.table, "040904B0");
    EXPECT_EQ(read.translation, "0x0409 0x04b0") << "US English, UTF-16";
    EXPECT_EQ(read.file, c.file);
    EXPECT_EQ(read.product, c.product);
    std::optional<PeImage> image = read_pe_image(launcher.string());
    ASSERT_TRUE(image.has_value());
    std::optional<std::string> group = image->resource(rt_group_icon, 1);
    ASSERT_TRUE(group.has_value()) << "the icon stays";
    if (c.with_icon) {
      EXPECT_EQ(group->substr(4, 2), ico.substr(4, 2)) << "the given icon's image count";
    }
  }
  // Without the option, no version resource at all.
  fs::path plain = scratch.path() / "plain.exe";
  ASSERT_EQ(run_pack({app.string(), "-o", plain.string(), "--level", "1"}).exit_code, 0);
  EXPECT_FALSE(read_version(plain).present);
}

}  // namespace
