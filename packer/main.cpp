// talven-pack: turns an application folder into one Windows executable that unpacks and runs it.
// Every command and option is described in help_text below.
#include <zstd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "app/app_folder.h"
#include "app/dependencies.h"
#include "host/console_text.h"
#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/pack_error.h"
#include "host/printable.h"
#include "host/staged_outputs.h"
#include "host/text_paths.h"
#include "image/entry_image.h"
#include "image/icon.h"
#include "image/kit.h"
#include "image/launcher_image.h"
#include "image/manifest.h"
#include "image/program_resources.h"
#include "image/splash.h"
#include "image/version_info.h"
#include "payload/launch_settings.h"
#include "payload/payload_inspect.h"
#include "payload/payload_listing.h"
#include "payload/payload_writer.h"
#include "payload/sha256.h"
#include "splash_format.h"
#include "talven_version.h"

namespace fs = std::filesystem;

namespace {

constexpr char help_text[] =
    "usage: talven-pack APP_DIR -o OUT.exe [--entry NAME] [--icon FILE.ico]\n"
    "                   [--level N] [--emit-payload FILE] [--console | --gui] [--cache]\n"
    "                   [--version-info KEY=VALUE]... [--manifest FILE] [--strict]\n"
    "                   [--unpack-to TEMPLATE] [--splash IMAGE [--splash-bar COLOR]\n"
    "                   [--splash-timeout SECONDS]]\n"
    "       talven-pack --from-payload BLOCK [--unchecked] -o OUT.exe [...]\n"
    "       talven-pack --list OUT.exe | --verify OUT.exe | --extract OUT.exe DIR\n"
    "       talven-pack --version\n"
    "\n"
    "Packs the folder APP_DIR into OUT.exe, one Windows x86-64 executable that\n"
    "unpacks it into a fresh folder under %TEMP%, runs it and removes it again\n"
    "(or, with --cache, unpacks it once and runs it from there every time).\n"
    "The entry is a program (.exe, started as the launcher's child, with the\n"
    "arguments as typed; its exit code is returned) or a DLL exporting run_code\n"
    "(loaded and called by the launcher itself).\n"
    "Every file below APP_DIR is packed, links followed; links that lead out of\n"
    "it, and pipes, sockets and devices (skipped), are named on stderr. The\n"
    "outputs themselves are never packed.\n"
    "\n"
    "  -o, --output OUT.exe   the executable to write; it appears only once\n"
    "                         complete, replacing a regular file of that name.\n"
    "  --entry NAME           the entry: a program below APP_DIR (bin\\tool.exe)\n"
    "                         or a DLL directly in APP_DIR exporting run_code;\n"
    "                         default: the only .dll there that exports run_code,\n"
    "                         else the only .exe there (named on stderr).\n"
    "  --icon FILE.ico        the executable's icon instead of the program's own\n"
    "                         (a program entry's first icon) or the default one.\n"
    "  --level N              Zstandard level, 1 (fastest) to 22; default 19,\n"
    "                         with long-distance matching. On 100 MiB of Debian\n"
    "                         programs, libraries and C headers, on 2 cores,\n"
    "                         level 19 took 55 s of CPU (28 s wall) and gave\n"
    "                         24.5 MiB; level 3 took 0.5 s and gave 32.4 MiB,\n"
    "                         a third more to download.\n"
    "  --emit-payload FILE    also write the compressed payload block to FILE.\n"
    "  --from-payload BLOCK   link a payload block (from --emit-payload) instead\n"
    "                         of packing a folder; it is checked as --verify\n"
    "                         checks a launcher's.\n"
    "  --unchecked            with --from-payload: link the block exactly as it\n"
    "                         is (for tests that need malformed payloads).\n"
    "  --cache                cache mode: the first start unpacks into the user's\n"
    "                         %LOCALAPPDATA%\\Talven\\<entry's name>\\<payload\n"
    "                         digest>, and every start runs the application from\n"
    "                         there in its own process, unpacking nothing; the\n"
    "                         first start of a new payload removes the old ones\n"
    "                         that no process uses.\n"
    "  --strict               refuse, rather than warn of, links that lead out of\n"
    "                         the folder, skipped files and imported DLLs that\n"
    "                         will be missing or cannot be loaded (for builds).\n"
    "  --unpack-to TEMPLATE   the folder to unpack under instead of %TEMP% (or, with\n"
    "                         --cache, of %LOCALAPPDATA%\\Talven): {TEMP}, {HOME},\n"
    "                         {CACHE_DIR} or {PROGRAM_DIR} (the executable's own\n"
    "                         folder), or a drive or share, then literal folders\n"
    "                         and {PROGRAM_BASE}: {PROGRAM_DIR}\\data, D:\\Apps.\n"
    "                         Made when missing; --list shows it.\n"
    "  --splash IMAGE         show IMAGE (PNG or BMP, at most 2048 x 2048, its\n"
    "                         transparency kept) while the launcher unpacks and\n"
    "                         the application starts, with a bar of the bytes\n"
    "                         written; it goes when the application shows its\n"
    "                         first window or ends. GUI launchers only.\n"
    "  --splash-bar COLOR     the bar's colour, #RRGGBB (default #3584E4), or none.\n"
    "  --splash-timeout SECONDS\n"
    "                         close the splash this long after the application\n"
    "                         started, if it shows no window (default 30).\n"
    "  --console              build a console program, not a GUI one: a command\n"
    "                         prompt waits for it, and its output and Ctrl-C\n"
    "                         reach the application. Default: a program entry's\n"
    "                         own subsystem; a GUI program for a DLL entry.\n"
    "  --gui                  build a GUI program (no console of its own).\n"
    "  --version-info KEY=VALUE\n"
    "                         a field of the version resource shown in the\n"
    "                         file's properties (repeatable): ProductName,\n"
    "                         ProductVersion, FileVersion, FileDescription,\n"
    "                         CompanyName, LegalCopyright, OriginalFilename,\n"
    "                         InternalName; versions are 1 to 4 numbers, a.b.c.d.\n"
    "                         A program entry's own version information is\n"
    "                         copied; each KEY given replaces the program's.\n"
    "  --manifest FILE        the application manifest instead of the default one\n"
    "                         (UTF-8 XML, root element 'assembly' in the namespace\n"
    "                         urn:schemas-microsoft-com:asm.v1); it governs the\n"
    "                         launcher's process (a DLL entry's too): DPI\n"
    "                         awareness, code page, execution level, long paths,\n"
    "                         common controls. A program entry keeps the manifest\n"
    "                         it carries; the default manifest takes its\n"
    "                         execution level when it asks for administrator\n"
    "                         rights (requireAdministrator, highestAvailable).\n"
    "  --list OUT.exe         print its entry (program or library) and its mode\n"
    "                         (temporary or cache), then the size and name of\n"
    "                         every file it holds.\n"
    "  --verify OUT.exe       decode and check its whole payload; print its\n"
    "                         files, their total size and the compression ratio.\n"
    "  --extract OUT.exe DIR  write its files into DIR (new, or empty).\n"
    "  --version              print talven-pack's version and its launcher kit's.\n"
    "  -h, --help             print this help.\n"
    "\n"
    "Exit status: 0 on success, warnings or not; 1 when anything is refused or\n"
    "fails, with one line on stderr and no output written or changed. Stopped\n"
    "by Ctrl-C, SIGTERM or SIGHUP, talven-pack removes what it had written and\n"
    "ends by that signal (a shell shows 130 for Ctrl-C, 143 for SIGTERM); on\n"
    "Windows, stopped by Ctrl-C, Ctrl-Break or a closed console, it removes them\n"
    "and ends with 0xC000013A.\n";

struct Options {
  std::optional<fs::path> app_dir;
  std::optional<fs::path> output;
  std::optional<std::string> entry;
  std::optional<fs::path> icon;
  std::optional<fs::path> manifest;
  std::optional<fs::path> emit_payload;
  std::optional<fs::path> from_payload;
  std::optional<fs::path> list;
  std::optional<fs::path> verify;
  std::optional<std::pair<fs::path, fs::path>> extract;
  VersionInfo version;
  std::optional<int> level;
  bool unchecked = false;
  bool cache = false;
  bool console = false;
  bool gui = false;
  bool strict = false;
  std::u16string unpack_to;
  std::optional<fs::path> splash;
  std::optional<uint32_t> splash_bar;
  std::optional<uint32_t> splash_timeout;
  bool version_only = false;
};

// A mistake on the command line, as opposed to a failure of the work itself. main catches it
// separately to add the pointer to --help, so parse rethrows the PackErrors of its helpers as this
// type.
struct UsageError : PackError {
  using PackError::PackError;
};

// stderr: one line per message, escaped; on a terminal, a progress line that any message ends
// first, so that no message lands in the middle of it.
class Messages {
 public:
  void say(const std::string& text) {
    end_progress_line();
    // The newline is added after printable has run, so the one that ends the message is not
    // escaped with the text.
    std::string line = "talven-pack: " + printable(text) + "\n";
    write_text(stderr, line);
  }

