// The reads of one tolvi run, in order, and the minimal loop that makes them
// again: the baseline every figure of the benchmark is measured against.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct read_pos {
	std::uint32_t leaf;
	std::uint32_t subleaf;
};

// A reads file is the positions as they are in memory, eight bytes each,
// so that loading it costs the loop next to nothing.  Both exit on failure.
std::vector<read_pos> load_reads(const char *path);
void save_reads(const char *path, std::span<const read_pos> reads);

// Asks cpuid() for every position in turn and does nothing with the
// replies.  Kept out of line so callgrind can collect it alone.
[[gnu::noinline]] void read_loop(int cpu, std::span<const read_pos> reads);
