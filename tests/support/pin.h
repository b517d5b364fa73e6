// Binding the calling thread to one processor, for the test programs that run
// the CPUID instruction themselves and must run it on the processor asked.
#pragma once

#include <sched.h>

// True when the thread is now bound to cpu and running there.
inline bool pin(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set) == 0 &&
	       sched_getcpu() == cpu;
}
