/* first_touch: what the first write to fresh anonymous memory costs on this machine, natively.
 * Maps 128 MiB (the size of the decoder's window buffer), writes one byte per page, then writes it
 * all again; four rounds. On a virtual machine whose host hands out memory lazily the first pass
 * costs far more than the second.
 *
 *   gcc -O2 first_touch.c -o first_touch && ./first_touch */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(void) {
  const size_t size = (size_t)128 << 20;
  for (int round = 0; round < 4; round++) {
    double start = now_ms();
    char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 1;
    for (size_t i = 0; i < size; i += 4096) p[i] = 1;
    double touched = now_ms();
    memset(p, 2, size);
    double again = now_ms();
    munmap(p, size);
    printf("first touch %.0f ms, second pass %.0f ms\n", touched - start, again - touched);
  }
  return 0;
}
