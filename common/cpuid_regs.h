/*
 * One CPUID reply, in the order and layout a CPUID device delivers it: the
 * record that tolvi reads, replay answers and cpuidfs serves.
 */
#ifndef TOLVI_CPUID_REGS_H
#define TOLVI_CPUID_REGS_H

#include <cstdint>

struct cpuid_regs {
	std::uint32_t eax = 0;
	std::uint32_t ebx = 0;
	std::uint32_t ecx = 0;
	std::uint32_t edx = 0;
	friend bool operator==(
	    const cpuid_regs &, const cpuid_regs &) = default;
};

#endif
