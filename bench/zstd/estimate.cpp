// bench-zstd-estimate LEVEL WINDOW_LOG: prints zstd's own estimates, in bytes, of what a stream
// needs for a frame with that window: "compress N" (level LEVEL with long-distance matching, one
// thread) and "decompress N". The packer's memory row of bench/run measures talven-pack against
// them.
#define ZSTD_STATIC_LINKING_ONLY  // the estimates take parameters only the advanced API sets
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench-zstd-estimate LEVEL WINDOW_LOG\n");
    return 2;
  }
  int level = atoi(argv[1]);
  int window_log = atoi(argv[2]);
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  if (params == nullptr || ZSTD_isError(ZSTD_CCtxParams_init(params, level)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, window_log)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_enableLongDistanceMatching, 1)) ||
      // The estimate takes the matcher's parameters as they are set, and divides by its minimum
      // match: the values zstd picks for this window when they are left at 0.
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmHashLog, window_log - 7)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmMinMatch, 64)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmBucketSizeLog, 3)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmHashRateLog, 7))) {
    fprintf(stderr, "bench-zstd-estimate: zstd refused level %d or window log %d\n", level,
            window_log);
    return 1;
  }
  size_t compress = ZSTD_estimateCStreamSize_usingCCtxParams(params);
  size_t decompress = ZSTD_estimateDStreamSize(size_t{1} << window_log);
  ZSTD_freeCCtxParams(params);
  if (ZSTD_isError(compress) || ZSTD_isError(decompress)) {
    fprintf(stderr, "bench-zstd-estimate: no estimate\n");
    return 1;
  }
  printf("compress %zu\ndecompress %zu\n", compress, decompress);
  return 0;
}
