// What the device files answer: this machine's processors, or the processors
// of a recorded dump.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// Whether the processor's directory is there.  Live, as with the kernel's
// driver, only while the processor is online.
bool listed(const source &s, unsigned cpu);

// 0 when the processor's device may be opened, else the errno its open
// fails with.
int open_error(const source &s, unsigned cpu);

// The reply to one read of a device, or nothing when that read fails.
// reads_before counts the earlier reads of the same open file.
std::optional<replay::regs> query(const source &s, unsigned cpu,
    std::uint32_t leaf, std::uint32_t subleaf, std::uint64_t reads_before);
