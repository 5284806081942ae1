/*
 * Defines the shared state, all constant-initialised, so valid before any dynamic initialiser
 * runs.
 */
#include "state/process_state.h"

wchar_t extraction_directory[wide_path_capacity];
std::atomic<bool> extraction_started{false};
std::atomic<RunState> run_state{RunState::unpacking};
int saved_argc = 0;
wchar_t** saved_argv = nullptr;
