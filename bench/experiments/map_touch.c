/* map_touch FILE: natively, the cost of the first touch of a file already in the page cache
 * through a read-only mapping, one read per 4 KiB page, shared and private: milliseconds and the
 * minor faults taken (the kernel maps several pages per fault).
 *
 *   gcc -O2 map_touch.c -o map_touch
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: map_touch FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  for (int private_map = 0; private_map < 2; ++private_map) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double start = now_ms();
    const volatile char* p =
        mmap(NULL, st.st_size, PROT_READ, private_map ? MAP_PRIVATE : MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      perror("mmap");
      return 1;
    }
    unsigned sum = 0;
    for (off_t at = 0; at < st.st_size; at += 4096) {
      sum += p[at];
    }
    double elapsed = now_ms() - start;
    getrusage(RUSAGE_SELF, &after);
    printf("%s: %.0f ms, %ld minor faults (checksum %u)\n", private_map ? "private" : "shared",
           elapsed, after.ru_minflt - before.ru_minflt, sum);
    munmap((void*)p, st.st_size);
  }
  return 0;
}
