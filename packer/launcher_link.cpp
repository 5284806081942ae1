#include "launcher_link.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "payload_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> read_toolchain(const fs::path& kit) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_text(kit / "toolchain.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (values["compiler"].empty() || values["windres"].empty()) {
    throw PackError("the launcher kit in '" + kit.string() +
                    "' is incomplete; build the project first");
  }
  return values;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Runs a tool without a shell, in `directory`; its output goes to `log`. Throws with the log's
// first line.
void run(const std::vector<std::string>& command, const fs::path& directory, const fs::path& log,
         const char* step) {
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw PackError(std::string(step) + " failed: cannot run " + command[0] +
                    " (install MinGW-w64, or run the project's setup)");
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::istringstream lines(read_text(log));
    std::string first;
    std::getline(lines, first);
    throw PackError(std::string(step) + " failed" + (first.empty() ? "" : ": " + first));
  }
}

}  // namespace

void check_icon_file(const fs::path& icon) {
  std::ifstream in(icon, std::ios::binary);
  if (!in) {
    throw PackError("cannot read the icon '" + icon.string() + "'");
  }
  unsigned char header[6] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (in.gcount() != 6 || header[0] != 0 || header[1] != 0 || header[2] != 1 || header[3] != 0 ||
      (header[4] == 0 && header[5] == 0)) {
    throw PackError("the icon '" + icon.string() + "' is not a Windows .ico file");
  }
}

ScratchDirectory::ScratchDirectory() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talven-pack.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw PackError("cannot create a scratch directory under " +
                    fs::path(pattern).parent_path().string());
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path default_kit_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path() / "lib" / "talven";
}

void check_kit(const fs::path& kit) {
  for (const char* name : {"libtalven_launcher.a", "libzstd_decoder.a", "entry.o", "resources.o",
                           "launcher.rc", "launcher.manifest", "link-flags.txt", "toolchain.txt"}) {
    std::error_code error;
    if (!fs::is_regular_file(kit / name, error)) {
      throw PackError("no launcher kit in '" + kit.string() + "' (" + name +
                      " is missing); build the project first");
    }
  }
}

void link_launcher(const fs::path& kit, const fs::path& payload_block,
                   const std::optional<fs::path>& icon, Subsystem subsystem,
                   const fs::path& output) {
  check_kit(kit);
  auto toolchain = read_toolchain(kit);
  ScratchDirectory work;
  const fs::path& dir = work.path();
  fs::path log = dir / "tools.log";

  // The block goes into a read-only section of its own, after its length, so --list can find both
  // again; the reader takes the two symbols as constants.
  fs::create_symlink(fs::absolute(payload_block), dir / "payload.bin");
  std::ofstream(dir / "payload.s") << "  .section .talven,\"dr\"\n"
                                      "  .p2align 4\n"
                                      "  .globl talven_payload_size\n"
                                      "talven_payload_size:\n"
                                      "  .quad talven_payload_end - talven_payload_data\n"
                                      "  .p2align 4\n"
                                      "  .globl talven_payload_data\n"
                                      "talven_payload_data:\n"
                                      "  .incbin \"payload.bin\"\n"
                                      "talven_payload_end:\n";
  // Run inside the scratch directory, so .incbin finds the block by its plain name.
  run({toolchain["compiler"], "-c", "-x", "assembler", "payload.s", "-o", "payload.o"}, dir, log,
      "assembling the payload");

  fs::path resources = kit / "resources.o";
  if (icon) {
    check_icon_file(*icon);
    fs::copy_file(*icon, dir / "app.ico");
    fs::copy_file(kit / "launcher.rc", dir / "launcher.rc");
    fs::copy_file(kit / "launcher.manifest", dir / "launcher.manifest");
    resources = dir / "resources.o";
    run({toolchain["windres"], "-O", "coff", "-i", "launcher.rc", "-o", "resources.o"}, dir, log,
        "compiling the icon");
  }

  std::vector<std::string> command = {toolchain["compiler"],
                                      "-o",
                                      fs::absolute(output).string(),
                                      (kit / "entry.o").string(),
                                      (dir / "payload.o").string(),
                                      resources.string(),
                                      (kit / "libtalven_launcher.a").string(),
                                      (kit / "libzstd_decoder.a").string(),
                                      "-lshell32",
                                      "-lkernel32"};
  for (const std::string& flag : read_lines(kit / "link-flags.txt")) {
    command.push_back(flag);
  }
  // The same objects either way; only the image's subsystem field (and the C runtime's start-up
  // routine that goes with it) differ.
  command.push_back(subsystem == Subsystem::console ? "-mconsole" : "-mwindows");
  run(command, dir, log, "linking the launcher");
}
