/*
 * Moves query positions between files and memory as raw read_pos records, and replays them through
 * the cpuid() it is linked with.
 */
#include "reads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpuid_device.h"

[[noreturn]] static void fail(const char *what, const char *path)
{
	fprintf(
	    stderr, "tolvi-bench: %s %s: %s\n", what, path, strerror(errno));
	exit(1);
}

std::vector<read_pos> load_reads(const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;

	if (fd < 0 || fstat(fd, &st) < 0)
		fail("open", path);
	// The division drops a trailing partial record: 20 bytes give two positions, and want is 16.
	std::vector<read_pos> reads(st.st_size / sizeof(read_pos));
	std::size_t want = reads.size() * sizeof(read_pos);
	if (read(fd, reads.data(), want) != static_cast<ssize_t>(want))
		fail("read", path);
	close(fd);
	return reads;
}

void save_reads(const char *path, std::span<const read_pos> reads)
{
	FILE *f = fopen(path, "wb");

	// fclose() is checked too, since buffered records may reach the file, or fail to, only there.
	if (!f ||
	    fwrite(reads.data(), sizeof(read_pos), reads.size(), f) !=
	        reads.size() ||
	    fclose(f) != 0)
		fail("write", path);
}

void read_loop(int cpu, std::span<const read_pos> reads)
{
	struct cpuid_regs r;

	for (const read_pos &p : reads)
		cpuid(cpu, p.leaf, p.subleaf, &r);
}
