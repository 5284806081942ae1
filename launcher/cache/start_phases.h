// The points of a later start in cache mode between which the benchmarks time it. The launcher's
// own definition (start_phases.cpp, an object file of its own) does nothing; a benchmark image
// links one that notes the time instead.
#pragma once

enum class StartPhase {
  chosen,       // cache mode chosen, the version's folder named
  held,         // the version's folder held
  marker_read,  // the marker open, read and its digest compared
  checked,      // the check before the start done
  published,    // the launch variables published, ready to load the entry
};

void note_start_phase(StartPhase phase);
