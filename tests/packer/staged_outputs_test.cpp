// Outputs appear together or not at all, also when the last step fails.
#include "host/staged_outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "payload/payload_writer.h"
#include "support.h"

namespace {

TEST(StagedOutputs, RenamesEveryFileIntoPlaceOnCommit) {
  ScratchDirectory scratch;
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  // With an older launcher in place and no older block, one commit has to replace one file and
  // create the other.
  write_bytes(launcher, "an older launcher");
  {
    StagedOutputs outputs;
    write_bytes(outputs.stage(block), "block");
    write_bytes(outputs.stage(launcher), "launcher");
    // stage gives back a different path to write to, so the old launcher must still read unchanged
    // after both new files are written.
    EXPECT_EQ(read_bytes(launcher), "an older launcher");
    outputs.commit();
  }
  EXPECT_EQ(read_bytes(block), "block");
  EXPECT_EQ(read_bytes(launcher), "launcher");
  // Two entries means the outputs alone: a partial file or backup left beside them would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

TEST(StagedOutputs, LeavesNothingWithoutACommit) {
  ScratchDirectory scratch;
  {
    // The inner scope ends the life of outputs before the folder is checked, so the removal has to
    // come from its destructor.
    StagedOutputs outputs;
    write_bytes(outputs.stage(scratch.path() / "block.bin"), "block");
    write_bytes(outputs.stage(scratch.path() / "app.exe"), "launcher");
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(StagedOutputs, TakesBackTheFirstFileWhenTheSecondCannotBeRenamed) {
  ScratchDirectory scratch;
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  StagedOutputs outputs;
  write_bytes(outputs.stage(block), "block");
  write_bytes(outputs.stage(launcher), "launcher");
  // Something takes the launcher's name after the checks: a folder that is not empty.
  write_bytes(launcher / "inside", "");
  // A file cannot be renamed over a folder, so the launcher's rename fails after the block has
  // been dealt with.
  EXPECT_THROW(outputs.commit(), PackError);
  // The test made this folder itself. With it gone, an empty scratch folder shows that block.bin
  // and both partial files were taken back.
  fs::remove_all(launcher);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(StagedOutputs, PutsBackThePreviousFilesWhenTheLastRenameFails) {
  ScratchDirectory scratch;
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  write_bytes(block, "the previous block");
  write_bytes(launcher, "the previous launcher");
  StagedOutputs outputs;
  write_bytes(outputs.stage(block), "block");
  fs::path partial = outputs.stage(launcher);
  write_bytes(partial, "launcher");
  fs::remove(partial);  // the last rename fails after the first one has replaced a file

  EXPECT_THROW(outputs.commit(), PackError);

  EXPECT_EQ(read_bytes(block), "the previous block");
  EXPECT_EQ(read_bytes(launcher), "the previous launcher");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2)
      << "no backup or partial file is left";
}

TEST(StagedOutputs, RefusesToReplaceWhatIsNotARegularFile) {
  ScratchDirectory scratch;
  const fs::path& dir = scratch.path();
  write_bytes(dir / "real.exe", "real");
  ASSERT_EQ(mkfifo((dir / "pipe.exe").c_str(), 0644), 0);
  fs::create_symlink("real.exe", dir / "link.exe");
  // A check that follows links would report this name as free, so refusing it depends on looking
  // at the link itself.
  fs::create_symlink("nowhere.exe", dir / "dangling.exe");
  fs::create_symlink("/dev/null", dir / "null.exe");
  std::vector<fs::path> refused = {dir / "pipe.exe", dir / "link.exe", dir / "dangling.exe",
                                   dir / "null.exe"};
  // A device of its own, not the system's: were it replaced, nothing else would notice.
  if (mknod((dir / "device.exe").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    // Making a device node needs privileges; without them mknod fails and this case is left out
    // instead of failing the test.
    refused.push_back(dir / "device.exe");
  }
  for (const fs::path& path : refused) {
    // A new object for each path keeps one refusal from influencing the next.
    StagedOutputs outputs;
    try {
      outputs.stage(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find("it exists and is not a regular file"),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.exe"));
  // read_symlink reads the link and not its target, so a link replaced by a regular file would
  // make this throw.
  EXPECT_EQ(fs::read_symlink(dir / "link.exe"), "real.exe");
  // The first half lets the check pass where mknod was not permitted.
  EXPECT_TRUE(!fs::exists(dir / "device.exe") || fs::is_character_file(dir / "device.exe"));
}

}  // namespace
