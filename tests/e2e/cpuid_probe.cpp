// cpuid_probe CPU: for each row of a tolvi table on standard input, executes
// CPUID with that row's leaf and sub-leaf on processor CPU and prints the
// reply as "LEAF SUBLEAF:  EAX EBX ECX EDX" in hex, for comparison with the
// hex columns of the table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cpuid.h>
#include <sched.h>

#include "pin.h"

int main(int argc, char **argv)
{
	char *end;
	long cpu = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;

	if (argc != 2 || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
		std::fputs("usage: cpuid_probe CPU < table\n", stderr);
		return 2;
	}
	if (!pin(static_cast<int>(cpu))) {
		std::fprintf(stderr, "cpuid_probe: can't run on CPU %ld: %s\n",
		    cpu, std::strerror(errno));
		return 1;
	}

	char line[256];
	while (std::fgets(line, sizeof(line), stdin)) {
		unsigned leaf, subleaf, a, b, c, d;
		if (std::sscanf(line, "%8x %8x:", &leaf, &subleaf) != 2)
			continue; // the header
		__cpuid_count(leaf, subleaf, a, b, c, d);
		if (sched_getcpu() != cpu) {
			std::fputs("cpuid_probe: moved off the CPU\n", stderr);
			return 1;
		}
		std::printf("%08x %08x:  %08x %08x %08x %08x\n", leaf, subleaf,
		    a, b, c, d);
	}
	return 0;
}
