// talven-pack: turns an application folder into one Windows executable that unpacks and runs it.
//
//   talven-pack APP_DIR -o OUT.exe [--entry NAME] [--icon FILE.ico] [--level N]
//               [--emit-payload FILE] [--console]
//   talven-pack --from-payload BLOCK -o OUT.exe [--icon FILE.ico] [--console]
//   talven-pack --list OUT.exe
//
// Exit status 0 on success, 1 with one line on stderr otherwise; no output file is left behind.
// Warnings (a DLL that the application imports but that neither it nor Windows provides) go to
// stderr, one line each, and do not change the exit status.
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "app_folder.h"
#include "dependencies.h"
#include "launcher_link.h"
#include "payload_listing.h"
#include "payload_writer.h"
#include "staged_outputs.h"

namespace fs = std::filesystem;

namespace {

constexpr char usage[] =
    "usage: talven-pack APP_DIR -o OUT.exe [--entry NAME] [--icon FILE.ico] [--level N] "
    "[--emit-payload FILE] [--console]\n"
    "       talven-pack --from-payload BLOCK -o OUT.exe [--icon FILE.ico] [--console]\n"
    "       talven-pack --list OUT.exe\n"
    "  --console  a console program: a command prompt waits for it and it shares the console\n"
    "             (the default is a GUI program, which has no console)\n";

struct Options {
  std::optional<fs::path> app_dir;
  std::optional<fs::path> output;
  std::optional<std::string> entry;
  std::optional<fs::path> icon;
  std::optional<fs::path> emit_payload;
  std::optional<fs::path> from_payload;
  std::optional<fs::path> list;
  std::optional<int> level;
  bool console = false;
};

struct UsageError : PackError {
  using PackError::PackError;
};

int parse_level(const std::string& text) {
  char* end = nullptr;
  long level = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || level < 1 || level > ZSTD_maxCLevel()) {
    throw UsageError("--level takes a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()));
  }
  return static_cast<int>(level);
}

Options parse(int argc, char** argv) {
  Options options;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      throw UsageError(std::string(argv[i]) + " needs a value");
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" || arg == "--output") {
      options.output = value(i);
    } else if (arg == "--entry") {
      options.entry = value(i);
    } else if (arg == "--icon") {
      options.icon = value(i);
    } else if (arg == "--level") {
      options.level = parse_level(value(i));
    } else if (arg == "--emit-payload") {
      options.emit_payload = value(i);
    } else if (arg == "--from-payload") {
      options.from_payload = value(i);
    } else if (arg == "--list") {
      options.list = value(i);
    } else if (arg == "--console") {
      options.console = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      exit(0);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw UsageError("unknown option " + arg);
    } else if (options.app_dir) {
      throw UsageError("only one application folder can be packed at a time");
    } else {
      options.app_dir = arg;
    }
  }
  if (options.list) {
    if (options.app_dir || options.output || options.entry || options.icon || options.level ||
        options.emit_payload || options.from_payload || options.console) {
      throw UsageError("--list takes a launcher and nothing else");
    }
    return options;
  }
  if (!options.output) {
    throw UsageError("name the output with -o OUT.exe");
  }
  if (options.from_payload &&
      (options.app_dir || options.entry || options.level || options.emit_payload)) {
    throw UsageError(
        "--from-payload replaces the application folder, --entry, --level and --emit-payload");
  }
  if (!options.from_payload && !options.app_dir) {
    throw UsageError("name the application folder to pack");
  }
  return options;
}

int list(const fs::path& launcher) {
  for (const ListedEntry& entry : list_payload_block(extract_payload_block(launcher.string()))) {
    std::string name = utf16_to_utf8(entry.name);
    printf("%12llu  %s\n", static_cast<unsigned long long>(entry.size), name.c_str());
  }
  return 0;
}

// Named before compression, so that the user hears of it before anyone runs the executable.
void warn_about_missing_dependencies(const std::vector<PayloadEntry>& entries) {
  for (const MissingDependency& missing : find_missing_dependencies(entries)) {
    fprintf(stderr,
            "talven-pack: warning: '%s' imports '%s', which is neither in the application folder "
            "nor a Windows system DLL\n",
            utf16_to_utf8(missing.importer).c_str(), missing.dll.c_str());
  }
}

// Progress on a terminal only; pipes and logs stay quiet.
ProgressCallback progress_reporter() {
  if (!isatty(STDERR_FILENO)) {
    return nullptr;
  }
  return [shown = -1](uint64_t done, uint64_t total) mutable {
    int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent != shown) {
      shown = percent;
      fprintf(stderr, "\rtalven-pack: compressing %3d%% (%llu of %llu MiB)", percent,
              static_cast<unsigned long long>(done >> 20),
              static_cast<unsigned long long>(total >> 20));
      if (done == total) {
        fputc('\n', stderr);
      }
    }
  };
}

int pack(const Options& options) {
  // Everything that can be checked cheaply is, before minutes of compression.
  fs::path kit = default_kit_directory();
  check_kit(kit);
  StagedOutputs outputs;
  std::optional<fs::path> emitted;
  if (options.emit_payload) {
    emitted = outputs.stage(*options.emit_payload);
  }
  fs::path launcher = outputs.stage(*options.output);
  if (options.icon) {
    check_icon_file(*options.icon);
  }
  ScratchDirectory work;
  fs::path block;
  if (options.from_payload) {
    block = *options.from_payload;
    std::error_code error;
    if (!fs::is_regular_file(block, error) || !std::ifstream(block, std::ios::binary)) {
      throw PackError("cannot read '" + block.string() + "'");
    }
  } else {
    std::vector<PayloadEntry> entries = collect_app_files(*options.app_dir, options.entry);
    warn_about_missing_dependencies(entries);
    block = emitted ? *emitted : work.path() / "payload.bin";
    CompressionSettings compression;
    compression.level = options.level.value_or(compression.level);
    write_payload_block(block, entries, compression, progress_reporter());
  }
  link_launcher(kit, block, options.icon, options.console ? Subsystem::console : Subsystem::gui,
                launcher);
  outputs.commit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    return options.list ? list(*options.list) : pack(options);
  } catch (const UsageError& error) {
    fprintf(stderr, "talven-pack: %s (see talven-pack --help)\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    fprintf(stderr, "talven-pack: %s\n", error.what());
    return 1;
  }
}
