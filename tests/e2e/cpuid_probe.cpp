// cpuid_probe CPU: for each row of a tolvi table on standard input, executes
// CPUID with that row's leaf and sub-leaf on processor CPU and prints the
// reply as "LEAF SUBLEAF:  EAX EBX ECX EDX" in hex, for comparison with the
// hex columns of the table.
#include <cstdio>

#include <cpuid.h>
#include <sched.h>

#include "pin.h"

int main(int argc, char **argv)
{
	int cpu = pin_to_argument(argc, argv, "cpuid_probe", "CPU < table");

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
