// The time of one read of a CPUID device, from a chosen processor.
//
//	tolvi-bench-perread FILE CPU COUNT
//
// Bound to CPU, reads 16 bytes of FILE COUNT times, each at the next of
// leaves 0 to 15, and prints the nanoseconds per read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "timing.h"

[[noreturn]] static void fail(const char *what)
{
	fprintf(stderr, "tolvi-bench-perread: %s: %s\n", what, strerror(errno));
	exit(1);
}

int main(int argc, char **argv)
{
	unsigned char rec[16];
	long count = argc == 4 ? atol(argv[3]) : 0;

	if (count <= 0) {
		fputs("usage: tolvi-bench-perread FILE CPU COUNT\n", stderr);
		return 2;
	}
	if (allow_cpus(0, atoi(argv[2])) != 0)
		fail("sched_setaffinity");
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0)
		fail(argv[1]);
	long long begin = now_ns();
	for (long i = 0; i < count; i++)
		if (pread(fd, rec, sizeof(rec), i % 16) != sizeof(rec))
			fail("pread");
	printf("%lld\n", (now_ns() - begin) / count);
	return 0;
}
