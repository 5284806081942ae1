#include "payload/payload_writer.h"

// For ZSTD_getFrameProgression, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "host/host_files.h"
#include "host/host_memory.h"
#include "host/interrupts.h"
#include "host/text_paths.h"
#include "payload_format.h"

namespace {

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using Context = std::unique_ptr<ZSTD_CCtx, ContextDeleter>;

void check(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw PackError(std::string(what) + ": " + ZSTD_getErrorName(result));
  }
}

// The level's match finder for a stream of unknown size (the first job's; later ones take no more),
// with the frame's window.
ZSTD_compressionParameters job_parameters(int level, unsigned window_log) {
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
  parameters.windowLog = window_log;
  return ZSTD_adjustCParams(parameters, ZSTD_CONTENTSIZE_UNKNOWN, 0);
}

// zstd's own job size, which it does not export (zstd 1.5's ZSTDMT_computeTargetJobLog): with
// long-distance matching 8 cycles of the match finder, at least 2 MiB; else 4 windows, at least
// 1 MiB. Set explicitly, it gives the same frame as when left to zstd.
unsigned zstd_job_log(const ZSTD_compressionParameters& parameters, bool long_distance_matching) {
  unsigned log = long_distance_matching
                     ? parameters.chainLog - (parameters.strategy >= ZSTD_btlazy2 ? 1 : 0) + 3
                     : parameters.windowLog + 2;
  unsigned least = long_distance_matching ? 21 : 20;
  unsigned most = sizeof(size_t) == 4 ? 29 : 30;
  return log < least ? least : log > most ? most : log;
}

// zstd's estimate for a single-thread stream of the frame, as bench-zstd-estimate prints it: the
// bound talven-pack keeps to, plus 64 MiB, where it can.
uint64_t stream_estimate(const CompressionSettings& settings, unsigned window_log) {
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  if (params == nullptr) {
    throw PackError("out of memory creating the compressor");
  }
  ZSTD_CCtxParams_init(params, settings.level);
  ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, static_cast<int>(window_log));
  if (settings.long_distance_matching) {
    // The estimate takes the matcher's parameters as they are set, and divides by its minimum
    // match: the values zstd picks for this window when they are left at 0.
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmHashLog, static_cast<int>(window_log) - 7);
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmMinMatch, 64);
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmBucketSizeLog, 3);
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmHashRateLog, 7);
  }
  size_t estimate = ZSTD_estimateCStreamSize_usingCCtxParams(params);
  ZSTD_freeCCtxParams(params);
  return ZSTD_isError(estimate) ? 0 : estimate;
}

constexpr uint64_t mebibyte = uint64_t{1} << 20;

Context make_context(const CompressionSettings& settings, unsigned window_log) {
  Context context(ZSTD_createCCtx());
  if (!context) {
    throw PackError("out of memory creating the compressor");
  }
  ZSTD_CCtx* c = context.get();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.level), "compression level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log)), "window size");
  if (settings.long_distance_matching) {
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1),
          "long-distance matching");
  }
  // The launcher relies on neither of these, and a frame without them is what it is tested with.
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0), "content size flag");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0), "dictionary flag");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum flag");
  // The processors and memory this process may use, which a container or taskset can hold to less
  // than the machine has.
  unsigned processors = usable_processors();
  CompressorLayout layout = compressor_layout(
      settings, window_log, processors != 0 ? processors : std::thread::hardware_concurrency(),
      usable_memory_bytes());
  // Multithreaded output is the same for any number of workers from 1 up, so packs repeat exactly.
  // A library built without threads refuses both; it then compresses on one thread.
  if (!ZSTD_isError(
          ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(layout.workers)))) {
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, static_cast<int>(layout.job_size)), "job size");
  }
  return context;
}

using Sink = std::function<void(const char* data, size_t size)>;

// Streams `content_size` bytes of input through the compressor into a sink, counting the frame's
// bytes. The size is never announced to the compressor (that would change how it compresses), only
// used for the window. `progress`, when set, hears how many input bytes have been compressed so
// far.
class FrameWriter {
 public:
  FrameWriter(const CompressionSettings& settings, uint64_t content_size, Sink sink,
              std::function<void(uint64_t)> progress = nullptr)
      : context_(make_context(settings, settings.window_log != 0
                                            ? settings.window_log
                                            : fitted_window_log(content_size))),
        sink_(std::move(sink)),
        progress_(std::move(progress)),
        buffer_(ZSTD_CStreamOutSize()) {}

  void write(const void* data, size_t size) { compress(data, size, ZSTD_e_continue); }
  void finish() { compress(nullptr, 0, ZSTD_e_end); }
  uint64_t frame_size() const { return frame_size_; }

