/*
 * Resolves the Linux link /proc/self/exe; a failure gives an empty path.
 */
#include "host/own_path.h"

std::filesystem::path own_executable_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}
