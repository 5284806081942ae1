// Where the running talven-pack lies, to find its kit beside it.
#pragma once

#include <filesystem>

// The path of the running executable; empty when the system cannot tell.
std::filesystem::path own_executable_path();
