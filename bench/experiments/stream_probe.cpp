// stream_probe BLOCK: where zstd's streaming decode of a payload frame spends its time under wine.
// Decodes the frame of a payload block four ways, two rounds each, and prints milliseconds:
// streaming into 128 KiB with a new context each time (as the launcher does), the same with one
// context reset between rounds (its 128 MiB window already touched), streaming into one buffer
// that holds everything, and the single-pass decode.
//
//   x86_64-w64-mingw32-g++-posix -O2 -static -municode -I DEPS/win/include stream_probe.cpp \
//     DEPS/win/lib/libzstd_decoder.a -o stream_probe.exe
#include <windows.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double now_ms() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * counter.QuadPart / frequency.QuadPart;
}

std::vector<char> load(const wchar_t* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  std::vector<char> bytes(size.QuadPart);
  for (size_t done = 0; done < bytes.size();) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) {
      exit(1);
    }
    done += got;
  }
  CloseHandle(file);
  return bytes;
}

size_t stream(ZSTD_DCtx* context, const std::vector<char>& block, char* out, size_t out_size) {
  ZSTD_inBuffer input = {block.data() + 3, block.size() - 3, 0};
  size_t total = 0;
  for (;;) {
    ZSTD_outBuffer output = {out, out_size, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) {
      printf("error %s\n", ZSTD_getErrorName(result));
      return 0;
    }
    total += output.pos;
    if (out_size > 131072) {
      out += output.pos;
      out_size -= output.pos;
    }
    if (result == 0) {
      return total;
    }
  }
}

}  // namespace

int wmain(int, wchar_t** argv) {
  std::vector<char> block = load(argv[1]);
  std::vector<char> piece(131072);
  ZSTD_DCtx* warm = ZSTD_createDCtx();
  size_t total = stream(warm, block, piece.data(), piece.size());
  std::vector<char> whole(total);
  size_t frame = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
  setvbuf(stdout, nullptr, _IONBF, 0);
  for (int round = 0; round < 2; ++round) {
    double t0 = now_ms();
    ZSTD_DCtx* fresh = ZSTD_createDCtx();
    stream(fresh, block, piece.data(), piece.size());
    ZSTD_freeDCtx(fresh);
    double t1 = now_ms();
    ZSTD_DCtx_reset(warm, ZSTD_reset_session_only);
    stream(warm, block, piece.data(), piece.size());
    double t2 = now_ms();
    ZSTD_DCtx_reset(warm, ZSTD_reset_session_only);
    stream(warm, block, whole.data(), whole.size());
    double t3 = now_ms();
    ZSTD_decompressDCtx(warm, whole.data(), whole.size(), block.data() + 3, frame);
    double t4 = now_ms();
    printf(
        "stream new context %.0f, stream reused context %.0f, stream into one buffer %.0f, "
        "single pass %.0f ms\n",
        t1 - t0, t2 - t1, t3 - t2, t4 - t3);
  }
  return 0;
}
