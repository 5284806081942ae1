// What talven-pack writes goes where it means to, whatever others do to the names meanwhile: the
// folder --extract writes into is held from the start, so a link swapped in for it, or for a
// folder inside it, leads no write and no removal elsewhere; every staged file is created new, so
// a link planted at its name is never written through.
#include <gtest/gtest.h>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/staged_outputs.h"
#include "host/tree_writer.h"
#include "payload/payload_writer.h"
#include "support.h"

namespace {

// A folder of someone else's files that nothing here may touch.
fs::path make_victim(const fs::path& dir) {
  write_bytes(dir / "victim" / "crontab", "the victim's file");
  return dir / "victim";
}

void expect_untouched(const fs::path& victim) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(victim)) {
    names.push_back(fs::relative(item.path(), victim).string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"crontab"});
  EXPECT_EQ(read_bytes(victim / "crontab"), "the victim's file");
}

void write_file(TreeWriter& tree, const std::vector<std::string>& parts, const std::string& text) {
  tree.create(parts, parts.back());
  tree.write(text.data(), text.size());
  tree.close();
}

TEST(TreeWriter, KeepsWritingIntoTheFolderItHoldsWhenItsNameIsSwappedForALink) {
  for (auto how : {TreeWriter::Root::create_new, TreeWriter::Root::open_existing}) {
    SCOPED_TRACE(how == TreeWriter::Root::create_new ? "created" : "opened");
    ScratchDirectory scratch;
    fs::path victim = make_victim(scratch.path()), dir = scratch.path() / "out";
    if (how == TreeWriter::Root::open_existing) {
      fs::create_directory(dir);
    }
    TreeWriter tree(dir, how);
    write_file(tree, {"sub", "a.txt"}, "a");
    // Another user who may rename entries of the parent folder swaps the name for a link.
    fs::rename(dir, scratch.path() / "moved");
    fs::create_directory_symlink(victim, dir);

    write_file(tree, {"sub", "b.txt"}, "b");
    write_file(tree, {"c.txt"}, "c");

    expect_untouched(victim);
    EXPECT_EQ(read_bytes(scratch.path() / "moved" / "sub" / "b.txt"), "b");
    EXPECT_EQ(read_bytes(scratch.path() / "moved" / "c.txt"), "c");

    tree.remove_made();  // the cleanup after a failure
    expect_untouched(victim);
    EXPECT_FALSE(fs::exists(scratch.path() / "moved" / "sub"));
  }
}

TEST(TreeWriter, RemovesNothingBeyondAFolderReplacedByALink) {
  ScratchDirectory scratch;
  fs::path victim = make_victim(scratch.path()), dir = scratch.path() / "out";
  TreeWriter tree(dir, TreeWriter::Root::create_new);
  write_file(tree, {"lib", "crontab"}, "ours");
  fs::rename(dir / "lib", scratch.path() / "lib-moved");
  fs::create_directory_symlink(victim, dir / "lib");

  tree.remove_made();

  expect_untouched(victim);
  EXPECT_TRUE(fs::is_symlink(dir / "lib")) << "the link is not ours to remove";
}

TEST(TreeWriter, RefusesALinkAtTheFoldersName) {
  for (auto how : {TreeWriter::Root::create_new, TreeWriter::Root::open_existing}) {
    SCOPED_TRACE(how == TreeWriter::Root::create_new ? "created" : "opened");
    ScratchDirectory scratch;
    fs::path victim = make_victim(scratch.path()), dir = scratch.path() / "out";
    fs::create_directory_symlink(victim, dir);

    EXPECT_THROW(TreeWriter(dir, how), PackError);

    expect_untouched(victim);
    EXPECT_TRUE(fs::is_symlink(dir));
  }
}

TEST(ExtractCommand, RefusesAFolderThatIsALink) {
  ScratchDirectory scratch;
  fs::path app = scratch.path() / "app", launcher = scratch.path() / "app.exe";
  write_bytes(app / "app.dll", read_bytes(test_dll("run_code")));
  ASSERT_EQ(run_pack({app.string(), "-o", launcher.string(), "--level", "1"}).exit_code, 0);
  fs::create_directory(scratch.path() / "empty");
  fs::create_directory_symlink(scratch.path() / "empty", scratch.path() / "out");

  PackRun run = run_pack({"--extract", launcher.string(), (scratch.path() / "out").string()});

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "talven-pack: cannot extract into '" + (scratch.path() / "out").string() +
                         "': it is a link\n");
  EXPECT_TRUE(fs::is_empty(scratch.path() / "empty"));
}

TEST(StagedFiles, AreNeverWrittenThroughALinkPlantedAtTheirName) {
  struct Case {
    const char* name;
    bool dangling;
  };
  for (const Case& c : {Case{"to a file", false}, Case{"leading nowhere", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    fs::path victim = make_victim(scratch.path());
    write_bytes(scratch.path() / "app.dll", read_bytes(test_dll("run_code")));
    StagedOutputs outputs;
    fs::path partial = outputs.stage(scratch.path() / "block.bin");
    fs::create_symlink(c.dangling ? victim / "new" : victim / "crontab", partial);

    EXPECT_THROW(write_payload_block(partial, {{u"app.dll", scratch.path() / "app.dll"}}, {},
                                     nullptr),
                 PackError);
    EXPECT_THROW(create_new_file(partial), PackError);

    expect_untouched(victim);
  }
}

}  // namespace
