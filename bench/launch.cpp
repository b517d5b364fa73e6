// The benchmark's one launcher, on the host and in the guest: runs a command
// with its standard output in the file OUT and prints its wall time in ns,
// its peak resident memory in KiB (ru_maxrss) and its exit status (128 + the
// signal that ended it).
//
//	tolvi-bench-launch [-c CPU [-a CPU]] OUT CMD [ARG...]
//
// -c runs CMD on that CPU alone, set here rather than by taskset, whose own
// memory would count in the peak.  -a lets it run on a second CPU as well,
// once it has started on the first: free to move, as a command started
// there by a shell.  The set is widened only after the exec, since exec
// moves a task that may run elsewhere to the idlest processor of its set,
// and before CMD's first instruction, since CMD may look at its set at once
// (tolvi does, to move to the processor it asks): the child stops at its
// exec, traced (PTRACE_TRACEME), until its set is widened, and is let go.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "timing.h"

[[noreturn]] static void fail(const char *what)
{
	fprintf(stderr, "tolvi-bench-launch: %s: %s\n", what, strerror(errno));
	exit(1);
}

[[noreturn]] static void usage()
{
	fputs("usage: tolvi-bench-launch [-c CPU [-a CPU]] OUT CMD [ARG...]\n",
	    stderr);
	exit(2);
}

// In the child: placed, traced when its set is to be widened, and CMD.
[[noreturn]] static void start(int cpu, int also, int out, char **cmd)
{
	if (cpu >= 0 && allow_cpus(0, cpu) != 0)
		fail("sched_setaffinity");
	if (also >= 0 && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
		fail("ptrace");
	if (dup2(out, STDOUT_FILENO) < 0)
		fail("dup2");
	execvp(cmd[0], cmd);
	fail(cmd[0]);
}

int main(int argc, char **argv)
{
	int cpu = -1, also = -1, opt;

	while ((opt = getopt(argc, argv, "+c:a:")) != -1) {
		if (opt == 'c')
			cpu = atoi(optarg);
		else if (opt == 'a')
			also = atoi(optarg);
		else
			usage();
	}
	if (argc - optind < 2 || (also >= 0 && cpu < 0))
		usage();
	const char *out_path = argv[optind];
	int out =
	    open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0)
		fail(out_path);

	long long begin = now_ns();
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0)
		start(cpu, also, out, argv + optind + 1);
	close(out);

	int status;
	struct rusage ru;
	if (wait4(pid, &status, 0, &ru) < 0)
		fail("wait4");
	if (WIFSTOPPED(status)) {
		// At its exec, the only stop of a traced child here.
		if (allow_cpus(pid, cpu, also) != 0) {
			kill(pid, SIGKILL);
			fail("sched_setaffinity");
		}
		if (ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
			fail("ptrace");
		if (wait4(pid, &status, 0, &ru) < 0)
			fail("wait4");
	}
	long long wall = now_ns() - begin;
	printf("%lld %ld %d\n", wall, ru.ru_maxrss,
	    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	return 0;
}
