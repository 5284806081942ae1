// Process-wide state that the start-up sequence writes and the other subsystems read. It lies
// below every module that reads it: the payload and paths modules include it, never main/.
#pragma once

#include <atomic>
#include <cstddef>

// A path buffer of the launcher holds this many UTF-16 units, terminator included.
inline constexpr size_t wide_path_capacity = 4096;

// Absolute path of the extraction directory: written by the start-up sequence (template expansion,
// then make_absolute_path); read by extraction, cleanup and library-mode entry.
extern wchar_t extraction_directory[wide_path_capacity];

// False until the parent role has created its extraction directory (never in the child role); the
// extraction directory is deleted only once it is true, so that nothing at its name that this
// process did not create is ever removed. Read by the console handler's thread.
extern std::atomic<bool> extraction_started;

// How far the parent role has come, as the threads that may end a run early (the console handler,
// the session-end window) need to know: before the child is started, the main thread is asked to
// stop (`interrupted`) and does so at its next entry or write; once the child is started, the child
// has the console events and the parent waits for it. Both transitions leave `unpacking` by an
// atomic exchange, so exactly one of them happens.
enum class RunState { unpacking, interrupted, child_started };
extern std::atomic<RunState> run_state;

// True once a console event or the session's end has asked the main thread to stop unpacking.
inline bool run_interrupted() { return run_state.load() == RunState::interrupted; }

// The C runtime's argument count and wide argument vector, saved once at start-up.
extern int saved_argc;
extern wchar_t** saved_argv;
