// A pack stopped by Ctrl-C or SIGTERM, while it compresses and while it writes the launcher: it
// removes what it wrote (the staged outputs, its scratch folders), ends by the signal, and ends an
// open progress line before its message. --extract stopped while it writes does the same.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support.h"

// Runs talven-pack as a child process, signals it at a chosen moment and checks how it ended and
// what it left on disk. start_pack spawns the child, and wait_until and wait_for_end poll it with
// waitpid; whichever of them sees it end has also reaped it, so the pid means nothing afterwards.
// The moment to signal is found from outside: by the name of a staged file in one test, by text on
// a pseudo-terminal in the other. The inputs are large so that the child is still busy when the
// signal arrives.
extern char** environ;

namespace {

// Some megabytes of text that level 19 takes seconds over.
void make_slow_app(const fs::path& app) {
  write_bytes(app / "app.dll", read_bytes(test_dll("run_code")));
  std::string text;
  uint32_t state = 12345;
  while (text.size() < (16u << 20)) {
    state = state * 1103515245 + 12345;
    text += "line " + std::to_string(state >> 8) + " of " + std::to_string(state % 977) + "\n";
  }
  write_bytes(app / "data.txt", text);
}

// Starts talven-pack (`program`) with `tmpdir` as its TMPDIR and stderr on `err_fd`; stdout is
// discarded.
pid_t start_pack(const std::vector<std::string>& args, const fs::path& tmpdir, int err_fd,
                 const std::string& program = TALVEN_PACK) {
  // argv points into these strings, so the list is complete before the first pointer is taken;
  // growing it later could move them.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::string tmp = "TMPDIR=" + tmpdir.string();
  std::vector<char*> envp = {tmp.data()};
  // The caller's own TMPDIR is left out, as with two entries it would depend on the child's lookup
  // which one counts.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, "TMPDIR=", 7) != 0) {
      envp.push_back(*variable);
    }
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned) below.
  // The child gets its own copy of err_fd, and the caller still has to close its one.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error(std::string("cannot run talven-pack: ") + strerror(spawned));
  }
  return pid;
}

// Waits a minute at most for the pack to end; false if it has not.
bool wait_for_end(pid_t pid, int& status) {
  // WNOHANG keeps a hung pack from hanging the test. After false the child is still running, and
  // the caller has to kill and reap it.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
  }
  return false;
}

// Polls until `ready` holds or the pack ends; false if it ended first.
bool wait_until(pid_t pid, const std::function<bool()>& ready) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < end;) {
    // Asked before waitpid, so a condition that already holds counts even if the child has just
    // ended.
    if (ready()) {
      return true;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool holds_file_named(const fs::path& dir, const std::string& part) {
  std::error_code error;
  // The pack creates and removes files during this walk, so errors go to `error` instead of being
  // thrown. An error ends the walk with false, and the caller's next poll starts a new one.
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  // The order of a directory listing is unspecified, so comparing the result with a fixed list
  // works for at most one name, as the callers do.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// `when` selects the command line and the staged file to wait for, and it also appears in the
// failure text.
struct Stop {
  const char* when;
  int signal;
};

TEST(Interrupt, LeavesNothingBehindAndEndsByTheSignal) {
  ScratchDirectory scratch;
  const fs::path dir = fs::canonical(scratch.path());
  make_slow_app(dir / "app");
  // A block that takes a moment to stage and to write into the launcher, written as it is.
  std::string block(128u << 20, '\0');
  uint64_t state = 99;
  for (char& c : block) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 56);
  }
  write_bytes(dir / "block.bin", block);

  const Stop stops[] = {{"compressing", SIGINT},
                        {"compressing", SIGTERM},
                        {"writing the launcher", SIGINT},
                        {"writing the launcher", SIGTERM}};
  for (const Stop& stop : stops) {
    SCOPED_TRACE(std::string(stop.when) + ", " + strsignal(stop.signal));
    std::string when = stop.when;
    fs::path tmp = dir / "tmp", out = dir / "out";
    fs::create_directories(tmp);
    fs::create_directories(out);
    // An older launcher at the output path shows whether an interrupted pack leaves it alone; its
    // text would reveal a truncated or replaced file.
    write_bytes(out / "app.exe", "the previous launcher");
    int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err, 0);
    std::vector<std::string> from_block = {"--from-payload", (dir / "block.bin").string(),
                                           "--unchecked", "-o", (out / "app.exe").string()};
    pid_t pid = when == "compressing"
                    ? start_pack({(dir / "app").string(), "-o", (out / "app.exe").string(),
                                  "--emit-payload", (out / "block.bin").string()},
                                 tmp, err)
                    : start_pack(from_block, tmp, err);
    close(err);
    // The staged block is opened as compression starts, the staged launcher as its writing starts.
    const char* sign = when == "compressing" ? "block.bin.partial" : "app.exe.partial";
    bool reached = wait_until(pid, [&] { return holds_file_named(out, sign); });
    ASSERT_TRUE(reached) << "talven-pack ended before it was " << stop.when << ": "
                         << read_bytes(dir / "stderr");
    kill(pid, stop.signal);
    int status = 0;
    bool ended = wait_for_end(pid, status);
    // Kills and reaps before the assertion below, which leaves the test at once and would
    // otherwise abandon a running child.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }

    ASSERT_TRUE(ended) << "still running a minute after the signal";
    // Holds only if the signal itself ended the process; catching it and exiting with a code such
    // as 130 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop.signal)
        << "status " << status << ", stderr: " << read_bytes(dir / "stderr");
    EXPECT_EQ(read_bytes(dir / "stderr"), "talven-pack: interrupted; nothing was written\n");
    EXPECT_EQ(folder_names(tmp), std::vector<std::string>{}) << "left in TMPDIR";
    EXPECT_EQ(folder_names(out), std::vector<std::string>{"app.exe"});
    EXPECT_EQ(read_bytes(out / "app.exe"), "the previous launcher");
    fs::remove_all(tmp);
    fs::remove_all(out);
  }
}