  // Progress on a terminal only; pipes and logs stay quiet.
  ProgressCallback progress() {
    // An empty callback, which write_payload_block receives as it is.
    if (!is_terminal(stderr)) {
      return nullptr;
    }
    // The callback holds a pointer to this object and must not outlive it. The percentage last
    // shown lives in the callback itself and starts at -1, so even 0% counts as a change and is
    // drawn.
    return [this, shown = -1](uint64_t done, uint64_t total) mutable {
      // An empty total counts as finished, which also avoids dividing by zero. The division rounds
      // down: 50 of 200 gives 25 and 199 of 200 gives 99, so 100 appears only once done has
      // reached total.
      int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
      // Redraws only when the whole percentage moves, however often the callback is called.
      if (percent != shown) {
        shown = percent;
        // The carriage return goes back to the start of the line, so each drawing covers the one
        // before. The shift by 20 turns bytes into whole MiB, rounded down: 1572864 bytes show as
        // 1.
        fprintf(stderr, "\rtalven-pack: compressing %3d%% (%llu of %llu MiB)", percent,
                static_cast<unsigned long long>(done >> 20),
                static_cast<unsigned long long>(total >> 20));
        line_open_ = true;
        // Testing this inside the change check is enough: the step to 100% happens in the very
        // call where done first equals total.
        if (done == total) {
          end_progress_line();
        }
      }
    };
  }

