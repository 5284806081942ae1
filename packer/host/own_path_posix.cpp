#include "host/own_path.h"

// Linux names the running executable in /proc.

std::filesystem::path own_executable_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}
