// Runs a command with its standard output in a file and prints its wall
// time in ns, its peak resident memory in KiB (ru_maxrss of the child) and
// its exit status.  -c runs it on that CPU alone: set here rather than by
// taskset, whose own memory would count in the command's peak.  -a then
// allows it another CPU too, once it runs on the first: it starts there,
// free to move.
//
//	tolvi-bench-measure [-c CPU [-a CPU]] OUT CMD [ARG...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sched.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long long now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
	struct rusage ru;
	int status, cpu = -1, also = -1;

	if (argc > 2 && strcmp(argv[1], "-c") == 0) {
		cpu = atoi(argv[2]);
		argc -= 2;
		argv += 2;
	}
	if (cpu >= 0 && argc > 2 && strcmp(argv[1], "-a") == 0) {
		also = atoi(argv[2]);
		argc -= 2;
		argv += 2;
	}
	if (argc < 3) {
		fputs("usage: tolvi-bench-measure [-c CPU [-a CPU]] OUT CMD "
		      "[ARG...]\n",
		    stderr);
		return 2;
	}
	int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0) {
		perror(argv[1]);
		return 1;
	}
	long long start = now_ns();
	pid_t pid = fork();
	if (pid == 0) {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		if (cpu >= 0 && sched_setaffinity(0, sizeof(one), &one) < 0) {
			perror("tolvi-bench-measure: sched_setaffinity");
			_exit(127);
		}
		if (also >= 0) {
			CPU_SET(also, &one);
			if (sched_setaffinity(0, sizeof(one), &one) < 0) {
				perror(
				    "tolvi-bench-measure: sched_setaffinity");
				_exit(127);
			}
		}
		dup2(out, STDOUT_FILENO);
		close(out);
		execvp(argv[2], argv + 2);
		perror(argv[2]);
		_exit(127);
	}
	close(out);
	if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) {
		perror("tolvi-bench-measure");
		return 1;
	}
	long long wall = now_ns() - start;
	printf("%lld %ld %d\n", wall, ru.ru_maxrss,
	    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	return 0;
}
