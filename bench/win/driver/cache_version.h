// The costs that cache mode's care for its versions adds, measured in this process with the
// shipped code.
#pragma once

// bench version REPETITIONS SCRATCH LABEL BLOCK: the extraction of BLOCK with every file flushed
// before it is closed (as a cache-mode first start writes) against the same without (temporary
// mode), alternating; and the check of an extracted version against its listing, as every later
// start makes it.
int command_version(int argc, wchar_t** argv);
