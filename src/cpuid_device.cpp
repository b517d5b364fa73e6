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
#include <unistd.h>

#include "placement.h"

static int cpuid_fd = -1;
static int cpuid_fd_cpu;

static void open_device(int cpu)
{
	char path[64];

	snprintf(path, sizeof(path), "/dev/cpu/%d/cpuid", cpu);
	cpuid_fd = open(path, O_RDONLY);
	if (cpuid_fd >= 0) {
		cpuid_fd_cpu = cpu;
		placement_begin(cpu);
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
	int err;

	if (cpuid_fd >= 0 && cpuid_fd_cpu != cpu) {
		close(cpuid_fd);
		cpuid_fd = -1;
	}
	if (cpuid_fd < 0)
		open_device(cpu);

	/* Read into a local record: a short read leaves the caller's alone. */
	n = pread(cpuid_fd, &reply, sizeof(reply), pos);
	err = n < 0 ? errno : 0;
	placement_after_read();
	if (n != (ssize_t)sizeof(reply)) {
		errno = err;
		return -1;
	}
	memcpy(regs, &reply, sizeof(reply));
	return 0;
}
