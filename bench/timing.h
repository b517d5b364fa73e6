// The clock and the processor placement of the benchmark's timers.
#pragma once

#include <ctime>

#include <sched.h>
#include <sys/types.h>

// Nanoseconds on the monotonic clock.
inline long long now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Lets pid (0: the caller) run on cpu alone, or on cpu and also when also
// is not -1; 0, or -1 with errno set.
inline int allow_cpus(pid_t pid, int cpu, int also = -1)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (also >= 0)
		CPU_SET(also, &set);
	return sched_setaffinity(pid, sizeof(set), &set);
}
