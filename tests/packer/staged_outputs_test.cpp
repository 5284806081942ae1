// Outputs appear together or not at all, also when the last step fails.
#include "staged_outputs.h"

#include <gtest/gtest.h>

#include "payload_writer.h"
#include "support.h"

namespace {

TEST(StagedOutputs, RenamesEveryFileIntoPlaceOnCommit) {
  ScratchDirectory scratch;
  fs::path block = scratch.path() / "block.bin", launcher = scratch.path() / "app.exe";
  write_bytes(launcher, "an older launcher");
  {
    StagedOutputs outputs;
    write_bytes(outputs.stage(block), "block");
    write_bytes(outputs.stage(launcher), "launcher");
    EXPECT_EQ(read_bytes(launcher), "an older launcher");
    outputs.commit();
  }
  EXPECT_EQ(read_bytes(block), "block");
  EXPECT_EQ(read_bytes(launcher), "launcher");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

TEST(StagedOutputs, LeavesNothingWithoutACommit) {
  ScratchDirectory scratch;
  {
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
  EXPECT_THROW(outputs.commit(), PackError);
  fs::remove_all(launcher);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
