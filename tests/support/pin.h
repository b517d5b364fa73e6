// Binding the calling thread to one processor, for the test programs that run
// the CPUID instruction themselves and must run it on the processor asked.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The CPU that a program's one argument names, with the thread bound to it.
// Exits with the usage text "usage: PROG ARGS" and status 2 for a bad
// command line, or with status 1 when the processor can't be had.
inline int pin_to_argument(
    int argc, char **argv, const char *prog, const char *args)
{
	char *end;
	long cpu = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;

	if (argc != 2 || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
		std::fprintf(stderr, "usage: %s %s\n", prog, args);
		std::exit(2);
	}
	if (!pin(static_cast<int>(cpu))) {
		std::fprintf(stderr, "%s: can't run on CPU %ld: %s\n", prog,
		    cpu, std::strerror(errno));
		std::exit(1);
	}
	return static_cast<int>(cpu);
}
