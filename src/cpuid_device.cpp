/*
 * The kernel's CPUID device: one file per logical processor, where a 16-byte
 * read at position (subleaf << 32 | leaf) runs CPUID on that processor.
 */
#include "cpuid_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

static int cpuid_fd = -1;
static int cpuid_fd_cpu;

/*
 * A set of CPU numbers up to the largest that tolvi takes, 65535: a
 * contiguous run of cpu_set_t, as the CPU_*_S macros expect.
 */
static cpu_set_t cpus[65536 / CPU_SETSIZE];

/*
 * The driver runs each read on the processor asked, by a cross-processor call
 * that it waits for unless the reader already runs there; a run of some
 * 65,600 reads is several times faster from there.  A processor outside the
 * allowed set (taskset, a cpuset, an isolated CPU) is left alone, and so is
 * any failure: the reads work from anywhere.
 */
static void move_to(int cpu)
{
	if (cpu < 0 || sched_getaffinity(0, sizeof(cpus), cpus) != 0 ||
	    !CPU_ISSET_S(cpu, sizeof(cpus), cpus))
		return;
	CPU_ZERO_S(sizeof(cpus), cpus);
	CPU_SET_S(cpu, sizeof(cpus), cpus);
	sched_setaffinity(0, sizeof(cpus), cpus);
}

static void open_device(int cpu)
{
	char path[64];

	snprintf(path, sizeof(path), "/dev/cpu/%d/cpuid", cpu);
	cpuid_fd = open(path, O_RDONLY);
	if (cpuid_fd >= 0) {
		cpuid_fd_cpu = cpu;
		move_to(cpu);
		return;
	}
	switch (errno) {
	case ENXIO:
		fprintf(stderr, "tolvi: No CPU %d\n", cpu);
		exit(2);
	case EIO:
		fprintf(stderr, "tolvi: CPU %d doesn't support cpuid\n", cpu);
		exit(3);
	default:
		perror("tolvi: open");
		exit(127);
	}
}

int cpuid(int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs)
{
	/*
	 * Sub-leaves from 0x80000000 up make the position negative: the read
	 * fails.
	 */
	off_t pos = (off_t)((uint64_t)subleaf << 32 | leaf);
	struct cpuid_regs reply;
	ssize_t n;

	if (cpuid_fd >= 0 && cpuid_fd_cpu != cpu) {
		close(cpuid_fd);
		cpuid_fd = -1;
	}
	if (cpuid_fd < 0)
		open_device(cpu);

	/* Read into a local record: a short read leaves the caller's alone. */
	n = pread(cpuid_fd, &reply, sizeof(reply), pos);
	if (n != (ssize_t)sizeof(reply)) {
		if (n >= 0)
			errno = 0;
		return -1;
	}
	memcpy(regs, &reply, sizeof(reply));
	return 0;
}