 private:
  void end_progress_line() {
    // Without this test, every message printed while no progress is shown would be preceded by a
    // blank line.
    if (line_open_) {
      fputc('\n', stderr);
      line_open_ = false;
    }
  }

  bool line_open_ = false;
};

// One object for the whole program: the progress callback and all messages must share line_open_,
// or a message could not tell that a progress line needs ending.
Messages messages;

int parse_level(const std::string& text) {
  char* end = nullptr;
  long level = strtol(text.c_str(), &end, 10);
  // strtol leaves end at the first character it did not use, so "12x" is refused at the x. Empty
  // text needs its own test, since end then points at the terminator as after a good number. A
  // number too large for long comes back as the largest or smallest long and fails the range test.
  if (text.empty() || *end != '\0' || level < 1 || level > ZSTD_maxCLevel()) {
    throw UsageError("--level takes a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()));
  }
  return static_cast<int>(level);
}

Options parse(const std::vector<std::string>& argv) {
  int argc = static_cast<int>(argv.size());
  Options options;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      throw UsageError(argv[i] + " needs a value");
    }
    return argv[++i];
  };
  auto path_value = [&](int& i) { return path_from_utf8(value(i)); };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" || arg == "--output") {
      options.output = path_value(i);
    } else if (arg == "--entry") {
      options.entry = value(i);
    } else if (arg == "--icon") {
      options.icon = path_value(i);
    } else if (arg == "--manifest") {
      options.manifest = path_value(i);
    } else if (arg == "--version") {
      options.version_only = true;
    } else if (arg == "--level") {
      options.level = parse_level(value(i));
    } else if (arg == "--emit-payload") {
      options.emit_payload = path_value(i);
    } else if (arg == "--from-payload") {
      options.from_payload = path_value(i);
    } else if (arg == "--unchecked") {
      options.unchecked = true;
    } else if (arg == "--list") {
      options.list = path_value(i);
    } else if (arg == "--verify") {
      options.verify = path_value(i);
    } else if (arg == "--extract") {
      if (i + 2 >= argc) {
        throw UsageError("--extract needs a launcher and a folder");
      }
      options.extract.emplace(path_from_utf8(argv[i + 1]), path_from_utf8(argv[i + 2]));
      i += 2;
    } else if (arg == "--version-info") {
      std::string item = value(i);
      try {
        add_version_info(options.version, item);
      } catch (const PackError& error) {
        throw UsageError(error.what());
      }
    } else if (arg == "--cache") {
      options.cache = true;
    } else if (arg == "--console") {
      options.console = true;
    } else if (arg == "--gui") {
      options.gui = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--unpack-to") {
      std::string place = value(i);
      try {
        options.unpack_to = check_unpack_to(place);
      } catch (const PackError& error) {
        throw UsageError(error.what());
      }
    } else if (arg == "--splash") {
      options.splash = path_value(i);
    } else if (arg == "--splash-bar" || arg == "--splash-timeout") {
      std::string text = value(i);
      try {
        if (arg == "--splash-bar") {
          options.splash_bar = parse_splash_bar(text);
        } else {
          options.splash_timeout = parse_splash_timeout(text);
        }
      } catch (const PackError& error) {
        throw UsageError(error.what());
      }
    } else if (arg == "-h" || arg == "--help") {
      write_text(stdout, help_text);
      exit(0);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw UsageError("unknown option " + arg);
    } else if (options.app_dir) {
      throw UsageError("only one application folder can be packed at a time");
    } else {
      options.app_dir = path_from_utf8(arg);
    }
  }
  if (options.version_only) {
    if (argc != 2) {
      throw UsageError("--version takes nothing else");
    }
    return options;
  }
  if (options.list || options.verify || options.extract) {
    const char* mode = options.list ? "--list" : options.verify ? "--verify" : "--extract";
    if (options.app_dir || options.output || options.entry || options.icon || options.manifest ||
        options.level || options.emit_payload || options.from_payload || options.unchecked ||
        options.cache || options.console || options.gui || options.strict ||
        !options.unpack_to.empty() || !options.version.empty() || options.splash ||
        options.splash_bar || options.splash_timeout ||
        int{options.list.has_value()} + options.verify.has_value() + options.extract.has_value() >
            1) {
      throw UsageError(std::string(mode) + " takes a launcher and nothing else");
    }
    return options;
  }
  if (!options.output) {
    throw UsageError("name the output with -o OUT.exe");
  }
  if (options.console && options.gui) {
    throw UsageError("--console and --gui exclude each other");
  }
  if (options.from_payload &&
      (options.app_dir || options.entry || options.level || options.emit_payload)) {
    throw UsageError(
        "--from-payload replaces the application folder, --entry, --level and --emit-payload");
  }
  if (options.unchecked && !options.from_payload) {
    throw UsageError("--unchecked goes with --from-payload");
  }
  if (!options.from_payload && !options.app_dir) {
    throw UsageError("name the application folder to pack");
  }
  if ((options.splash_bar || options.splash_timeout) && !options.splash) {
    throw UsageError("--splash-bar and --splash-timeout go with --splash");
  }
  if (options.splash && options.console) {
    throw UsageError(
        "--splash shows a window, which a console launcher never does: leave out --console or "
        "--splash");
  }
  return options;
}

