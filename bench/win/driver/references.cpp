#include "references.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "ending/cleanup.h"
#include "payload/extraction.h"
#include "payload/read_ahead.h"
#include "payload/reader.h"
#include "platform/system.h"
#include "runs.h"
#include "state/process_state.h"
#include "util.h"

namespace {

constexpr size_t output_buffer_size = 131072;
constexpr size_t copy_buffer_size = 32768;

// The entry walk of the parent role without the files: every name, size and 32 KiB chunk through
// the shipped reader, and the frame's end confirmed. Returns the content bytes read.
uint64_t read_through_payload() {
  // Static, so the 32 KiB stay off the stack and are shared by all calls; the function can't run
  // on two threads at once.
  static unsigned char copy[copy_buffer_size];
  uint64_t total = 0;
  payload_open();
  while (read_entry_name() != EntryKind::end_marker) {
    uint64_t size;
    // An entry's content follows its 8-byte size and has to be consumed in full before the next
    // name can be read. A size of 70000 is read as 32768, 32768 and 4464 bytes; a size of 0 skips
    // the loop.
    payload_read(&size, sizeof size);
    while (size > 0) {
      uint64_t chunk = std::min<uint64_t>(size, copy_buffer_size);
      payload_read(copy, chunk);
      size -= chunk;
      total += chunk;
    }
  }
  payload_finish();
  payload_close();
  return total;
}

// zstd alone: the whole frame through ZSTD_decompressStream into one 128 KiB buffer. Returns the
// bytes decoded.
uint64_t decode_stream(const std::string& block) {
  // Allocated and zeroed by the first call only. The commands that time this function call it once
  // beforehand, so no measured round pays for that.
  static std::vector<unsigned char> buffer(output_buffer_size);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // The zstd frame begins three bytes into the block, here and in `decode_whole`.
  ZSTD_inBuffer input = {block.data() + 3, block.size() - 3, 0};
  uint64_t total = 0;
  for (;;) {
    // Each pass starts again at the front of the buffer, overwriting what was decoded before; only
    // the count is kept. `input` lives outside the loop because its position carries the progress
    // through the frame.
    ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) {
      fail("decoding failed: %s", ZSTD_getErrorName(result));
    }
    total += output.pos;
    // zstd returns 0 once the frame is fully decoded and flushed. Other non-error values are only
    // a hint that more is to come, so stopping on exhausted input instead could lose output still
    // held in the context.
    if (result == 0) {
      break;
    }
  }
  ZSTD_freeDCtx(context);
  return total;
}

// zstd's single-pass decode of the whole frame into one buffer large enough for all of it.
void decode_whole(const std::string& block, std::vector<unsigned char>& destination) {
  // The single-pass call takes its source length literally and rejects stray bytes after a frame,
  // so the frame's exact length is looked up first. This lookup is part of the measured time.
  size_t frame = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  size_t result =
      ZSTD_decompressDCtx(context, destination.data(), destination.size(), block.data() + 3, frame);
  if (ZSTD_isError(result)) {
    fail("decoding failed: %s", ZSTD_getErrorName(result));
  }
  ZSTD_freeDCtx(context);
}

// Leaves the global reader looking into `block` without copying it, so the string must stay alive
// and unchanged until the reading is over.
void point_reader_at(const std::string& block) {
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  wcscpy(extraction_directory, L"C:\\bench");
}

// The parent role's extraction loop in this process: the shipped reader and extraction code, the
// block read from a fresh file mapping as the launcher reads its image, into `directory`. Shows the
// extraction's own cost apart from the two process starts.
void extract_in_process(const std::wstring& block_path, const std::wstring& directory) {
  // The mapping ends with this function and `payload_block` is left pointing at released memory.
  // Whoever reads next has to set it again, as `point_reader_at` does. Opening, mapping and
  // unmapping all fall within the caller's timing.
  MappedFile block(block_path);
  payload_block = {block.data(), block.size()};
  wcscpy(extraction_directory, directory.c_str());
  payload_open();
  bool had_entries = false;
  extract_all_entries(nullptr, FileDurability::left_to_the_system, had_entries);
  payload_close();
  // Each round extracts elsewhere; a cache of the earlier rounds' directories would only fill up.
  directory_cache_forget();
}

