// bench-corpus KIND OUTDIR: writes one of the benchmark corpora into OUTDIR (which must not exist).
//
//   many  about 3,000 files, 60 MiB, in about 100 directories
//   few   20 files, about 400 MiB
//   tiny  a few files, 1 MiB
//
// Every byte comes from a fixed seed through the generator below (integer arithmetic only), so the
// same command writes the same tree on any machine. Files mix three kinds of content: text-like
// (words and code-like lines), binary-like (repeated instruction-like snippets and tables of
// slowly changing numbers) and incompressible (raw generator output). A few files are copies of an
// earlier file with scattered changes, as application folders often carry near-duplicates.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Raised whenever a change below alters any byte written; bench/run regenerates (and repacks) only
// then, so edits that keep the output keep the cached corpora and launchers.
constexpr int corpus_version = 1;

// xoshiro256** seeded through splitmix64: small, fast, and fully specified.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t result = rotl(state_[1] * 5, 7) * 9;
    uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, bound); the tiny bias of the modulo does not matter here.
  uint64_t below(uint64_t bound) { return next() % bound; }
  // Small values far more often than large ones.
  uint64_t skewed(uint64_t bound) { return below(1 + below(bound)); }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

enum class Kind { text, binary, random };

std::vector<std::string> make_words(Random& random, size_t count) {
  static const char letters[] = "etaoinshrdlcumwfgypbvkjxqzetaoinshrdlu";
  std::vector<std::string> words;
  for (size_t i = 0; i < count; ++i) {
    std::string word;
    size_t length = 2 + random.below(9);
    for (size_t j = 0; j < length; ++j) {
      word += letters[random.below(sizeof letters - 1)];
    }
    words.push_back(word);
  }
  return words;
}

struct Generator {
  Random random;
  std::vector<std::string> words;
  std::vector<std::string> snippets;  // instruction-like byte strings

  explicit Generator(uint64_t seed) : random(seed), words(make_words(random, 4096)) {
    for (int i = 0; i < 512; ++i) {
      std::string snippet;
      size_t length = 2 + random.below(11);
      for (size_t j = 0; j < length; ++j) {
        snippet += static_cast<char>(random.skewed(256));
      }
      snippets.push_back(snippet);
    }
  }

  void text(std::string& out, size_t size) {
    static const char* const separators[] = {" ", " ", " ", ", ", ". ", "_", "(", ") ", " = ", "."};
    while (out.size() < size) {
      size_t indent = 2 * random.below(5);
      out.append(indent, ' ');
      size_t line = 20 + random.below(80);
      size_t start = out.size();
      while (out.size() - start < line) {
        out += words[random.skewed(words.size())];
        if (random.below(16) == 0) {
          out += std::to_string(random.below(100000));
        }
        out += separators[random.below(10)];
      }
      out += '\n';
    }
    out.resize(size);
  }

  void binary(std::string& out, size_t size) {
    while (out.size() < size) {
      if (random.below(8) == 0) {
        // A table of slowly growing 32-bit values.
        uint32_t value = static_cast<uint32_t>(random.next());
        size_t rows = 16 + random.below(240);
        for (size_t i = 0; i < rows; ++i) {
          value += static_cast<uint32_t>(random.skewed(4096));
          out.append(reinterpret_cast<const char*>(&value), 4);
        }
      } else {
        size_t count = 8 + random.below(56);
        for (size_t i = 0; i < count; ++i) {
          out += snippets[random.skewed(snippets.size())];
          if (random.below(4) == 0) {
            // A relative address: a small offset in a 32-bit field.
            uint32_t offset = static_cast<uint32_t>(random.skewed(1 << 16));
            out.append(reinterpret_cast<const char*>(&offset), 4);
          }
        }
      }
    }
    out.resize(size);
  }

  void incompressible(std::string& out, size_t size) {
    size_t start = out.size();
    out.resize(start + size + 8);
    for (size_t i = start; i < start + size; i += 8) {
      uint64_t word = random.next();
      memcpy(&out[i], &word, 8);
    }
    out.resize(start + size);
  }

  std::string content(Kind kind, size_t size) {
    std::string out;
    out.reserve(size + 64);
    switch (kind) {
      case Kind::text:
        text(out, size);
        break;
      case Kind::binary:
        binary(out, size);
        break;
      case Kind::random:
        incompressible(out, size);
        break;
    }
    return out;
  }

  // A copy of `original` with a few scattered runs of new bytes.
  std::string mutated(const std::string& original) {
    std::string out = original;
    size_t changes = 1 + out.size() / 4096;
    for (size_t i = 0; i < changes && !out.empty(); ++i) {
      size_t at = random.below(out.size());
      size_t length = 1 + random.below(32);
      for (size_t j = at; j < at + length && j < out.size(); ++j) {
        out[j] = static_cast<char>(random.next());
      }
    }
    return out;
  }

  Kind pick_kind(unsigned text_percent, unsigned binary_percent) {
    uint64_t roll = random.below(100);
    return roll < text_percent                    ? Kind::text
           : roll < text_percent + binary_percent ? Kind::binary
                                                  : Kind::random;
  }
};

