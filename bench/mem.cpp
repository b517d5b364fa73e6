// tolvi's walk and table against the in-memory device, and the minimal loop
// against the same device: the user-space side of the benchmark.
//
//	tolvi-bench-mem DUMP CPU walk
//		one tolvi run, its table on stdout
//	tolvi-bench-mem DUMP CPU record FILE
//		the same, saving the reads it made to FILE
//	tolvi-bench-mem DUMP CPU loop FILE
//		the minimal loop over FILE's reads
//	tolvi-bench-mem DUMP CPU time FILE N
//		N runs of each, interleaved; prints the fastest wall time of
//		each in ns
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "memdev.h"
#include "reads.h"
#include "timing.h"
#include "tolvi_main.h"

[[noreturn]] static void usage()
{
	fputs("usage: tolvi-bench-mem DUMP CPU walk | record FILE | loop FILE"
	      " | time FILE N\n",
	    stderr);
	exit(2);
}

static int run_tolvi(const char *cpu)
{
	std::string arg = cpu;
	char name[] = "tolvi";
	char *argv[] = {name, arg.data(), nullptr};

	return tolvi_main(2, argv);
}

// Interleaved so that a slow spell of the machine hits both alike; the
// fastest run of each, since the machine's noise only ever adds time.
static int time_both(const char *cpu, const std::vector<read_pos> &reads, int n)
{
	int result = dup(STDOUT_FILENO);
	long long walk = LLONG_MAX, loop = LLONG_MAX;

	if (result < 0 || !freopen("/dev/null", "w", stdout))
		return 1;
	for (int i = 0; i < n; i++) {
		long long t0 = now_ns();
		if (run_tolvi(cpu) != 0)
			return 1;
		long long t1 = now_ns();
		read_loop(atoi(cpu), reads);
		long long t2 = now_ns();
		walk = std::min(walk, t1 - t0);
		loop = std::min(loop, t2 - t1);
	}
	dprintf(result, "%lld %lld\n", walk, loop);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		usage();
	const char *cpu = argv[2];
	std::string mode = argv[3];

	memdev_load(argv[1]);
	if (mode == "walk" && argc == 4)
		return run_tolvi(cpu);
	if (mode == "record" && argc == 5) {
		std::vector<read_pos> reads;
		memdev_record(&reads);
		int status = run_tolvi(cpu);
		memdev_record(nullptr);
		save_reads(argv[4], reads);
		return status;
	}
	if (mode == "loop" && argc == 5) {
		read_loop(atoi(cpu), load_reads(argv[4]));
		return 0;
	}
	if (mode == "time" && argc == 6)
		return time_both(cpu, load_reads(argv[4]), atoi(argv[5]));
	usage();
}
