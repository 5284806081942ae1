#include "jobs/application_job.h"

#include <cwchar>

#include "files/long_path.h"
#include "files/private_directory.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

// "Local\talven-job-<launcher id>-<launcher creation time>": unique to this run.
constexpr size_t job_name_capacity = 64;

// One recorded process: the run's job, which lives as long as any process in it does, so that
// what a recorded process starts later still counts; and the process's id and creation time, for
// a job that cannot be opened (another session's, or one made without a name).
struct RunningProcess {
  uint32_t id;
  uint32_t unused;
  uint64_t created;
  wchar_t job[job_name_capacity];
};

wchar_t job_name[job_name_capacity];

// The job's process list, with room for the record's capacity and the application's own entry.
struct ProcessIdList {
  JOBOBJECT_BASIC_PROCESS_ID_LIST list;
  ULONG_PTR more[running_record_capacity];
};
ProcessIdList job_processes;
RunningProcess running[running_record_capacity];

bool set_limits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = flags;
  return sys.SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) != FALSE;
}

uint64_t creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!sys.GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  return uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
}

struct WatchedApplication {
  HANDLE job = nullptr;
  DWORD id = 0;
  wchar_t record[wide_path_capacity] = {};
  bool decided = false;
  bool kept = false;
};
WatchedApplication watched;
SRWLOCK watched_lock = SRWLOCK_INIT;

// See let_go_of_left_over_processes, which asks once.
bool let_go_of_running_processes(HANDLE job, const wchar_t* record, DWORD ended) {
  if (job == nullptr) {
    return false;
  }
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  if (!sys.QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr) ||
      accounting.ActiveProcesses == 0) {
    return false;
  }
  // The list, but for the application's process, which may still be counted for a moment after
  // its end. A list longer than the buffer fails with ERROR_MORE_DATA yet fills what fits.
  bool whole = sys.QueryInformationJobObject(job, JobObjectBasicProcessIdList, &job_processes,
                                             sizeof job_processes, nullptr) != FALSE;
  bool listed = whole || GetLastError() == ERROR_MORE_DATA;
  int count = 0;
  int others = 0;
  for (DWORD i = 0; listed && i < job_processes.list.NumberOfProcessIdsInList; ++i) {
    DWORD id = static_cast<DWORD>(job_processes.list.ProcessIdList[i]);
    if (id == ended) {
      continue;
    }
    ++others;
    OwnedHandle process(
        sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, /* inherit */ FALSE, id));
    uint64_t created = process ? creation_time(process.get()) : 0;
    if (created != 0 && count < running_record_capacity) {
      running[count] = {id, 0, created, {}};
      wcscpy(running[count].job, job_name);
      ++count;
    }
  }
  if (whole && others == 0) {
    return false;
  }
  // From now on nothing ends them through this launcher, whenever it ends.
  set_limits(job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
  if (count == 0) {
    return true;
  }
  // Added to what other runs of the same version recorded: each entry is read on its own. A
  // record that cannot be written keeps the folder all the same, for as long as the launcher runs.
  wchar_t long_form[long_form_capacity];
  OwnedHandle file(sys.CreateFileW(
      path_for_call(record, plain_file_limit, long_form, long_form_capacity), FILE_APPEND_DATA,
      FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (file) {
    DWORD written = 0;
    sys.WriteFile(file.get(), running, static_cast<DWORD>(count * sizeof running[0]), &written,
                  nullptr);
  }
  return true;
}

}  // namespace

void running_record_path(const wchar_t* folder, bool beside, wchar_t (&path)[wide_path_capacity]) {
  path[0] = L'\0';
  BoundedText text = {path, wide_path_capacity, 0};
  append_or_end(text, folder);
  if (!beside) {
    append_or_end(text, L"\\");
  }
  append_or_end(text, running_record_name);
}

HANDLE create_application_job() {
  FILETIME created, exited, kernel, user;
  job_name[0] = L'\0';
  if (sys.GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    swprintf(job_name, job_name_capacity, L"Local\\talven-job-%lu-%08lx%08lx",
             sys.GetCurrentProcessId(), created.dwHighDateTime, created.dwLowDateTime);
  }
  HANDLE job = sys.CreateJobObjectW(/* default security, not inherited */ nullptr,
                                    job_name[0] != L'\0' ? job_name : nullptr);
  // A job of that name that someone else made is not this run's: one without a name serves.
  if (job != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    sys.CloseHandle(job);
    job_name[0] = L'\0';
    job = sys.CreateJobObjectW(nullptr, nullptr);
  }
  if (job == nullptr) {
    return nullptr;
  }
  // Breakaway only on request: what the application starts otherwise stays in sight.
  if (!set_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK)) {
    sys.CloseHandle(job);
    return nullptr;
  }
  return job;
}

bool assign_to_job(HANDLE& job, HANDLE process) {
  if (job == nullptr) {
    return false;
  }
  if (!sys.AssignProcessToJobObject(job, process)) {
    sys.CloseHandle(job);
    job = nullptr;
    return false;
  }
  return true;
}

void watch_application(HANDLE job, DWORD application, const wchar_t* record) {
  AcquireSRWLockExclusive(&watched_lock);
  watched.job = job;
  watched.id = application;
  wcscpy(watched.record, record);
  watched.decided = false;
  ReleaseSRWLockExclusive(&watched_lock);
}

bool let_go_of_left_over_processes() {
  AcquireSRWLockExclusive(&watched_lock);
  if (!watched.decided && watched.record[0] != L'\0') {
    watched.kept = let_go_of_running_processes(watched.job, watched.record, watched.id);
    watched.decided = true;
  }
  bool kept = watched.kept;
  ReleaseSRWLockExclusive(&watched_lock);
  return kept;
}

bool recorded_processes_running(const wchar_t* record) {
  wchar_t long_form[long_form_capacity];
  OwnedHandle file(sys.CreateFileW(
      path_for_call(record, plain_file_limit, long_form, long_form_capacity), GENERIC_READ,
      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Being written, or held by another: erring keeps the folder.
    return GetLastError() == ERROR_SHARING_VIOLATION;
  }
  for (;;) {
    DWORD read = 0;
    if (!sys.ReadFile(file.get(), running, sizeof running, &read, nullptr)) {
      return true;
    }
    if (read == 0) {
      return false;
    }
    for (DWORD i = 0; i < read / sizeof running[0]; ++i) {
      RunningProcess& entry = running[i];
      entry.job[job_name_capacity - 1] = L'\0';
      if (entry.job[0] != L'\0') {
        OwnedHandle job(sys.OpenJobObjectW(JOB_OBJECT_QUERY, /* inherit */ FALSE, entry.job));
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        if (job && sys.QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation,
                                                 &accounting, sizeof accounting, nullptr)) {
          if (accounting.ActiveProcesses > 0) {
            return true;
          }
          continue;
        }
      }
      if (maker_alive(entry.id, entry.created, entry.created)) {
        return true;
      }
    }
  }
}
