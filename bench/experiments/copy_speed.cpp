// copy_speed: how fast the C runtime's memcpy is under the wine at hand, against the compiler's
// inline `rep movsb`, for the copy pattern of streaming decompression: 128 KiB pieces out of a
// 128 MiB ring into one 128 KiB buffer, 400 MiB in all. Prints milliseconds per variant.
//
//   x86_64-w64-mingw32-g++-posix -O2 -static copy_speed.cpp -o copy_speed.exe
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t ring_size = size_t{128} << 20;
constexpr size_t piece = 131072;
constexpr size_t total = size_t{400} << 20;

double now_ms() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * counter.QuadPart / frequency.QuadPart;
}

void copy_rep_movsb(void* destination, const void* source, size_t count) {
  asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
}

}  // namespace

int main() {
  auto* ring = static_cast<unsigned char*>(malloc(ring_size));
  auto* out = static_cast<unsigned char*>(malloc(piece));
  memset(ring, 1, ring_size);
  volatile size_t (*copy_count)(size_t) = nullptr;
  (void)copy_count;
  for (int round = 0; round < 3; ++round) {
    double start = now_ms();
    for (size_t done = 0; done < total; done += piece) {
      memcpy(out, ring + done % ring_size, piece);
    }
    double middle = now_ms();
    for (size_t done = 0; done < total; done += piece) {
      copy_rep_movsb(out, ring + done % ring_size, piece);
    }
    double end = now_ms();
    printf("memcpy %.0f ms, rep movsb %.0f ms (sum %d)\n", middle - start, end - middle, out[7]);
  }
  return 0;
}
