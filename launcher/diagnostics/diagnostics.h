// Every failure message of the launcher and the ways in which a failure ends the process.
// Plain messages go to standard output, messages with a system code or a path to standard error;
// both streams are in text mode, so each line ends in CR LF. A GUI launcher whose streams lead
// nowhere also shows the message in a box (`failure_box_wanted`).
#pragma once

#include <cstdint>

// The fixed texts, without their line ends.
inline constexpr char msg_no_payload_header[] = "Error, couldn't find attached data header.";
inline constexpr char msg_out_of_memory[] = "Error, couldn't allocate memory.";
inline constexpr char msg_decode_failed[] = "Error, couldn't decode attached data.";
inline constexpr char msg_signal_handler[] = "Error, failed to register signal handler.";
inline constexpr char msg_entry_point_missing[] = "Error, DLL entry point not found.";
inline constexpr char msg_unpack_failed[] = "Error, couldn't unpack file to target path.";
inline constexpr char msg_load_dll_failed[] = "Error, load DLL.";
inline constexpr char msg_launch_failed[] = "Error, couldn't launch child";
inline constexpr char msg_program_start_failed[] = "Error, couldn't start the program";
inline constexpr char msg_bad_entry_name[] =
    "Error, attached data holds a file name that is not a plain relative path.";

// Exit status of `abnormal_end`: the C runtime's convention for abort(), distinct from the 2 of
// every reported failure.
inline constexpr int abnormal_end_exit_code = 3;

// Exit status of a run that a console event or the session's end stopped before its child ran:
// the system's own status for a process that Ctrl-C ended (STATUS_CONTROL_C_EXIT), so that an
// interrupted run never reads as a success.
inline constexpr uint32_t interrupted_exit_code = 0xC000013A;

// What a failure does before the process ends, once something exists that must not outlive it
// (the parent role's extraction directory). Each failure operation below, the abnormal end
// included, runs the armed cleanup once, after its message and before the process ends; the
// cleanup must not end the process itself. Arming again replaces it; nullptr disarms.
using FailureCleanup = void (*)();
void arm_failure_cleanup(FailureCleanup cleanup);

// A window of the launcher's own that must be gone before a failure's box (the splash screen):
// every failure operation that writes a message runs it once, after the message and before the
// armed cleanup; it must not end the process. nullptr disarms.
using FailureWindowCloser = void (*)();
void arm_failure_window_closer(FailureWindowCloser closer);

// Whether a failure's message is also shown in a message box, titled with the launcher's file name
// without its extension, once the armed cleanup has run: only for a GUI launcher whose standard
// output and error both lead nowhere (no console, no redirection), in a window station that
// someone sees, and never under wine without a display. Every failure below that writes a message
// asks; the box changes neither the text on the streams nor the exit code.
bool failure_box_wanted();

// Whether the standard handle `which` (STD_OUTPUT_HANDLE, ...) is missing or leads to no file,
// pipe or console.
bool leads_nowhere(uint32_t which);

// Writes `message` and a line end to standard output, then exits with code 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "<message> ([Error <code as signed 32-bit>] <system text>)" to standard error, then exits
// with code 2. `code` must be read from GetLastError right after the failing call.
[[noreturn]] void fatal_system_error(const char* message, uint32_t code);

// What keeps a library from loading, when the launcher can tell.
enum class LoadProblem {
  not_found,   // neither in the application's folder nor on the system
  not_x86_64,  // not a library an x86-64 process can load (no PE file, another machine)
  not_i386,    // not a library a 32-bit x86 program can load
};

// Writes the load failure naming `module`, which `importer` imports (nullptr: the application's own
// library), and what is wrong with it, followed as in `fatal_system_error` by the code and its
// text, to standard error, then exits with code 2. It begins with `msg_load_dll_failed`; the
// message's exact text is in diagnostics.cpp.
[[noreturn]] void fatal_load_failed(const wchar_t* module, const wchar_t* importer,
                                    LoadProblem problem, uint32_t code);

// Writes "Error, couldn't start the program '<name>'.", followed as in `fatal_system_error` by the
// code and its text, to standard error, then exits with code 2.
[[noreturn]] void fatal_program_failed(const wchar_t* program, uint32_t code);

// Writes "Error, failed to open '<path>' for writing." to standard error, then exits with code 2.
[[noreturn]] void fatal_open_failed(const wchar_t* path);

// Writes that `path_template` could not be expanded, quoting it, to standard error, then exits with
// code 2: a folder that cannot serve (a temporary folder whose path cannot be read) is a reported
// failure like any other. The message's exact text is in diagnostics.cpp.
[[noreturn]] void fatal_expand_failed(const wchar_t* path_template);

// Exits with `interrupted_exit_code`, without a message, as an interrupted console program does.
[[noreturn]] void interrupted_end();

// Stops the process with `abnormal_end_exit_code` once the armed cleanup has run: no message, no
// exit-time handlers, nothing of the failing operation runs after it.
[[noreturn]] void abnormal_end();
