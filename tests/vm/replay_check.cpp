// replay_check [--skip LEAF]... DUMP REAL: a peer's dump (cpuid -r,
// cpuid_tool --save) of this machine, checked processor by processor
// against REAL, tolvi's tables of the same processors (a directory of
// cpuN.txt).  For each processor of REAL, tolvi's walk runs over the
// replayed dump; where the dump's records agree with REAL's table, that
// table must show each of them, as recorded.  Prints each departure and
// exits 1 when there is one; LEAF (hex) is left out of the comparison.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "records.h"
#include "run.h"

static replay::machine loaded(const char *path)
{
	std::variant<replay::machine, replay::error> m = replay::load(path);
	if (auto *e = std::get_if<replay::error>(&m)) {
		std::fprintf(stderr, "replay_check: %s\n", e->what().c_str());
		std::exit(2);
	}
	return std::get<replay::machine>(std::move(m));
}

static int usage()
{
	std::fputs("usage: replay_check [--skip LEAF]... DUMP REAL\n", stderr);
	return 2;
}

int main(int argc, char **argv)
{
	std::vector<std::uint32_t> skip;
	int i = 1;

	for (; i + 1 < argc && std::strcmp(argv[i], "--skip") == 0; i += 2)
		skip.push_back(std::strtoul(argv[i + 1], nullptr, 16));
	if (argc - i != 2)
		return usage();
	replay::machine dump = loaded(argv[i]), real = loaded(argv[i + 1]);

	int status = 0;
	for (const replay::processor &table : real.cpus) {
		const replay::processor *p = replay::find_cpu(dump, table.number);
		if (!p) {
			std::printf("CPU %u: not in the dump\n", table.number);
			status = 1;
			continue;
		}
		device_double::run_result r = device_double::run_tolvi(
		    device_double::replayed(dump),
		    {std::to_string(table.number)});
		std::variant<replay::machine, replay::error> replayed =
		    replay::parse(r.out, "replayed");
		if (r.status != 0 ||
		    std::holds_alternative<replay::error>(replayed)) {
			std::printf("CPU %u: tolvi's walk over the dump ended "
			            "with status %d: %s\n",
			    table.number, r.status, r.err.c_str());
			status = 1;
			continue;
		}
		for (const std::string &d : records::departures(*p, table,
		         std::get<replay::machine>(replayed).cpus[0], skip)) {
			std::printf("CPU %u: %s\n", table.number, d.c_str());
			status = 1;
		}
	}
	return status;
}
