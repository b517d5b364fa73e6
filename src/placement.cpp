/*
 * Where tolvi runs while it reads.  The driver runs each read on the
 * processor asked, by a cross-processor call that the reader waits for
 * unless it already runs there: a run of some 65,600 reads is several times
 * faster from there.  But there tolvi also queues behind that processor's
 * own work; behind spinners of a higher priority or a real-time task a run
 * takes minutes, while from elsewhere each read only interrupts that work
 * for a moment.
 *
 * So tolvi reads first from elsewhere, then from there, and goes back
 * when that doesn't pay; started there, it first stays while it hardly
 * waits for its turns.  placement_policy.cpp decides; this file carries
 * the decisions out.
 *
 * A processor outside the allowed set (taskset, a cpuset, an isolated CPU,
 * or one numbered beyond this machine's, replayed in user space) is read
 * under the same policy from the processor tolvi runs on when it moves,
 * bound there.  A device served in user space answers from a thread on the
 * processor its reader runs on; a reader left free is woken on an idle
 * processor rather than the one its answer came from, so that every read
 * crosses processors both ways.  The kernel's cross-processor call costs
 * the same from any processor, and a busy one sends tolvi back.
 *
 * Any failure leaves tolvi where it runs: the reads work from anywhere.  A
 * processor that tolvi can't be sure to leave again it reads from elsewhere
 * alone.  Someone else's change to the allowed set ends tolvi's moves.
 */
#include "placement.h"

#include "cpu_limits.h"
#include "placement_policy.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

/*
 * Sets of CPU numbers up to the largest that tolvi takes: contiguous runs of
 * cpu_set_t, as the CPU_*_S macros expect.
 */
#define CPU_SETS ((highest_cpu + 1) / CPU_SETSIZE)
static cpu_set_t elsewhere[CPU_SETS]; /* allowed, but the one read */
static cpu_set_t there[CPU_SETS];     /* the one read, or where tolvi runs */
static cpu_set_t found[CPU_SETS];     /* as read before a move */
static bool there_where_it_runs;      /* the one read is not allowed */

static struct placement_state policy;

/*
 * The scheduling attributes in their first layout, that of sched_setattr(2),
 * which the C library of this system has no call for.
 */
struct sched_attr_v0 {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime; /* for the ordinary policies, the time slice */
	uint64_t sched_deadline;
	uint64_t sched_period;
};

static struct sched_attr_v0 own_attr; /* as tolvi found them */
static bool own_attr_known;
static bool slice_shortened;
static const uint64_t short_slice_ns = 100000; /* the least the kernel takes */

static long get_attr(struct sched_attr_v0 *attr)
{
	return syscall(SYS_sched_getattr, 0, attr, sizeof(*attr), 0);
}

static bool has_slice(uint32_t policy)
{
	return policy == SCHED_OTHER || policy == SCHED_BATCH;
}

/*
 * Behind a busy processor's own work the scheduler lets a newcomer wait
 * until a time slice of its own, weighed against theirs, falls due: behind
 * four spinners at nice -20, the move there took a second.  A shorter slice
 * (which Linux takes for the ordinary policies from 6.12 on, and ignores
 * before) brings tolvi's turn sooner, some 35 ms there, without giving it
 * more of the processor.  tolvi has its own slice again once it leaves.
 */
