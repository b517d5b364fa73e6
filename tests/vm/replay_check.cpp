// replay_check [--skip LEAF]... DUMP REAL [REPLAYED]: a peer's dump
// (cpuid -r, cpuid_tool --save, hwloc-gather-cpuid's directory) of this
// machine, checked processor by processor against REAL, tolvi's tables of
// the same processors (a directory of cpuN.txt).  For each processor of
// REAL, tolvi's table of the replayed dump (tolvi's walk run here over
// DUMP; or, given REPLAYED, its tables of the processors it has) must show
// each record that agrees with REAL's table, as recorded.
// Prints each departure and exits 1 when there is one; LEAF (hex) is left
// out of the comparison.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records.h"

static replay::machine loaded(const char *path)
{
	std::variant<replay::machine, replay::error> m = replay::load(path);
	if (auto *e = std::get_if<replay::error>(&m)) {
		std::fprintf(stderr, "replay_check: %s\n", e->what().c_str());
		std::exit(2);
	}
	return std::get<replay::machine>(std::move(m));
}

int main(int argc, char **argv)
{
	std::vector<std::uint32_t> skip;
	int i = 1;

	for (; i + 1 < argc && std::strcmp(argv[i], "--skip") == 0; i += 2)
		skip.push_back(std::strtoul(argv[i + 1], nullptr, 16));
	if (argc - i != 2 && argc - i != 3) {
		std::fputs("usage: replay_check [--skip LEAF]... DUMP REAL "
		           "[REPLAYED]\n",
		    stderr);
		return 2;
	}
	std::optional<replay::machine> replayed;
	if (argc - i == 3)
		replayed = loaded(argv[i + 2]);
	std::vector<std::string> out = records::check(loaded(argv[i]),
	    loaded(argv[i + 1]), skip, replayed ? &*replayed : nullptr);
	for (const std::string &line : out)
		std::puts(line.c_str());
	return out.empty() ? 0 : 1;
}
