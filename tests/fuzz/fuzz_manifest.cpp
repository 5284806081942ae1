// The manifest checker against expat: whatever the checker accepts (and talven-pack would write
// into the executable verbatim) must be well-formed XML to an independent parser, or Windows'
// side-by-side loader refuses it and the executable does not start.
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/pack_error.h"
#include "image/manifest.h"

namespace {

bool expat_accepts(const std::string& bytes) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool well_formed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()),
                               /* final */ 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return well_formed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    check_manifest(bytes, "fuzzed.manifest");
  } catch (const PackError&) {
    return 0;  // refused: nothing reaches the executable
  }
  if (!expat_accepts(bytes)) {
    fprintf(stderr, "the manifest checker accepts what expat refuses as not well-formed\n");
    abort();
  }
  return 0;
}
