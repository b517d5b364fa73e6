// The guest benchmark's timers.
//
//	tolvi-bench-guest reads FILE CPU COUNT
//		pinned to CPU, reads 16 bytes of FILE COUNT times, each at the
//		next of leaves 0 to 15, and prints the nanoseconds per read.
//	tolvi-bench-guest start CPU CMD [ARG...]
//		runs CMD with its standard output on /dev/null, started on CPU
//		and then allowed every processor, and prints its wall time in
//		ns.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

static long long now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] static void fail(const char *what)
{
	std::fprintf(
	    stderr, "tolvi-bench-guest: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

static void pin(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set) != 0)
		fail("sched_setaffinity");
}

static int reads(const char *file, int cpu, long count)
{
	unsigned char rec[16];

	pin(cpu);
	int fd = open(file, O_RDONLY);
	if (fd < 0)
		fail(file);
	long long begin = now_ns();
	for (long i = 0; i < count; i++)
		if (pread(fd, rec, sizeof(rec), i % 16) != sizeof(rec))
			fail("pread");
	std::printf("%lld\n", (now_ns() - begin) / count);
	return 0;
}

// CMD is started pinned to CPU, and allowed every processor once it runs:
// exec moves a task that may run elsewhere to the idlest processor, so the
// set is widened only after the exec, which the close-on-exec pipe shows.
static int start(int cpu, char **cmd)
{
	int exec_done[2];
	if (pipe2(exec_done, O_CLOEXEC) != 0)
		fail("pipe2");
	long long begin = now_ns();
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		pin(cpu);
		int null = open("/dev/null", O_WRONLY);
		if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
			fail("/dev/null");
		execv(cmd[0], cmd);
		fail(cmd[0]);
	}
	close(exec_done[1]);
	char c;
	if (read(exec_done[0], &c, 1) != 0)
		fail("exec");
	close(exec_done[0]);
	cpu_set_t all;
	CPU_ZERO(&all);
	for (long n = 0; n < sysconf(_SC_NPROCESSORS_CONF); n++)
		CPU_SET(n, &all);
	if (sched_setaffinity(pid, sizeof(all), &all) != 0)
		fail("sched_setaffinity");
	int status;
	if (waitpid(pid, &status, 0) < 0)
		fail("waitpid");
	std::printf("%lld\n", now_ns() - begin);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char **argv)
{
	if (argc == 5 && std::strcmp(argv[1], "reads") == 0)
		return reads(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
	if (argc >= 4 && std::strcmp(argv[1], "start") == 0)
		return start(std::atoi(argv[2]), argv + 3);
	std::fputs("usage: tolvi-bench-guest reads FILE CPU COUNT\n"
	           "       tolvi-bench-guest start CPU CMD [ARG...]\n",
	    stderr);
	return 2;
}