const char* extension(Kind kind, Random& random) {
  static const char* const text[] = {".py", ".txt", ".json", ".xml"};
  static const char* const binary[] = {".pyd", ".so", ".bin", ".dat"};
  static const char* const incompressible[] = {".png", ".gz", ".pak"};
  switch (kind) {
    case Kind::text:
      return text[random.below(4)];
    case Kind::binary:
      return binary[random.below(4)];
    case Kind::random:
      return incompressible[random.below(3)];
  }
  return "";
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      fclose(file) != 0) {
    fprintf(stderr, "bench-corpus: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// Sizes drawn from a wide spread (each a power of two times 1 to 2), then scaled to `total`.
std::vector<size_t> spread_sizes(Random& random, size_t count, size_t total, unsigned span) {
  std::vector<uint64_t> raw;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t base = uint64_t{1} << random.below(span);
    raw.push_back(base + random.below(base));
    sum += raw.back();
  }
  std::vector<size_t> sizes;
  for (uint64_t r : raw) {
    sizes.push_back(static_cast<size_t>(r * total / sum));
  }
  return sizes;
}

struct Totals {
  size_t files = 0;
  size_t bytes = 0;
};

Totals many(const fs::path& root) {
  Generator g(0x7A17E4001ull);
  constexpr size_t directory_count = 100;
  constexpr size_t file_count = 3000;
  std::vector<fs::path> directories;
  std::vector<int> depth;
  for (size_t i = 0; i < directory_count; ++i) {
    std::string name = g.words[g.random.below(g.words.size())] + "_" + std::to_string(i);
    if (i < 8) {
      directories.push_back(name);
      depth.push_back(1);
    } else {
      size_t parent = g.random.below(i);
      while (depth[parent] >= 4) {
        parent = g.random.below(i);
      }
      directories.push_back(directories[parent] / name);
      depth.push_back(depth[parent] + 1);
    }
  }
  std::vector<size_t> sizes = spread_sizes(g.random, file_count, size_t{60} << 20, 12);
  std::vector<std::pair<Kind, std::string>> earlier;
  Totals totals;
  for (size_t i = 0; i < file_count; ++i) {
    fs::path directory = directories[g.random.below(directory_count)];
    Kind kind = g.pick_kind(45, 35);
    std::string bytes;
    if (!earlier.empty() && g.random.below(20) == 0) {
      auto& [original_kind, original] = earlier[g.random.below(earlier.size())];
      kind = original_kind;
      bytes = g.mutated(original);
    } else {
      bytes = g.content(kind, sizes[i]);
    }
    std::string name = g.words[g.random.skewed(g.words.size())] + "_" + std::to_string(i) +
                       extension(kind, g.random);
    write_file(root / directory / name, bytes);
    totals.files += 1;
    totals.bytes += bytes.size();
    if (earlier.size() < 64) {
      earlier.emplace_back(kind, std::move(bytes));
    }
  }
  return totals;
}

Totals few(const fs::path& root) {
  Generator g(0x7A17E4002ull);
  constexpr size_t file_count = 20;
  static const char* const directories[] = {"models", "data", "lib", "assets"};
  std::vector<size_t> sizes = spread_sizes(g.random, file_count, size_t{400} << 20, 3);
  // Byte shares close to 40% text, 35% binary and 25% incompressible, whatever the sizes.
  static const Kind kinds[] = {Kind::text, Kind::binary, Kind::random, Kind::text, Kind::binary};
  Totals totals;
  for (size_t i = 0; i < file_count; ++i) {
    Kind kind = kinds[i % 5];
    std::string bytes = g.content(kind, sizes[i]);
    std::string name = g.words[g.random.below(g.words.size())] + "_" + std::to_string(i) +
                       extension(kind, g.random);
    write_file(root / directories[i % 4] / name, bytes);
    totals.files += 1;
    totals.bytes += bytes.size();
  }
  return totals;
}

Totals tiny(const fs::path& root) {
  Generator g(0x7A17E4003ull);
  static const Kind kinds[] = {Kind::text, Kind::binary, Kind::random};
  std::vector<size_t> sizes = spread_sizes(g.random, 6, size_t{1} << 20, 4);
  Totals totals;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Kind kind = kinds[i % 3];
    std::string bytes = g.content(kind, sizes[i]);
    write_file(root / "data" / ("part_" + std::to_string(i) + extension(kind, g.random)), bytes);
    totals.files += 1;
    totals.bytes += bytes.size();
  }
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench-corpus many|few|tiny OUTDIR\n");
    return 2;
  }
  std::string kind = argv[1];
  fs::path root = argv[2];
  if (fs::exists(root)) {
    fprintf(stderr, "bench-corpus: %s exists already\n", root.c_str());
    return 1;
  }
  Totals totals;
  if (kind == "many") {
    totals = many(root);
  } else if (kind == "few") {
    totals = few(root);
  } else if (kind == "tiny") {
    totals = tiny(root);
  } else {
    fprintf(stderr, "bench-corpus: unknown corpus %s\n", kind.c_str());
    return 2;
  }
  printf("%s (version %d): %zu files, %.1f MiB\n", kind.c_str(), corpus_version, totals.files,
         totals.bytes / 1048576.0);
  return 0;
}