// --extract stopped while it writes the files: what it wrote goes, a folder it made goes too, and
// a folder that was there and empty stays, empty.
TEST(Interrupt, ExtractRemovesWhatItWroteAndEndsByTheSignal) {
  ScratchDirectory scratch;
  const fs::path dir = fs::canonical(scratch.path());
  // Files that do not compress, so that writing them takes a moment after the first appears.
  fs::path app = dir / "app";
  write_bytes(app / "app.dll", read_bytes(test_dll("run_code")));
  uint64_t state = 7;
  for (int i = 0; i < 64; ++i) {
    std::string noise(4u << 20, '\0');
    for (char& c : noise) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>(state >> 56);
    }
    write_bytes(app / "data" / ("noise" + std::to_string(i) + ".bin"), noise);
  }
  PackRun packed = run_pack({app.string(), "-o", (dir / "app.exe").string(), "--level", "1"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;

  struct Case {
    bool existed;
    int signal;
  };
  const Case cases[] = {{false, SIGTERM}, {true, SIGTERM}, {true, SIGINT}, {false, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existed ? "an empty folder, " : "a new folder, ") +
                 strsignal(c.signal));
    fs::path tmp = dir / "tmp", into = dir / "into";
    fs::create_directories(tmp);
    if (c.existed) {
      fs::create_directories(into);
    }
    int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err, 0);
    pid_t pid = start_pack({"--extract", (dir / "app.exe").string(), into.string()}, tmp, err);
    close(err);
    bool reached = wait_until(pid, [&] { return fs::exists(into / "data"); });
    ASSERT_TRUE(reached) << "talven-pack ended before it wrote: " << read_bytes(dir / "stderr");
    kill(pid, c.signal);
    int status = 0;
    bool ended = wait_for_end(pid, status);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }

    ASSERT_TRUE(ended) << "still running a minute after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << "status " << status << ", stderr: " << read_bytes(dir / "stderr");
    EXPECT_EQ(read_bytes(dir / "stderr"), "talven-pack: interrupted; nothing was written\n");
    EXPECT_EQ(fs::is_directory(into), c.existed);
    if (c.existed) {
      EXPECT_EQ(folder_names(into), std::vector<std::string>{});
    }
    EXPECT_EQ(folder_names(tmp), std::vector<std::string>{}) << "left in TMPDIR";
    fs::remove_all(tmp);
    fs::remove_all(into);
  }
}

TEST(Interrupt, EndsTheProgressLineBeforeItsMessage) {
  ScratchDirectory scratch;
  const fs::path dir = fs::canonical(scratch.path());
  make_slow_app(dir / "app");
  int terminal = -1, far_end = -1;
  ASSERT_EQ(openpty(&terminal, &far_end, nullptr, nullptr, nullptr), 0) << strerror(errno);
  pid_t pid = start_pack({(dir / "app").string(), "-o", (dir / "app.exe").string()}, dir, far_end);
  // While this process held the far end open too, read would not report the end after the child
  // closes its copy.
  close(far_end);
  std::string shown;
  char buffer[4096];
  bool interrupted = false;
  for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {  // EIO once it closes
    shown.append(buffer, static_cast<size_t>(got));
    // Searches all the text so far, because one read may end in the middle of the word. Reading
    // goes on after the signal to collect the message.
    if (!interrupted && shown.find("compressing") != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_TRUE(interrupted) << shown;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << shown;
  size_t message = shown.find("talven-pack: interrupted");
  ASSERT_NE(message, std::string::npos) << shown;
  // The terminal turns "\n" into "\r\n", so a progress line that ends in ")" and is properly
  // closed leaves ")\r\n" right before the message.
  EXPECT_TRUE(shown.substr(0, message).ends_with(")\r\n"))
      << "the progress line is not ended before the message: " << shown;
  EXPECT_FALSE(fs::exists(dir / "app.exe"));
}

}  // namespace
