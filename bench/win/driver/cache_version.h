// The costs that cache mode's care for its versions adds, measured in this process with the
// shipped code.
#pragma once

// bench version REPETITIONS SCRATCH LABEL BLOCK: the extraction of BLOCK with every file flushed
// before it is closed (as a cache-mode first start writes) against the same without (temporary
// mode), alternating; and the check of an extracted version against its listing, as every later
// start makes it.
int command_version(int argc, wchar_t** argv);

// bench phases REPETITIONS SCRATCH LOCAL LABEL PROGRAM: later starts of PROGRAM, a launcher of the
// phase images in cache mode with LOCAL as its LOCALAPPDATA (one first start before them), each
// split at its noted points: process start to cache mode chosen, the version's hold, the marker's
// read, the check before the start, the variables' publication, the load up to run_code, and
// run_code's return to the process's end.
int command_phases(int argc, wchar_t** argv);
