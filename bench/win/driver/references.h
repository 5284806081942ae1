// The measurements that compare the shipped code with a reference in the same process.
#pragma once

// bench reader REPETITIONS BLOCK: payload_read over a whole block against zstd decoding it alone.
int command_reader(int argc, wchar_t** argv);
// bench extract REPETITIONS SCRATCH LABEL LAUNCHER SERIAL_LAUNCHER EMPTY APP_DIR BLOCK: a
// launcher's start until run_code against the same launcher extracting serially, writing the same
// files from memory, decoding the same frame, and an empty program's start to end.
int command_extract(int argc, wchar_t** argv);
// bench checksum REPETITIONS SCRATCH LABEL BLOCK_WITH BLOCK_WITHOUT: the extraction loop in this
// process and the reader alone over one frame with its content checksum and the same frame without.
int command_checksum(int argc, wchar_t** argv);
// bench breakdown REPETITIONS SCRATCH LABEL BLOCK: where the in-process extraction's time goes:
// zstd alone, the reader from memory, from a fresh mapping and from one read ahead
// (`start_read_ahead`), and the whole extraction with no, one and two writers.
int command_breakdown(int argc, wchar_t** argv);
// bench cleanup REPETITIONS SCRATCH LABEL APP_DIR: the launcher's removal of an extracted tree
// against a plain recursive delete.
int command_cleanup(int argc, wchar_t** argv);
