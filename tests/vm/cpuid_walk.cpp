// cpuid_walk CPU: tolvi's own walk and table, every leaf rule and bound,
// with each query answered by the CPUID instruction run on processor CPU
// instead of by the device.  Its output is the table tolvi must print for CPU
// through the kernel's driver.
#include <cstdio>
#include <cstdlib>

#include <cpuid.h>
#include <sched.h>

#include "cpuid_device.h"
#include "pin.h"
#include "tolvi_main.h"

static int pinned_cpu = -1;

int cpuid(int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs)
{
	if (cpu != pinned_cpu) {
		std::fprintf(stderr, "cpuid_walk: asked for CPU %d\n", cpu);
		std::exit(1);
	}
	// The device's position is signed: from sub-leaf 0x80000000 up it is
	// negative, and the read fails.
	if (subleaf >= 0x80000000)
		return -1;
	__cpuid_count(
	    leaf, subleaf, regs->eax, regs->ebx, regs->ecx, regs->edx);
	if (sched_getcpu() != cpu) {
		std::fputs("cpuid_walk: moved off the CPU\n", stderr);
		std::exit(1);
	}
	return 0;
}

int main(int argc, char **argv)
{
	pinned_cpu = pin_to_argument(argc, argv, "cpuid_walk", "CPU");
	return tolvi_main(argc, argv);
}
