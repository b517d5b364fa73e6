// An in-memory CPUID device for the benchmark: cpuid() answered from a
// replayed dump by the replay rules, with nothing else in the way (no
// faults, no query log unless asked for one).
#pragma once

#include <vector>

#include "reads.h"

// Serves the dump at path; exits with the reader's reason if it is refused.
void memdev_load(const char *path);

// Appends every query from now on to log (null: stop logging).
void memdev_record(std::vector<read_pos> *log);