 private:
  void compress(const void* data, size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input = {data, size, 0};
    for (;;) {
      if (interrupt_signal() != 0) {
        // Freeing the context waits for its workers to finish their jobs, which can take minutes.
        // The process is about to end, which stops them; until then they only touch memory.
        static_cast<void>(context_.release());
        throw Interrupted();
      }
      ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
      size_t remaining = ZSTD_compressStream2(context_.get(), &output, &input, mode);
      check(remaining, "compression failed");
      if (output.pos > 0) {
        sink_(buffer_.data(), output.pos);
      }
      frame_size_ += output.pos;
      // Workers compress whole jobs in the background, mostly while the frame is being ended, so
      // the bytes handed in say little; the compressor's own count of bytes done says it all.
      if (progress_) {
        progress_(ZSTD_getFrameProgression(context_.get()).consumed);
      }
      bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
      if (done) {
        return;
      }
    }
  }

  Context context_;
  Sink sink_;
  std::function<void(uint64_t)> progress_;
  std::vector<char> buffer_;
  uint64_t frame_size_ = 0;
};

std::string trailer(uint64_t frame_size) {
  std::string bytes(1, '\0');
  // The last field holds the block length less 8: magic + frame + the zero byte.
  append_u64(bytes, payload_magic_size + frame_size + 1);
  return bytes;
}

}  // namespace

CompressorLayout compressor_layout(const CompressionSettings& settings, unsigned window_log,
                                   unsigned cores, uint64_t usable_memory) {
  ZSTD_compressionParameters parameters = job_parameters(settings.level, window_log);
  CompressorLayout layout;
  layout.job_size = uint64_t{1} << zstd_job_log(parameters, settings.long_distance_matching);
  if (settings.long_distance_matching && parameters.strategy == ZSTD_btultra2) {
    // At the strongest levels a quarter of that, which with a large window is the part zstd has
    // each job share with the one before (it makes no job shorter): jobs take minutes there, and
    // zstd's own (64 MiB at level 19) leave most workers idle on a few hundred MB. bench l: 543 MB
    // at level 19 on 15 workers, 53 s with 64 MiB jobs and 32 s with 16 MiB ones, for a frame 0.01%
    // larger.
    layout.job_size /= 4;
  }
  if (settings.workers != 0) {
    layout.workers = settings.workers;
    return layout;
  }
  if (cores == 0) {
    cores = 1;
  }
  // Each worker has a match finder of its own, its job's input, two output buffers of the job's
  // compressed bound (the one it fills, the one waiting to be written) and, with long-distance
  // matching, the matches found in its job (at most 12 bytes per 64 bytes of input).
  uint64_t job = layout.job_size;
  uint64_t worker = ZSTD_estimateCCtxSize_usingCParams(parameters) + job +
                    2 * uint64_t{ZSTD_compressBound(static_cast<size_t>(job))} +
                    (settings.long_distance_matching ? job / 64 * 12 : 0);
  // The bound is zstd's single-thread estimate plus 64 MiB, of which the rest of talven-pack takes
  // some 16 MiB and a margin 8: 40 MiB for the workers. At the fast levels that admits a few
  // workers of zstd's own job size, and a pack there gains nothing from more (bench l: reading and
  // writing bind it from 2 to 4 workers on), so the bound holds at no cost.
  uint64_t within_bound = 40 * mebibyte / worker;
  uint64_t workers = within_bound;
  if (within_bound < 4) {
    // Where every worker costs match tables of its own, more workers are worth their memory, up to
    // a quarter of the machine's (as xz's multithreaded mode by default).
    uint64_t quarter = usable_memory / 4;
    uint64_t stream = stream_estimate(settings, window_log);
    workers = quarter > stream ? (quarter - stream) / worker : 0;
  }
  // Never 0: that would be zstd's single-thread mode, whose frames differ from the workers'.
  layout.workers = static_cast<unsigned>(workers < 1 ? 1 : workers > cores ? cores : workers);
  return layout;
}

unsigned fitted_window_log(uint64_t content_size) {
  unsigned log = ZSTD_WINDOWLOG_MIN;
  while (log < payload_window_log && (uint64_t{1} << log) < content_size) {
    ++log;
  }
  return log;
}

