// What the device files answer: this machine's processors, or the processors
// of a recorded dump.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "live.h"
#include "replay.h"

struct source {
	// The processors that have a directory, ascending.
	std::vector<unsigned> cpus;
	// The dump being replayed; without one, the processors are this
	// machine's own.
	std::optional<replay::machine> recorded;
};

// This machine's possible processors, or nothing when sysfs can't tell.
std::optional<source> live_source();

// The processors of a dump, by their numbers.
source replay_source(replay::machine m);

// Which processors' directories are there at one moment: every one of a
// dump, and live, as with the kernel's driver, the online ones, by one read
// of the online list.
class listing
{
public:
	explicit listing(const source &s);
	bool has(unsigned cpu) const;

private:
	bool all;
	std::optional<live::cpu_list> online;
};

// 0 when the processor's device may be opened, else the errno its open
// fails with.
int open_error(const source &s, unsigned cpu);

// The reply to one read of a device, or nothing when that read fails.
// reads_before counts the earlier reads of the same open file.
std::optional<replay::regs> reply_for(const source &s, unsigned cpu,
    std::uint32_t leaf, std::uint32_t subleaf, std::uint64_t reads_before);
