// The dumps the fault tests replay.
#pragma once

#include <cstdio>
#include <string>

#include "read_file.h"

namespace fixtures
{

// Two logical CPUs of a recorded Core i5-2400: a short table (30 rows).
inline const std::string core_i5 = FIXTURES "/core-i5-2400.txt";

// The same dump with every read of CPU 0's device failing after the first n.
inline std::string core_i5_failing_after(std::uint64_t n)
{
	std::string text = support::read_file(core_i5);
	std::string head = "------[ Logical CPU #0 ]------\n";
	return text.insert(
	    head.size(), "FAULT reads-after " + std::to_string(n) + "\n");
}

// A processor whose leaf 2 has the given number of sub-leaves, each shown,
// and an extended range: a table far beyond one stdio buffer, whose last
// rows come only after half the range probes.
inline std::string wide(unsigned subleaves)
{
	std::string text =
	    "------[ Logical CPU #0 ]------\n"
	    "CPUID 00000000: 00000002-756E6547-6C65746E-49656E69\n"
	    "CPUID 00000001: 000206A7-00100800-1FBAE3FF-BFEBFBFF\n";
	char line[80];
	for (unsigned k = 0; k < subleaves; k++) {
		std::snprintf(line, sizeof(line),
		    "CPUID 00000002: %08X-00000000-00000000-00000000 [SL "
		    "%02X]\n",
		    k + 1, k);
		text += line;
	}
	return text + "CPUID 80000000: 80000002-00000000-00000000-00000000\n"
	              "CPUID 80000001: 00000000-00000000-00000001-28100000\n"
	              "CPUID 80000002: 20202020-20202020-65746E49-2952286C\n";
}

} // namespace fixtures
