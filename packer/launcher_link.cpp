#include "launcher_link.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_files.h"
#include "interrupts.h"
#include "launch_settings.h"
#include "pack_error.h"
#include "payload_format.h"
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

// Waits for a tool, polling, so that a stop signal is seen at once whichever thread it reached.
// On one, the tool and everything it started are killed and reaped before Interrupted is thrown:
// none of them may write into the scratch folder or the staged output once these are removed.
int wait_for_tool(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      return status;
    }
    if (waited < 0 && errno != EINTR) {
      return -1;
    }
    if (interrupt_signal() != 0) {
      kill(-pid, SIGKILL);  // the tool leads a process group of its own, its helpers included
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Helpers the tool had started are our children now (we are their subreaper): reap them.
      while (waitpid(-pid, &status, 0) > 0 || errno == EINTR) {
      }
      throw Interrupted();
    }
    usleep(10000);
  }
}

// Runs a tool without a shell, in `directory`, with its temporary files there too; its output
// goes to `log`. Throws with the log's first line.
void run(const std::vector<std::string>& command, const fs::path& directory, const fs::path& log,
         const char* step) {
  check_interrupted();
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  // gcc and ld put their temporary files under TMPDIR; in the scratch folder they go with it,
  // also when the tool is killed before it could remove them.
  std::string tmpdir = "TMPDIR=" + directory.string();
  std::vector<char*> envp = {tmpdir.data()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, "TMPDIR=", 7) != 0) {
      envp.push_back(*variable);
    }
  }
  envp.push_back(nullptr);
  // Orphans of a killed tool are handed to us rather than to init, so that they can be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the tool and its helpers can be killed together (and a
  // terminal's Ctrl-C reaches only talven-pack, which stops them); nothing blocked. Caught signals
  // are reset by exec and ignored ones stay ignored, as under nohup.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    throw PackError(std::string(step) + " failed: cannot run " + command[0] +
                    " (install MinGW-w64, or run the project's setup)");
  }
  int status = wait_for_tool(pid);
  while (waitpid(-pid, nullptr, WNOHANG) > 0) {  // helpers left behind by a finished tool
  }
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::istringstream lines(read_text(log));
    std::string first;
    std::getline(lines, first);
    throw PackError(std::string(step) + " failed" + (first.empty() ? "" : ": " + first));
  }
}

}  // namespace

std::string read_icon_file(const fs::path& icon) {
  std::string bytes = read_regular_file(icon, "the icon");
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() < 6 || byte(0) != 0 || byte(1) != 0 || byte(2) != 1 || byte(3) != 0 ||
      (byte(4) == 0 && byte(5) == 0)) {
    throw PackError("the icon '" + icon.string() + "' is not a Windows .ico file");
  }
  return bytes;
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
                   const std::optional<std::string>& icon, const fs::path& output,
                   Subsystem subsystem, const std::string& launch_record,
                   const VersionInfo& version) {
  check_kit(kit);
  auto toolchain = read_toolchain(kit);
  ScratchDirectory work;
  const fs::path& dir = work.path();
  fs::path log = dir / "tools.log";

  // The block goes into a read-only section of its own, after its length, so --list can find both
  // again, and the launch record after it; the launcher takes the three symbols as constants.
  fs::create_symlink(fs::absolute(payload_block), dir / "payload.bin");
  std::ofstream(dir / "record.bin", std::ios::binary)
      << (launch_record.empty() ? encode_launch_record(LaunchSettings{}) : launch_record);
  const std::string size = payload_size_symbol, data = payload_data_symbol;
  std::ofstream assembly(dir / "payload.s");
  assembly << "  .section .talven,\"dr\"\n";
  assembly << "  .p2align 4\n";
  assembly << "  .globl " << size << "\n";
  assembly << size << ":\n";
  assembly << "  .quad talven_payload_end - " << data << "\n";
  assembly << "  .p2align 4\n";
  assembly << "  .globl " << data << "\n";
  assembly << data << ":\n";
  assembly << "  .incbin \"payload.bin\"\n";
  assembly << "talven_payload_end:\n";
  assembly << "  .p2align 4\n";
  assembly << "  .globl " << launch_record_symbol << "\n";
  assembly << launch_record_symbol << ":\n";
  assembly << "  .incbin \"record.bin\"\n";
  assembly.close();
  // Run inside the scratch directory, so .incbin finds the block by its plain name.
  run({toolchain["compiler"], "-c", "-x", "assembler", "payload.s", "-o", "payload.o"}, dir, log,
      "assembling the payload");

  fs::path resources = kit / "resources.o";
  if (icon || !version.empty()) {
    if (icon) {
      std::ofstream(dir / "app.ico", std::ios::binary) << *icon;
    } else {
      // The default icon, which the kit's resources.o holds compiled.
      std::error_code error;
      fs::copy_file(kit / "app.ico", dir / "app.ico", error);
      if (error) {
        throw PackError("no launcher kit in '" + kit.string() +
                        "' (app.ico is missing); build the project first");
      }
    }
    fs::copy_file(kit / "launcher.manifest", dir / "launcher.manifest");
    std::ofstream(dir / "launcher.rc") << read_text(kit / "launcher.rc") << "\n"
                                       << (version.empty() ? "" : version_resource_script(version));
    resources = dir / "resources.o";
    run({toolchain["windres"], "-O", "coff", "-i", "launcher.rc", "-o", "resources.o"}, dir, log,
        icon ? "compiling the icon" : "compiling the version information");
  }

  std::vector<std::string> command = {toolchain["compiler"],
                                      "-o",
                                      fs::absolute(output).string(),
                                      (kit / "entry.o").string(),
                                      (dir / "payload.o").string(),
                                      resources.string(),
                                      (kit / "libtalven_launcher.a").string(),
                                      (kit / "libzstd_decoder.a").string(),
                                      "-lkernel32"};
  for (const std::string& flag : read_lines(kit / "link-flags.txt")) {
    command.push_back(flag);
  }
  // The same objects either way; only the image's subsystem field (and the C runtime's start-up
  // routine that goes with it) differ.
  command.push_back(subsystem == Subsystem::console ? "-mconsole" : "-mwindows");
  run(command, dir, log, "linking the launcher");
}