// Runs `step` once and returns its clock time in milliseconds. Whatever `step` destroys on its way
// out is included, such as a file mapping; the printing done by `report` is not.
template <typename Step>
double timed(Step step) {
  uint64_t start = counter_now();
  step();
  return counter_ms(counter_now() - start);
}

}  // namespace

int command_reader(int argc, wchar_t** argv) {
  if (argc != 3) {
    fail("usage: bench reader REPETITIONS BLOCK");
  }
  int repetitions = _wtoi(argv[1]);
  std::string block = load_file(argv[2]);
  point_reader_at(block);
  uint64_t frame_bytes = decode_stream(block);  // also a warm-up
  // The streaming pass has just counted the decoded bytes, which gives the single-pass decode a
  // destination of exactly the right size.
  std::vector<unsigned char> whole(frame_bytes);
  decode_whole(block, whole);
  read_through_payload();
  for (int rep = 0; rep < repetitions; ++rep) {
    for (int k = 0; k < 3; ++k) {
      // Round 0 runs the cases as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1, so over
      // three rounds each case takes each place once.
      switch ((k + rep) % 3) {
        case 0:
          report("reader", L"payload_read", "ms", timed([] { read_through_payload(); }));
          break;
        case 1:
          report("reader", L"stream_128k", "ms", timed([&] { decode_stream(block); }));
          break;
        case 2:
          report("reader", L"single_pass", "ms", timed([&] { decode_whole(block, whole); }));
          break;
      }
    }
  }
  report("reader", L"frame", "bytes", static_cast<double>(frame_bytes));
  return 0;
}

int command_extract(int argc, wchar_t** argv) {
  if (argc != 9) {
    fail(
        "usage: bench extract REPETITIONS SCRATCH LABEL LAUNCHER SERIAL_LAUNCHER EMPTY APP_DIR "
        "BLOCK");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], label = argv[3], block_path = argv[8];
  const std::wstring launchers[2] = {argv[4], argv[5]};
  const char* const launcher_metrics[2] = {"launcher", "serial"};
  std::wstring empty = argv[6];
  std::vector<AppFile> files = load_tree(argv[7]);
  std::string block = load_file(block_path);
  make_directory(scratch);
  decode_stream(block);
  // What the launchers inherit: under taskset, whether wine shows them one processor.
  DWORD_PTR process_mask = 0, system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  report("extract", label, "processors", static_cast<double>(__builtin_popcountll(process_mask)));
  constexpr int cases = 6;
  for (int rep = 0; rep < repetitions; ++rep) {
    for (int k = 0; k < cases; ++k) {
      std::wstring run_dir = scratch + L"\\" + std::to_wstring(rep) + L"-" + std::to_wstring(k);
      int which = (k + rep) % cases;
      switch (which) {
        case 0:
        case 1: {
          const std::wstring& launcher = launchers[which];
          std::string metric = launcher_metrics[which];
          RunSettings settings;
          settings.measure = Measure::stamp;
          RunResult run = run_launcher(launcher, run_dir, settings);
          if (run.exit_code != 0 || run.entry_ms < 0) {
            fail("%ls: exit code %lu, run_code entered: %s", launcher.c_str(), run.exit_code,
                 run.entry_ms < 0 ? "no" : "yes");
          }
          report("extract", label, (metric + "_entry_ms").c_str(), run.entry_ms);
          report("extract", label, (metric + "_child_ms").c_str(), run.child_ms);
          report("extract", label, (metric + "_total_ms").c_str(), run.total_ms);
          break;
        }
        case 2:
          make_directory(run_dir);
          report("extract", label, "write_ms",
                 timed([&] { write_tree(run_dir + L"\\onefile_reference", files); }));
          break;
        case 3:
          report("extract", label, "decode_ms", timed([&] { decode_stream(block); }));
          break;
        case 4:
          make_directory(run_dir);
          report("extract", label, "in_process_ms",
                 timed([&] { extract_in_process(block_path, run_dir + L"\\onefile_in_process"); }));
          break;
        case 5: {
          // The cost of a process that does nothing, started and ended as the launchers are: the
          // launcher starts two, its parent and the child that enters run_code.
          RunResult run = run_launcher(empty, run_dir, RunSettings{});
          if (run.exit_code != 0) {
            fail("%ls: exit code %lu", empty.c_str(), run.exit_code);
          }
          report("extract", label, "empty_ms", run.total_ms);
          break;
        }
      }
      plain_delete(run_dir);
    }
  }
  return 0;
}

