// mapped_input BLOCK OUTDIR [ROUNDS]: what reading the frame through a file mapping costs the
// streaming decode, as the launcher reads its payload through its image. Each round decodes the
// frame of a payload block four ways and prints milliseconds: from a heap copy already in memory,
// from a fresh mapping of the file, and both again with every 32 KiB chunk written to files in
// OUTDIR (a new file every 20 MiB), as extraction alternates decoding with writes.
//
//   x86_64-w64-mingw32-g++-posix -O2 -static -municode -I DEPS/win/include mapped_input.cpp \
//     DEPS/win/lib/libzstd_decoder.a -o mapped_input.exe
#include <windows.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_ms() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * counter.QuadPart / frequency.QuadPart;
}

struct Mapping {
  const char* data;
  size_t size;
  HANDLE file, section;
};

Mapping map_file(const wchar_t* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size;
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
    printf("cannot open the block\n");
    exit(1);
  }
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  auto data = static_cast<const char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  return {data, static_cast<size_t>(size.QuadPart), file, section};
}

void unmap(const Mapping& mapping) {
  UnmapViewOfFile(mapping.data);
  CloseHandle(mapping.section);
  CloseHandle(mapping.file);
}

// Decodes the frame after the 3-byte magic into 128 KiB, copying each 32 KiB into a chunk buffer;
// with `out_dir`, writes the chunks to files. Returns milliseconds.
double decode(const char* block, size_t size, const wchar_t* out_dir, const std::wstring& prefix) {
  static char output[131072];
  static char chunk[32768];
  double start = now_ms();
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer input = {block + 3, size - 3, 0};
  HANDLE file = INVALID_HANDLE_VALUE;
  size_t in_file = 0;
  int files = 0;
  for (;;) {
    ZSTD_outBuffer window = {output, sizeof output, 0};
    size_t result = ZSTD_decompressStream(context, &window, &input);
    if (ZSTD_isError(result)) {
      printf("decoding failed: %s\n", ZSTD_getErrorName(result));
      exit(1);
    }
    for (size_t at = 0; at < window.pos; at += sizeof chunk) {
      size_t length = std::min(sizeof chunk, window.pos - at);
      memcpy(chunk, output + at, length);
      if (out_dir == nullptr) {
        continue;
      }
      if (file == INVALID_HANDLE_VALUE || in_file >= (20u << 20)) {
        if (file != INVALID_HANDLE_VALUE) {
          CloseHandle(file);
        }
        std::wstring path = std::wstring(out_dir) + L"\\" + prefix + std::to_wstring(files++);
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        in_file = 0;
      }
      DWORD written;
      WriteFile(file, chunk, static_cast<DWORD>(length), &written, nullptr);
      in_file += length;
    }
    if (result == 0) {
      break;
    }
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  ZSTD_freeDCtx(context);
  return now_ms() - start;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    printf("usage: mapped_input BLOCK OUTDIR [ROUNDS]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  int rounds = argc > 3 ? _wtoi(argv[3]) : 3;
  Mapping first = map_file(argv[1]);
  std::vector<char> heap(first.data, first.data + first.size);
  unmap(first);
  for (int round = 0; round < rounds; ++round) {
    std::wstring tag = std::to_wstring(round);
    double from_heap = decode(heap.data(), heap.size(), nullptr, L"");
    Mapping mapping = map_file(argv[1]);
    double from_mapping = decode(mapping.data, mapping.size, nullptr, L"");
    unmap(mapping);
    mapping = map_file(argv[1]);
    double mapping_written = decode(mapping.data, mapping.size, argv[2], L"m" + tag + L"_");
    unmap(mapping);
    double heap_written = decode(heap.data(), heap.size(), argv[2], L"h" + tag + L"_");
    printf("heap %.0f, mapping %.0f, mapping + writes %.0f, heap + writes %.0f ms\n", from_heap,
           from_mapping, mapping_written, heap_written);
  }
  return 0;
}