static void shorten_slice(void)
{
	struct sched_attr_v0 attr;

	if (!own_attr_known || !has_slice(own_attr.sched_policy))
		return;
	attr = own_attr;
	attr.sched_runtime = short_slice_ns;
	slice_shortened = syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

/*
 * Only the slice is tolvi's to put back, and only while it is the one tolvi
 * set: the rest of the attributes (a renice, a chrt) may have been changed
 * by someone else meanwhile, and are theirs to keep.
 */
static void restore_slice(void)
{
	/* Zeroed: memcheck takes the size field for read by sched_getattr. */
	struct sched_attr_v0 attr = {};

	if (!slice_shortened)
		return;
	slice_shortened = false;
	if (get_attr(&attr) != 0 || !has_slice(attr.sched_policy) ||
	    attr.sched_runtime != short_slice_ns)
		return;
	attr.sched_runtime = own_attr.sched_runtime;
	syscall(SYS_sched_setattr, 0, &attr, 0);
}

/* A number from a file of /proc/sys, or -2 when it can't be read. */
static long long sysctl_value(const char *path)
{
	char text[32];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n;

	if (fd < 0)
		return -2;
	n = pread(fd, text, sizeof(text) - 1, 0);
	close(fd);
	if (n <= 0)
		return -2;
	text[n] = '\0';
	return strtoll(text, NULL, 10);
}

static bool may_move_there(void)
{
	struct placement_bounds bounds;
	struct utsname system;

	own_attr_known = get_attr(&own_attr) == 0;
	bounds.fair_policy =
	    own_attr_known && (has_slice(own_attr.sched_policy) ||
	                          own_attr.sched_policy == SCHED_IDLE);
	bounds.release = uname(&system) == 0 ? system.release : "";
	bounds.rt_runtime_us =
	    sysctl_value("/proc/sys/kernel/sched_rt_runtime_us");
	bounds.rt_period_us =
	    sysctl_value("/proc/sys/kernel/sched_rt_period_us");
	return placement_may_move_there(&bounds);
}

/*
 * Whether the allowed set is still the one tolvi set last: a change since,
 * by an administrator's taskset or a cpuset, is theirs to keep, and tolvi
 * moves no more.
 */
static bool still_set(const cpu_set_t *set)
{
	return sched_getaffinity(0, sizeof(found), found) == 0 &&
	       CPU_EQUAL_S(sizeof(found), found, set);
}

/* Through the vDSO this costs little beside a read. */
static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The one processor tolvi moves to. */
static void set_there(int cpu)
{
	CPU_ZERO_S(sizeof(there), there);
	CPU_SET_S(cpu, sizeof(there), there);
}

/*
 * The time tolvi has waited for a turn on a processor, in ns, as the kernel
 * counts it (run_delay), or -1 when it can't be told.  The file stays open
 * for the looks that follow.
 */
static int schedstat_fd = -1;

static long long waited_ns(void)
{
	char text[96], *end, *waits_end;
	long long waits;
	ssize_t n;

	if (schedstat_fd < 0)
		schedstat_fd =
		    open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
	if (schedstat_fd < 0 ||
	    (n = pread(schedstat_fd, text, sizeof(text) - 1, 0)) <= 0)
		return -1;
	text[n] = '\0';
	strtoll(text, &end, 10); /* the time run */
	waits = strtoll(end, &waits_end, 10);
	return waits_end == end || waits < 0 ? -1 : waits;
}

/*
 * Started on the processor it reads, tolvi stays there, bound, while it
 * hardly waits for its turns (placement_policy.cpp).
 */
static bool stay_where_started(int cpu)
{
	long long waited;

	if (sched_getcpu() != cpu || (waited = waited_ns()) < 0 ||
	    sched_setaffinity(0, sizeof(there), there) != 0)
		return false;
	placement_start_there(&policy, now_ns(), waited);
	return true;
}

void placement_begin(int cpu)
{
	bool movable;

	placement_settle(&policy);
	restore_slice();
	if (cpu < 0 || sched_getaffinity(0, sizeof(elsewhere), elsewhere) != 0)
		return;
	/*
	 * Outside the allowed set tolvi already reads from elsewhere; bound to
	 * the one processor allowed, it already runs where it would move.
	 */
	there_where_it_runs = !CPU_ISSET_S(cpu, sizeof(elsewhere), elsewhere);
	if (there_where_it_runs) {
		if (CPU_COUNT_S(sizeof(elsewhere), elsewhere) < 2)
			return;
		movable = may_move_there();
	} else {
		CPU_CLR_S(cpu, sizeof(elsewhere), elsewhere);
		set_there(cpu);
		if (CPU_COUNT_S(sizeof(elsewhere), elsewhere) == 0)
			return;
		movable = may_move_there();
		if (movable && stay_where_started(cpu))
			return;
		if (sched_setaffinity(0, sizeof(elsewhere), elsewhere) != 0)
			return;
	}
	/*
	 * Where tolvi can't be sure to leave the processor read, it keeps off
	 * it: started there, it would wait there as long.
	 */
	if (movable)
		placement_start(&policy, now_ns());
}

/*
 * Makes the processor tolvi runs on now the one it moves to, if it is one of
 * the allowed set.
 */
static bool there_is_here(void)
{
	int here = sched_getcpu();

	if (here < 0 || !CPU_ISSET_S(here, sizeof(elsewhere), elsewhere))
		return false;
	set_there(here);
	return true;
}

static void move_there(void)
{
	if (!still_set(elsewhere) ||
	    (there_where_it_runs && !there_is_here())) {
		placement_settle(&policy);
		return;
	}
	shorten_slice();
	if (sched_setaffinity(0, sizeof(there), there) != 0) {
		restore_slice();
		placement_settle(&policy);
	}
}

static void go_back(void)
{
	if (!still_set(there) ||
	    sched_setaffinity(0, sizeof(elsewhere), elsewhere) == 0)
		restore_slice();
}

/* Off to sample the others, unless someone else has set tolvi's set since. */
static void sample_elsewhere(void)
{
	if (!still_set(there) ||
	    sched_setaffinity(0, sizeof(elsewhere), elsewhere) != 0)
		placement_settle(&policy);
}

static void look(void)
{
	long long waited = policy.phase == placement_staying ? waited_ns() : 0;

	switch (placement_look(&policy, now_ns(), waited)) {
	case placement_move_there:
		move_there();
		break;
	case placement_go_back:
		go_back();
		break;
	case placement_sample_elsewhere:
		sample_elsewhere();
		break;
	case placement_stay:
		break;
	}
}

/* Once settled, the count of reads never meets the next look again. */
void placement_after_read(void)
{
	if (++policy.reads == policy.next_look)
		look();
}