// Checks a block to link, as it is read, unless `unchecked`: a regular file that fits a launcher
// and a payload that talven-pack would have written from a folder. Its bytes go to `sink` in the
// same pass, so that what was checked is what is linked, even if the file changes meanwhile.
// Returns what it verified (nothing for an unchecked block).
VerifiedPayload link_block(InputFile& file, const fs::path& path, bool unchecked,
                           const ByteSink& sink) {
  ByteSource block(file, 0, file.size());
  if (unchecked) {
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = 0; at < block.size(); at += chunk.size()) {
      check_interrupted();
      size_t k = static_cast<size_t>(std::min<uint64_t>(chunk.size(), block.size() - at));
      block.read(at, chunk.data(), k);
      sink(chunk.data(), k);
    }
    return VerifiedPayload{};
  }
  try {
    return verify_payload_block(block, sink);
  } catch (const PackError& error) {
    throw PackError("the block '" + utf8_of(path) + "': " + error.what());
  }
}

// What the first entry of a block to link is, read ahead of linking it: it decides the launcher's
// subsystem, which comes before the block in the file. Throws PackError as link_block does.
VerifiedPayload peek_block(InputFile& file, const fs::path& path, bool unchecked) {
  if (file.size() > max_payload_block_size) {
    throw PackError("the block '" + utf8_of(path) + "' takes " + std::to_string(file.size() >> 20) +
                    " MiB; a launcher's payload must stay under " +
                    std::to_string(max_payload_block_size >> 20) +
                    " MiB, since a Windows x86-64 executable must stay under 2 GiB");
  }
  try {
    return peek_first_entry(ByteSource(file, 0, file.size()));
  } catch (const PackError& error) {
    if (!unchecked) {
      throw PackError("the block '" + utf8_of(path) + "': " + error.what());
    }
    return VerifiedPayload{};
  }
}

