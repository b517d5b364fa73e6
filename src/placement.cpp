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
 * when that doesn't pay, as placement_policy.cpp decides; this file carries
 * the decisions out.
 *
 * A processor outside the allowed set (taskset, a cpuset, an isolated CPU)
 * is left alone, and so is any failure: the reads work from anywhere.
 */
#include "placement.h"
#include "placement_policy.h"

#include <cstdint>
#include <ctime>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

/*
 * Sets of CPU numbers up to the largest that tolvi takes, 65535: contiguous
 * runs of cpu_set_t, as the CPU_*_S macros expect.
 */
static cpu_set_t elsewhere[65536 / CPU_SETSIZE]; /* allowed, but the one read */
static cpu_set_t there[65536 / CPU_SETSIZE];     /* the one read */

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
static bool slice_shortened;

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

	if (syscall(SYS_sched_getattr, 0, &own_attr, sizeof(own_attr), 0) !=
	        0 ||
	    (own_attr.sched_policy != SCHED_OTHER &&
	        own_attr.sched_policy != SCHED_BATCH))
		return;
	attr = own_attr;
	attr.sched_runtime = 100000; /* ns, the least the kernel takes */
	slice_shortened = syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

static void restore_slice(void)
{
	if (slice_shortened)
		syscall(SYS_sched_setattr, 0, &own_attr, 0);
	slice_shortened = false;
}

/* Through the vDSO this costs little beside a read. */
static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void placement_begin(int cpu)
{
	placement_settle(&policy);
	restore_slice();
	if (cpu < 0 ||
	    sched_getaffinity(0, sizeof(elsewhere), elsewhere) != 0 ||
	    !CPU_ISSET_S(cpu, sizeof(elsewhere), elsewhere))
		return;
	CPU_CLR_S(cpu, sizeof(elsewhere), elsewhere);
	CPU_ZERO_S(sizeof(there), there);
	CPU_SET_S(cpu, sizeof(there), there);
	if (CPU_COUNT_S(sizeof(elsewhere), elsewhere) == 0 ||
	    sched_setaffinity(0, sizeof(elsewhere), elsewhere) != 0)
		return;
	placement_start(&policy, now_ns());
}

static void move_there(void)
{
	shorten_slice();
	if (sched_setaffinity(0, sizeof(there), there) != 0) {
		restore_slice();
		placement_settle(&policy);
	}
}

static void go_back(void)
{
	if (sched_setaffinity(0, sizeof(elsewhere), elsewhere) == 0)
		restore_slice();
}

static void look(void)
{
	switch (placement_look(&policy, now_ns())) {
	case placement_move_there:
		move_there();
		break;
	case placement_go_back:
		go_back();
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
