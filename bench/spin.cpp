// Processes spinning on one processor, as a poll-mode thread or pinned
// real-time work keeps it busy, and how much of their work a command takes.
//
//	tolvi-bench-spin [-a] [-t SECONDS] [-d RUN/PERIOD] CPU COUNT HOW
//		CMD [ARG...]
//
// COUNT processes spin on CPU at HOW, a nice value, or SCHED_FIFO priority
// N for fifoN, each counting its loops; with -d, each spins RUN ms of every
// PERIOD ms and sleeps the rest, as real-time work woken by a timer does.
// Once all of them run, CMD runs with this program's standard streams.
// With -a, when it has ended, the spinners go on alone for as long again,
// a second at most, within their time.  Then they are killed, and a line
// after CMD's output gives their loops per microsecond while CMD ran and
// while they were alone (0 without -a, or when their time left none).  Each
// spinner spins for SECONDS at most (default 60), so that a command it
// starves ends once it does.  The exit status is CMD's.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "timing.h"

using counter = std::atomic<std::uint64_t>;

[[noreturn]] static void fail(const char *what)
{
	fprintf(stderr, "tolvi-bench-spin: %s: %s\n", what, strerror(errno));
	exit(1);
}

[[noreturn]] static void usage()
{
	fputs("usage: tolvi-bench-spin [-a] [-t SECONDS] [-d RUN/PERIOD] CPU "
	      "COUNT NICE|fifoN CMD [ARG...]\n",
	    stderr);
	exit(2);
}

struct how {
	bool fifo;
	int value; // the nice value or the real-time priority
};

// RUN/PERIOD in ns, into run and period; false unless 0 < RUN <= PERIOD.
static bool parse_duty(const char *s, long long &run, long long &period)
{
	char *end;

	run = static_cast<long long>(strtod(s, &end) * 1e6);
	if (*end != '/')
		return false;
	period = static_cast<long long>(strtod(end + 1, &end) * 1e6);
	return *end == '\0' && run > 0 && run <= period;
}

static bool parse_how(const char *s, how &h)
{
	char *end;

	h.fifo = strncmp(s, "fifo", 4) == 0;
	if (h.fifo)
		s += 4;
	h.value = static_cast<int>(strtol(s, &end, 10));
	return *s != '\0' && *end == '\0';
}

// When the spinners spin: run ns of every period, from the start.
struct duty {
	long long run, period, start;
};

// Sleeps from the end of a spell of running to the next period.
static void rest(const duty &d, long long now)
{
	long long next = now + d.period - (now - d.start) % d.period;
	timespec ts = {static_cast<time_t>(next / 1000000000),
	    static_cast<long>(next % 1000000000)};

	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
	       EINTR)
		;
}

// A spinner's own process, on cpu at h until the end (ns), counting its
// loops in *loops; it dies with its parent.
[[noreturn]] static void spin(
    int cpu, how h, const duty &d, long long end, counter *loops)
{
	// Without a duty cycle the clock is read once every 65,536 loops, so
	// that its cost is lost in the spinning; with one, often enough to
	// keep to it.
	const std::uint64_t mask = d.run < d.period ? 0x3ff : 0xffff;

	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() == 1)
		_exit(1);
	if (allow_cpus(0, cpu) != 0)
		fail("sched_setaffinity");
	if (h.fifo) {
		sched_param p = {};
		p.sched_priority = h.value;
		if (sched_setscheduler(0, SCHED_FIFO, &p) != 0)
			fail("sched_setscheduler");
	} else if (setpriority(PRIO_PROCESS, 0, h.value) != 0) {
		fail("setpriority");
	}
	for (std::uint64_t n = 1;; n++) {
		loops->store(n, std::memory_order_relaxed);
		if ((n & mask) != 0)
			continue;
		long long now = now_ns();
		if (now > end)
			_exit(0);
		if ((now - d.start) % d.period >= d.run)
			rest(d, now);
	}
}

static std::uint64_t all_loops(const counter *loops, int n)
{
	std::uint64_t sum = 0;

	for (int i = 0; i < n; i++)
		sum += loops[i].load(std::memory_order_relaxed);
	return sum;
}

int main(int argc, char **argv)
{
	double seconds = 60;
	duty d = {1, 1, 0};
	bool alone_too = false;
	int opt;
	how h;

	while ((opt = getopt(argc, argv, "+at:d:")) != -1) {
		if (opt == 'a')
			alone_too = true;
		else if (opt == 't')
			seconds = atof(optarg);
		else if (opt != 'd' || !parse_duty(optarg, d.run, d.period))
			usage();
	}
	if (argc - optind < 4 || !parse_how(argv[optind + 2], h))
		usage();
	int cpu = atoi(argv[optind]), n = atoi(argv[optind + 1]);
	char **cmd = argv + optind + 3;
	if (n <= 0)
		usage();

	void *shared = mmap(nullptr, sizeof(counter) * n,
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED)
		fail("mmap");
	auto *loops = static_cast<counter *>(shared);
	d.start = now_ns();
	long long end = d.start + static_cast<long long>(seconds * 1e9);
	std::vector<pid_t> spinners;
	for (int i = 0; i < n; i++) {
		pid_t pid = fork();
		if (pid < 0)
			fail("fork");
		if (pid == 0)
			spin(cpu, h, d, end, &loops[i]);
		spinners.push_back(pid);
	}
	// All spin at their policy, and the scheduler has seen them do so.
	for (int i = 0; i < n; i++)
		while (loops[i].load(std::memory_order_relaxed) == 0)
			usleep(1000);
	usleep(100000);

	fflush(stdout);
	long long begin = now_ns();
	std::uint64_t before = all_loops(loops, n);
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		execvp(cmd[0], cmd);
		fail(cmd[0]);
	}
	int status;
	if (waitpid(pid, &status, 0) < 0)
		fail("waitpid");
	long long done = now_ns();
	std::uint64_t during = all_loops(loops, n);

	long long alone =
	    alone_too ? std::min({done - begin, 1'000'000'000LL, end - done})
	              : 0;
	if (alone > 0)
		usleep(static_cast<useconds_t>(alone / 1000));
	long long after_ns = now_ns();
	std::uint64_t after = all_loops(loops, n);
	for (pid_t s : spinners)
		kill(s, SIGKILL);
	for (pid_t s : spinners)
		waitpid(s, nullptr, 0);

	printf("%.3f %.3f\n",
	    static_cast<double>(during - before) * 1e3 /
	        static_cast<double>(done - begin),
	    alone > 0 ? static_cast<double>(after - during) * 1e3 /
	                    static_cast<double>(after_ns - done)
	              : 0.0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