namespace {

// User and kernel time of this thread so far, in milliseconds: steadier than the clock when other
// processes share the cores.
double thread_cpu_ms() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    // FILETIME counts units of 100 ns in two 32-bit halves, and 10000 units make a millisecond:
    // 150000 becomes 15. The high half is widened before the shift, since shifting a 32-bit value
    // by 32 is undefined.
    return static_cast<double>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

// Reports the clock time of `step` as METRIC_ms and its CPU time as METRIC_cpu_ms.
template <typename Step>
void timed_both(const std::wstring& label, const std::string& metric, Step step) {
  // The CPU reading encloses the clock reading and is taken again before the first row is printed,
  // so output isn't charged to `step`. Work that `step` hands to other threads shows in the clock
  // time but not in the CPU time.
  double cpu = thread_cpu_ms();
  double clock = timed(step);
  report("checksum", label, (metric + "_cpu_ms").c_str(), thread_cpu_ms() - cpu);
  report("checksum", label, (metric + "_ms").c_str(), clock);
}

}  // namespace

int command_checksum(int argc, wchar_t** argv) {
  if (argc != 6) {
    fail("usage: bench checksum REPETITIONS SCRATCH LABEL BLOCK_WITH BLOCK_WITHOUT");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], label = argv[3];
  const std::wstring blocks[2] = {argv[4], argv[5]};
  // Index 0 is the block with the checksum and index 1 the one without, in `blocks` and both
  // metric arrays alike.
  const std::string extract_metric[2] = {"extract_checksum", "extract_plain"};
  const std::string read_metric[2] = {"read_checksum", "read_plain"};
  make_directory(scratch);
  for (int rep = 0; rep < repetitions; ++rep) {
    // Each kind of frame goes first in every other round.
    for (int k = 0; k < 2; ++k) {
      int which = (k + rep) % 2;
      std::wstring run_dir = scratch + L"\\" + std::to_wstring(rep) + L"-" + std::to_wstring(k);
      make_directory(run_dir);
      timed_both(label, extract_metric[which],
                 [&] { extract_in_process(blocks[which], run_dir + L"\\onefile"); });
      plain_delete(run_dir);
    }
    for (int k = 0; k < 2; ++k) {
      int which = (k + rep) % 2;
      // Loaded before the timing starts, so file access is left out of the read figures. The
      // string dies at the end of this pass, which is why the reader is pointed at a new one each
      // time.
      std::string block = load_file(blocks[which]);
      point_reader_at(block);
      timed_both(label, read_metric[which], [] { read_through_payload(); });
    }
  }
  return 0;
}

