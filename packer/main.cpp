// talven-pack: turns an application folder into one Windows executable that unpacks and runs it.
//
//   talven-pack APP_DIR -o OUT.exe [--entry NAME] [--icon FILE.ico] [--level N]
//               [--emit-payload FILE]
//   talven-pack --from-payload BLOCK -o OUT.exe [--icon FILE.ico]
//   talven-pack --list OUT.exe
//
// Exit status 0 on success, 1 with one line on stderr otherwise; no output file is left behind.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <zstd.h>

#include "app_folder.h"
#include "launcher_link.h"
#include "payload_listing.h"
#include "payload_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr char usage[] =
    "usage: talven-pack APP_DIR -o OUT.exe [--entry NAME] [--icon FILE.ico] [--level N] "
    "[--emit-payload FILE]\n"
    "       talven-pack --from-payload BLOCK -o OUT.exe [--icon FILE.ico]\n"
    "       talven-pack --list OUT.exe\n";

struct Options {
  std::optional<fs::path> app_dir;
  std::optional<fs::path> output;
  std::optional<std::string> entry;
  std::optional<fs::path> icon;
  std::optional<fs::path> emit_payload;
  std::optional<fs::path> from_payload;
  std::optional<fs::path> list;
  CompressionSettings compression;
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
      options.compression.level = parse_level(value(i));
    } else if (arg == "--emit-payload") {
      options.emit_payload = value(i);
    } else if (arg == "--from-payload") {
      options.from_payload = value(i);
    } else if (arg == "--list") {
      options.list = value(i);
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
    if (options.app_dir || options.output || options.from_payload) {
      throw UsageError("--list takes a launcher and nothing else");
    }
    return options;
  }
  if (!options.output) {
    throw UsageError("name the output with -o OUT.exe");
  }
  if (options.from_payload && (options.app_dir || options.entry || options.emit_payload)) {
    throw UsageError("--from-payload replaces the application folder, --entry and --emit-payload");
  }
  if (!options.from_payload && !options.app_dir) {
    throw UsageError("name the application folder to pack");
  }
  return options;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PackError("cannot read '" + path.string() + "'");
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int list(const fs::path& launcher) {
  for (const ListedEntry& entry : list_payload_block(extract_payload_block(launcher.string()))) {
    std::string name = utf16_to_utf8(entry.name);
    printf("%12llu  %s\n", static_cast<unsigned long long>(entry.size), name.c_str());
  }
  return 0;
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
              static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
      if (done == total) {
        fputc('\n', stderr);
      }
    }
  };
}

void check_output_writable(const fs::path& output) {
  fs::path dir = fs::absolute(output).parent_path();
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    throw PackError("cannot write '" + output.string() + "': no folder '" + dir.string() + "'");
  }
  if (fs::is_directory(output, error)) {
    throw PackError("cannot write '" + output.string() + "': it is a folder");
  }
  if (access(dir.c_str(), W_OK) != 0) {
    throw PackError("cannot write '" + output.string() + "': " + strerror(errno));
  }
}

int pack(const Options& options) {
  fs::path kit = default_kit_directory();
  check_output_writable(*options.output);
  if (options.from_payload) {
    read_file(*options.from_payload);  // a clear error before the toolchain runs
    link_launcher(kit, *options.from_payload, options.icon, *options.output);
    return 0;
  }
  std::vector<PayloadEntry> entries = collect_app_files(*options.app_dir, options.entry);
  ScratchDirectory work;
  fs::path block = work.path() / "payload.bin";
  write_payload_block(block, entries, options.compression, progress_reporter());
  link_launcher(kit, block, options.icon, *options.output);
  if (options.emit_payload) {
    fs::path partial = *options.emit_payload;
    partial += ".partial";
    std::error_code error;
    fs::copy_file(block, partial, fs::copy_options::overwrite_existing, error);
    if (!error) {
      fs::rename(partial, *options.emit_payload, error);
    }
    if (error) {
      fs::remove(partial, error);
      fs::remove(*options.output, error);
      throw PackError("cannot write '" + options.emit_payload->string() + "'");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Letter-case folding of non-ASCII names needs a Unicode character classification.
  setlocale(LC_CTYPE, "C.UTF-8");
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
