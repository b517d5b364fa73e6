// A CPUID device double: tolvi's walk and table, linked with this in place
// of the device reader, ask an in-memory processor instead of the kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "cpuid_device.h"
#include "replay.h"

namespace device_double
{

// What the doubled device answers to (cpu, leaf, subleaf); nothing when the
// read fails, with errno the read's error (EIO unless the answers set it; 0
// for a short read).
using answers = std::function<std::optional<cpuid_regs>(
    int cpu, std::uint32_t leaf, std::uint32_t subleaf)>;

// The processors of a dump, answering by the replay rules: CPU N is the
// dump's processor N, and a CPU the dump lacks fails every read.
answers replayed(replay::machine m);

struct query {
	int cpu;
	std::uint32_t leaf, subleaf;
	friend bool operator==(const query &, const query &) = default;
};

// Where the double logs the queries it is asked; shared with the parent of
// a forked run.  Only the first `capacity` are kept, all are counted.
struct query_log {
	std::uint64_t count;
	std::uint64_t capacity;
	query entries[];
};

// Makes cpuid() answer with replies and log into log (which may be null).
void install(answers replies, query_log *log);

} // namespace device_double
