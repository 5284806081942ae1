// Points the launcher's extraction state (directory and started flag) at a test's folder for the
// guard's lifetime, so that cleanup acts on that folder and nothing else; and sets how far a run
// has come for a guard's lifetime.
#pragma once

#include <cwchar>
#include <string>

#include "state/process_state.h"

class ExtractionStateGuard {
 public:
  explicit ExtractionStateGuard(const std::wstring& directory, bool started = true) {
    wmemcpy(saved_directory_, extraction_directory, wide_path_capacity);
    saved_started_ = extraction_started.load();
    wcsncpy(extraction_directory, directory.c_str(), wide_path_capacity - 1);
    extraction_directory[wide_path_capacity - 1] = L'\0';
    extraction_started = started;
  }
  ~ExtractionStateGuard() {
    wmemcpy(extraction_directory, saved_directory_, wide_path_capacity);
    extraction_started = saved_started_;
  }
  ExtractionStateGuard(const ExtractionStateGuard&) = delete;
  ExtractionStateGuard& operator=(const ExtractionStateGuard&) = delete;

 private:
  wchar_t saved_directory_[wide_path_capacity];
  bool saved_started_;
};

class RunStateGuard {
 public:
  explicit RunStateGuard(RunState state) : saved_(run_state.load()) { run_state = state; }
  ~RunStateGuard() { run_state = saved_; }
  RunStateGuard(const RunStateGuard&) = delete;
  RunStateGuard& operator=(const RunStateGuard&) = delete;

 private:
  RunState saved_;
};