void check_payload_fits(uint64_t content_size) {
  // The compressor's bound holds for one pass over the content; multithreaded frames split it into
  // jobs, each with block headers the bound already counts.
  uint64_t worst =
      content_size >= (uint64_t{1} << 62)
          ? UINT64_MAX
          : ZSTD_compressBound(content_size) + payload_magic_size + payload_trailer_size;
  if (worst > max_payload_block_size) {
    char text[320];
    snprintf(text, sizeof text,
             "the application is too large: its files take %.1f MiB, and a launcher's payload must "
             "stay under %llu MiB even if they do not compress, since a Windows x86-64 executable "
             "must stay under 2 GiB",
             static_cast<double>(content_size) / (1 << 20),
             static_cast<unsigned long long>(max_payload_block_size >> 20));
    throw PackError(text);
  }
}

void append_entry_name(std::string& stream, const std::u16string& name) {
  for (char16_t unit : name) {
    stream.push_back(static_cast<char>(unit & 0xFF));
    stream.push_back(static_cast<char>(unit >> 8));
  }
  stream.append(2, '\0');
}

void append_u64(std::string& stream, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    stream.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

uint64_t write_payload_block(const ByteSink& sink, const std::vector<PayloadEntry>& entries,
                             const CompressionSettings& settings,
                             const ProgressCallback& progress) {
  std::vector<uint64_t> sizes;
  uint64_t total = 2;  // the end marker
  for (const PayloadEntry& entry : entries) {
    std::error_code error;
    sizes.push_back(std::filesystem::file_size(entry.source, error));
    if (error) {
      throw PackError("cannot read the file '" + utf8_of(entry.source) + "': " + error.message());
    }
    total += 2 * (entry.name.size() + 1) + 8 + sizes.back();
  }
  check_payload_fits(total);
  uint64_t block_size = 0;
  auto put = [&](const char* data, size_t size) {
    sink(data, size);
    block_size += size;
  };
  put(reinterpret_cast<const char*>(payload_magic), payload_magic_size);
  uint64_t shown = 0;
  FrameWriter frame(settings, total, put, [&](uint64_t done) {
    // Called on every step of the compressor; tell the caller only of 1 MiB steps and the end.
    if (progress && (done >= shown + (1 << 20) || done == total)) {
      shown = done;
      progress(done, total);
    }
  });
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The entry's size was sent ahead of its bytes; a file that reads longer or shorter than that
    // has changed meanwhile, and is refused rather than cut short or padded.
    uint64_t size = sizes[i];
    InputFile in(entries[i].source, "the file");
    auto changed = [&](uint64_t now) {
      in.fail(now > size ? "it grew while it was packed, beyond the " + std::to_string(size) +
                               " bytes it had"
                         : "it shrank while it was packed, from " + std::to_string(size) + " to " +
                               std::to_string(now) + " bytes");
    };
    if (in.size() != size) {
      changed(in.size());
    }
    std::string header;
    append_entry_name(header, entries[i].name);
    append_u64(header, size);
    frame.write(header.data(), header.size());
    for (uint64_t left = size; left > 0;) {
      check_interrupted();
      size_t want = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
      size_t got = in.read(chunk.data(), want);
      if (got == 0) {
        changed(size - left);
      }
      frame.write(chunk.data(), got);
      left -= got;
    }
    char more;
    if (in.read(&more, 1) != 0) {
      changed(size + 1);
    }
  }
  const char end_marker[2] = {0, 0};
  frame.write(end_marker, sizeof end_marker);
  frame.finish();
  if (progress && shown != total) {
    progress(total, total);
  }
  std::string end = trailer(frame.frame_size());
  put(end.data(), end.size());
  return block_size;
}

void write_payload_block(const std::filesystem::path& out_path,
                         const std::vector<PayloadEntry>& entries,
                         const CompressionSettings& settings, const ProgressCallback& progress) {
  // Made at the first byte: a block refused before compression leaves no file.
  OutputFile out;
  write_payload_block(
      [&](const char* data, size_t size) {
        if (!out) {
          out = create_new_file(out_path);
        }
        if (fwrite(data, 1, size, out.get()) != size) {
          throw PackError("cannot write '" + utf8_of(out_path) + "'");
        }
      },
      entries, settings, progress);
  if (fflush(out.get()) != 0 || ferror(out.get())) {
    throw PackError("cannot write '" + utf8_of(out_path) + "'");
  }
}

std::string make_payload_block(const std::string& entry_stream,
                               const CompressionSettings& settings) {
  std::string block(reinterpret_cast<const char*>(payload_magic), payload_magic_size);
  FrameWriter frame(settings, entry_stream.size(),
                    [&](const char* data, size_t size) { block.append(data, size); });
  frame.write(entry_stream.data(), entry_stream.size());
  frame.finish();
  block += trailer(frame.frame_size());
  return block;
}
