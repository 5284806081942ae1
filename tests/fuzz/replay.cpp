// replay TARGET_SEEDS_DIR...: runs one fuzz target over every file in the folders given, as
// libFuzzer would run it over its corpus, without libFuzzer: the test suite's short replay. A
// target that finds a fault aborts, which fails the test; otherwise prints how many inputs ran.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/host_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::string bytes = read_regular_file(entry.path(), "the seed");
      fprintf(stderr, "%s\n", entry.path().c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++inputs;
    }
  }
  if (inputs == 0) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  printf("replay: %zu inputs\n", inputs);
  return 0;
}
