/*
 * Implements cpuid() over one dump held in static storage: memdev_load() fills it, and later
 * queries are answered from memory.
 */
#include "memdev.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "cpuid_device.h"
#include "replay.h"

static replay::machine served;
static std::vector<read_pos> *served_log;

void memdev_load(const char *path)
{
	auto loaded = replay::load(path);

	if (auto *e = std::get_if<replay::error>(&loaded)) {
		fprintf(stderr, "tolvi-bench: %s\n", e->what().c_str());
		exit(1);
	}
	served = std::get<replay::machine>(std::move(loaded));
}

void memdev_record(std::vector<read_pos> *log)
{
	served_log = log;
}

int cpuid(int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs)
{
	// Logged before the range check, so a query that returns -1 for a processor outside the dump
	// is recorded too.
	if (served_log)
		served_log->push_back({leaf, subleaf});
	if (cpu < 0 || static_cast<std::size_t>(cpu) >= served.cpus.size())
		return -1;
	*regs = replay::answer(served.cpus[cpu], leaf, subleaf);
	return 0;
}
