#include "cache/start_phases.h"

void note_start_phase(StartPhase) {}