// What a launcher takes over from a program entry, each only where no option says otherwise: its
// icon, its version information, and its execution level (an asInvoker launcher could not start
// a program that must be elevated: CreateProcess fails with ERROR_ELEVATION_REQUIRED).
void take_from_program(const Options& options, const Kit& kit, const PeImage& program,
                       LauncherContents& contents) {
  if (!options.icon) {
    if (std::optional<std::string> icon = program_icon(program)) {
      try {
        icon_images(*icon, "the program's icon");
        contents.icon = *icon;
      } catch (const PackError& error) {
        messages.say(std::string(error.what()) + "; the launcher keeps the default icon");
      }
    }
  }
  VersionInfo own = program_version_info(program);
  if (!own.empty()) {
    contents.version = merged_version_info(own, options.version);
  }
  if (!options.manifest) {
    if (std::optional<std::string> level = program_execution_level(program)) {
      contents.manifest = manifest_with_execution_level(kit.manifest, *level);
      messages.say("the program asks for the execution level " + *level +
                   ", and so does the launcher (--manifest sets another)");
    }
  }
}

int pack(const Options& options) {
  // Everything that can be checked cheaply is, before minutes of compression.
  Kit kit = load_kit(default_kit_directory());
  StagedOutputs outputs;
  std::optional<fs::path> emitted;
  if (options.emit_payload) {
    emitted = outputs.stage(*options.emit_payload);
  }
  fs::path launcher = outputs.stage(*options.output);
  LauncherContents contents;
  contents.version = options.version;
  if (options.icon) {
    contents.icon = read_icon_file(*options.icon);
  }
  if (options.manifest) {
    contents.manifest = read_regular_file(*options.manifest, "the manifest");
    check_manifest(contents.manifest, options.manifest->string());
  }
  std::optional<SplashImage> splash;
  if (options.splash) {
    splash = read_splash_image(*options.splash);
  }
  EntryType kind = EntryType::library;
  bool console_program = false;
  // Before the compression: a console program's launcher is a console one unless --gui says not.
  auto check_splash_subsystem = [&] {
    if (options.splash && console_program && !options.gui) {
      throw PackError(
          "--splash shows a window, and the entry is a console program, whose "
          "launcher shows none: add --gui or leave out --splash");
    }
  };
  uint64_t payload_bytes = 0;  // the splash bar's whole
  std::optional<InputFile> block_file;
  std::vector<PayloadEntry> entries;
  if (options.from_payload) {
    block_file.emplace(*options.from_payload, "the block");
    VerifiedPayload first = peek_block(*block_file, *options.from_payload, options.unchecked);
    kind = first.entry_kind;
    if (kind == EntryType::program) {
      console_program = first.entry_image.is_console_program();
      take_from_program(options, kit, first.entry_image, contents);
    }
    check_splash_subsystem();
  } else {
    // With --strict, the first warning ends the pack before anything is written.
    auto warn = [&](const std::string& warning) {
      if (options.strict) {
        throw PackError(warning + " (--strict)");
      }
      messages.say(warning);
    };
    EntryImage entry;
    entries = collect_app_files(
        *options.app_dir, options.entry, outputs.final_paths(), warn,
        [](const std::string& note) { messages.say(note); }, &entry);
    kind = entry.kind;
    if (kind == EntryType::program) {
      console_program = entry.image.is_console_program();
      take_from_program(options, kit, entry.image, contents);
    }
    check_splash_subsystem();
    if (splash) {
      for (const PayloadEntry& file : entries) {
        std::error_code error;
        uint64_t size = fs::file_size(file.source, error);
        payload_bytes += error ? 0 : size;
      }
    }
    // Named before compression, so that the user hears of them before anyone runs the executable.
    for (const DependencyProblem& problem : find_dependency_problems(entries)) {
      std::string line = "'";
      line.append(utf16_to_utf8(problem.importer)).append("' imports '").append(problem.dll);
      warn(line + (problem.not_loadable.empty()
                       ? "', which is neither in the application folder nor a Windows system DLL"
                       : "', and the folder's '" + problem.dll + "' cannot be loaded by " +
                             problem.process + " process: " + problem.not_loadable));
    }
  }
  bool console = options.console || (!options.gui && console_program);
  contents.subsystem = console ? Subsystem::console : Subsystem::gui;

  // The block goes straight into the launcher (and into --emit-payload's file), its digest taken
  // on the way for a cache-mode record.
  std::optional<OutputFile> emit;
  if (emitted) {
    emit.emplace(create_new_file(*emitted));
  }
  Sha256 digest;
  std::u16string first_entry = entries.empty() ? u"" : entries.front().name;
  auto write_block = [&](const ByteSink& into_launcher) {
    ByteSink sink = [&](const char* data, size_t size) {
      into_launcher(data, size);
      digest.update(data, size);
      if (emit && fwrite(data, 1, size, emit->get()) != size) {
        throw PackError("cannot write '" + utf8_of(*emitted) + "': " + last_error_text());
      }
    };
    if (options.from_payload) {
      VerifiedPayload linked =
          link_block(*block_file, *options.from_payload, options.unchecked, sink);
      if (!options.unchecked && linked.entry_kind != kind) {
        throw PackError("the block '" + utf8_of(*options.from_payload) +
                        "' changed while it was linked");
      }
      first_entry = linked.entries.empty() ? u"" : linked.entries.front().name;
      payload_bytes = linked.content_bytes;  // 0 for an unchecked block: no bar
      if (options.cache && first_entry.empty()) {
        // Only an unchecked block goes unverified: what it holds first, if anything, is read for
        // the record.
        try {
          first_entry = first_entry_name(ByteSource(*block_file, 0, block_file->size()));
        } catch (const PackError& error) {
          throw PackError(std::string("cache mode needs the payload's first entry: ") +
                          error.what());
        }
      }
      // Closed before the outputs are committed: Windows replaces no file that is open, and the
      // output may replace the block itself.
      block_file.reset();
      return;
    }
    CompressionSettings compression;
    compression.level = options.level.value_or(compression.level);
    write_payload_block(sink, entries, compression, messages.progress());
  };
  auto record_of = [&]() {
    if (emit) {
      // Closed before the outputs are committed: Windows renames no file that is open.
      FILE* file = emit->release();
      emit.reset();
      if (fflush(file) != 0 || fclose(file) != 0) {
        throw PackError("cannot write '" + utf8_of(*emitted) + "': " + last_error_text());
      }
    }
    LaunchSettings settings;
    if (options.cache) {
      settings = cache_settings(sha256_hex(digest.finish()), first_entry);
    }
    settings.entry_kind = kind;
    settings.unpack_to = options.unpack_to;
    // Laid out with the other resources after the block, when the bar's whole is known.
    if (splash) {
      contents.splash = splash_resource(
          *splash, options.splash_bar.value_or(splash_default_bar_colour),
          options.splash_timeout.value_or(splash_default_timeout_seconds), payload_bytes);
    }
    return encode_launch_record(settings);
  };
  write_launcher(kit, contents, launcher, write_block, record_of);
  outputs.commit();
  return 0;
}

}  // namespace

