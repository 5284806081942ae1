// The job that the application's process runs in, in either mode and for either kind of entry,
// and what becomes of the processes it started that are still running when it ends.
//
// The job ends every process in it when its last handle closes (this launcher's, however it ends),
// so that a killed launcher takes the application along. What the application starts stays in the
// job, visible to the launcher; only a process started with CREATE_BREAKAWAY_FROM_JOB leaves it.
// When the application ends while others of the job still run (a helper, a second instance, a
// browser it opened), the launcher lets go of them: kill-on-close is lifted, so nothing can end
// them through it, and they are recorded in the application's folder, which a later start removes
// only once none of them runs. The job has a name of the run's own, so that what they start later,
// which stays in it, keeps the folder too: a job lives as long as a process in it does.
#pragma once

#include <cstdint>

#include "platform/windows_api.h"
#include "state/process_state.h"

// The record's name in the application's folder, or after the folder's own name beside it.
inline constexpr wchar_t running_record_name[] = L".talven-running";

// Writes into `path` the record of `folder`: inside it, or beside it when `beside`. Ends
// abnormally rather than cut it short.
void running_record_path(const wchar_t* folder, bool beside, wchar_t (&path)[wide_path_capacity]);
// How many processes the record names at most; more are not told apart.
inline constexpr int running_record_capacity = 64;

// A new job of this run's own name with kill-on-close and breakaway on request (without a name when
// the name is taken), or nullptr when the system gives none (the run then goes on without). Kept
// open until the process ends.
HANDLE create_application_job();

// Puts the suspended `process` into `job` (nullptr: nothing). False when the system refuses
// (a surrounding job that forbids it): the job is then closed and the run goes on without.
bool assign_to_job(HANDLE& job, HANDLE process);

// Remembers the started application's job (may be nullptr), its process id and where the record
// of what it leaves running goes, for `let_go_of_left_over_processes`.
void watch_application(HANDLE job, DWORD application, const wchar_t* record);

// Once the application's process has ended (or been ended): whether other processes of its job
// still run. If they do, lifts kill-on-close and records them (the job's name, each process's id
// and creation time) at the end of the record. True when some run: the folder must then stay. A
// record that cannot be written keeps the folder all the same. Decided once, by whichever thread
// asks first (the main thread after its wait, or one that ends the run for the session's end);
// later calls give the same answer. False when no application was watched.
bool let_go_of_left_over_processes();

// Whether the file `record` names a job in which a process still runs, or, for a job that cannot
// be opened, a process that still runs (one that cannot be queried counts as running). False
// without a record.
bool recorded_processes_running(const wchar_t* record);
