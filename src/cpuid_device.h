/* One CPUID query on a chosen logical processor, through its CPUID device. */
#ifndef TOLVI_CPUID_DEVICE_H
#define TOLVI_CPUID_DEVICE_H

#include <cstdint>

#include "cpuid_regs.h"

/*
 * Runs CPUID with EAX = leaf and ECX = subleaf on processor cpu.  Returns 0
 * with *regs filled, or -1 with *regs untouched when the read fails, and
 * errno the read's error, or 0 when it came back short.  Does not return
 * when the processor's device can't be opened.
 */
int cpuid(int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs);

#endif