int print_version() {
  printf("talven-pack %s\n", TALVEN_VERSION);
  // Puts the version out before the kit is loaded, so it is shown even when load_kit throws, and
  // it stays ahead of what write_text prints.
  fflush(stdout);
  Kit kit = load_kit(default_kit_directory());
  write_text(stdout, "launcher kit " + kit.version + " in " + utf8_of(kit.directory) + "\n");
  return 0;
}

int main(int argc, char** argv) {
  try {
    Options options = parse(utf8_arguments(argc, argv));
    if (options.version_only) {
      return print_version();
    }
    // Every long command stops at its next safe point and removes what it wrote (--extract's
    // files), not only packing.
    catch_interrupts();
    if (options.verify) {
      return verify_launcher(*options.verify);
    }
    if (options.extract) {
      return extract_launcher(options.extract->first, options.extract->second);
    }
    return options.list ? list_launcher(*options.list) : pack(options);
  } catch (const UsageError& error) {
    messages.say(std::string(error.what()) + " (see talven-pack --help)");
    return 1;
  } catch (const std::exception& error) {
    // Whatever was being written is gone by now: the objects that own it have been unwound.
    if (interrupt_signal() != 0) {
      messages.say("interrupted; nothing was written");
      end_by_interrupt_signal();
    }
    messages.say(error.what());
    return 1;
  }
}
