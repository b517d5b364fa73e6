/*
 * Where tolvi runs while it reads.  The driver runs each read on the
 * processor asked, by a cross-processor call that the reader waits for
 * unless it already runs there: a run of some 65,600 reads is several times
 * faster from there.  But there tolvi also queues behind that processor's
 * own work; behind spinners of a higher priority or a real-time task a run
 * takes minutes, while from elsewhere each read only interrupts that work
 * for a moment.
 *
 * So tolvi makes its first reads from the other processors it may run on,
 * timing them, then moves to the processor it reads and times the reads
 * there, the move included.  Once these have taken longer than they would
 * have from elsewhere, by more than a batch of reads, it goes back to the
 * other processors for the rest of the run.  A run then takes hardly longer
 * than it would from elsewhere, however busy the processor.
 *
 * A processor outside the allowed set (taskset, a cpuset, an isolated CPU)
 * is left alone, and so is any failure: the reads work from anywhere.
 */
#include "placement.h"

#include <ctime>

#include <sched.h>

/*
 * Sets of CPU numbers up to the largest that tolvi takes, 65535: contiguous
 * runs of cpu_set_t, as the CPU_*_S macros expect.
 */
static cpu_set_t elsewhere[65536 / CPU_SETSIZE]; /* allowed, but the one read */
static cpu_set_t there[65536 / CPU_SETSIZE];     /* the one read */

static enum { settled, sampling, watching } placement;

static const long sample_reads = 64; /* read from elsewhere first */
static const long check_every = 16;  /* reads between looks at the clock */
static const long slack_reads = 256; /* reads from elsewhere forgiven */

static long reads;            /* in the current phase */
static long long phase_start; /* ns, when tolvi moved there */
static long long last_look;   /* ns, at the last look at the clock */
static long long stretch_ns;  /* the fastest check_every reads elsewhere */

/* Through the vDSO this costs little beside a read. */
static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void placement_begin(int cpu)
{
	placement = settled;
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
	placement = sampling;
	reads = 0;
	last_look = now_ns();
}

/* The sample is taken: over to the processor read, timed from now. */
static void move_there(long long now)
{
	placement = settled;
	if (sched_setaffinity(0, sizeof(there), there) != 0)
		return;
	placement = watching;
	reads = 0;
	phase_start = now;
}

void placement_after_read(void)
{
	long long now;

	if (placement == settled || ++reads % check_every != 0)
		return;
	now = now_ns();
	if (placement == sampling) {
		/*
		 * Other work on those processors only ever adds time: the
		 * fastest stretch is what reads from elsewhere cost.
		 */
		if (reads == check_every || now - last_look < stretch_ns)
			stretch_ns = now - last_look;
		last_look = now;
		if (reads == sample_reads)
			move_there(now);
		return;
	}
	/* Per read, more than stretch_ns / check_every * (1 + slack / reads).
	 */
	if ((now - phase_start) * check_every >
	    (reads + slack_reads) * stretch_ns) {
		sched_setaffinity(0, sizeof(elsewhere), elsewhere);
		placement = settled;
	}
}