int command_cleanup(int argc, wchar_t** argv) {
  if (argc != 5) {
    fail("usage: bench cleanup REPETITIONS SCRATCH LABEL APP_DIR");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], label = argv[3];
  std::vector<AppFile> files = load_tree(argv[4]);
  make_directory(scratch);
  for (int rep = 0; rep < repetitions; ++rep) {
    std::wstring shipped = scratch + L"\\" + std::to_wstring(rep) + L"-launcher";
    std::wstring plain = scratch + L"\\" + std::to_wstring(rep) + L"-plain";
    // Written in turn first, so neither tree is always the fresher one.
    for (int k = 0; k < 2; ++k) {
      // Even rounds write the launcher's tree first, odd rounds the plain one. The removals below
      // follow the same order.
      write_tree((k + rep) % 2 == 0 ? shipped : plain, files);
    }
    for (int k = 0; k < 2; ++k) {
      if ((k + rep) % 2 == 0) {
        // `cleanup_extraction` takes no arguments; these two globals are set to describe the tree
        // as if this process had extracted it.
        wcscpy(extraction_directory, shipped.c_str());
        extraction_started = true;
        report("cleanup", label, "launcher_ms", timed([] { cleanup_extraction(); }));
        // The row is already printed at this point, but a tree left behind ends the whole run, so
        // later rounds can't build on a partial removal.
        if (exists(shipped)) {
          fail("the launcher's cleanup left %ls", shipped.c_str());
        }
      } else {
        report("cleanup", label, "plain_ms", timed([&] { plain_delete(plain); }));
        if (exists(plain)) {
          fail("the plain delete left %ls", plain.c_str());
        }
      }
    }
  }
  return 0;
}

namespace {

// The CreateThread call (from 1) that fails in a breakdown round; 0: none.
int failing_thread_start = 0;
int thread_starts = 0;

HANDLE WINAPI thread_start_that_may_fail(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                                         LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                         DWORD flags, LPDWORD id) {
  if (++thread_starts == failing_thread_start) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return ::CreateThread(attributes, stack, start, parameter, flags, id);
}

}  // namespace

int command_breakdown(int argc, wchar_t** argv) {
  if (argc != 5) {
    fail("usage: bench breakdown REPETITIONS SCRATCH LABEL BLOCK");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], label = argv[3], block_path = argv[4];
  std::string block = load_file(block_path);
  make_directory(scratch);
  decode_stream(block);
  auto read_mapped = [&](bool ahead) {
    MappedFile mapped(block_path);
    payload_block = {mapped.data(), mapped.size()};
    if (ahead) {
      start_read_ahead(mapped.data(), mapped.size());
    }
    read_through_payload();
    stop_read_ahead();
  };
  constexpr int cases = 8;
  for (int rep = 0; rep < repetitions; ++rep) {
    for (int k = 0; k < cases; ++k) {
      std::wstring run_dir = scratch + L"\\" + std::to_wstring(rep) + L"-" + std::to_wstring(k);
      switch (int which = (k + rep) % cases) {
        case 0:
          report("breakdown", label, "decode_ms", timed([&] { decode_stream(block); }));
          break;
        case 1:
          point_reader_at(block);
          report("breakdown", label, "reader_memory_ms", timed([&] { read_through_payload(); }));
          break;
        case 2:
          report("breakdown", label, "reader_mapped_ms", timed([&] { read_mapped(false); }));
          break;
        case 3:
          report("breakdown", label, "reader_ahead_ms", timed([&] { read_mapped(true); }));
          break;
        default: {
          // Fewer writers than the launcher's two, through the seam: the thread start that would
          // make the writer after the last one wanted fails (the opening thread and the
          // read-ahead, started after the writers, still run with one). The last case refuses
          // the opening thread, the third start, so that the decoding thread opens the files.
          int writers = which < 7 ? which - 4 : 2;
          failing_thread_start = which == 7 ? 3 : writers < 2 ? writers + 1 : 0;
          thread_starts = 0;
          sys.CreateThread = thread_start_that_may_fail;
          make_directory(run_dir);
          std::string metric =
              which == 7 ? "extract_w2_unopened" : "extract_w" + std::to_string(writers);
          report("breakdown", label, (metric + "_ms").c_str(),
                 timed([&] { extract_in_process(block_path, run_dir + L"\\x"); }));
          sys.CreateThread = ::CreateThread;
          break;
        }
      }
      plain_delete(run_dir);
    }
  }
  return 0;
}
