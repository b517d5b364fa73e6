/*
 * tolvi makes its first reads from the other processors it may run on,
 * timing them, then moves to the processor it reads and times the reads
 * there, the move included.  Once these have taken longer than they would
 * have from elsewhere, by more than a batch of reads, it goes back to the
 * other processors for the rest of the run.  A run then takes hardly longer
 * than it would from elsewhere, however busy the processor.
 *
 * Started on the processor it reads, tolvi stays there first, for as long
 * as it hardly waits for its turns: nothing else wants that processor then,
 * and reads are cheaper there than from anywhere else.  To sample the
 * others it would have to wait for a turn on one of them, and where they
 * are few and busy (one processor of two, given to real-time work) that
 * wait is the longest part of the run.
 */
#include "placement_policy.h"

#include <cstdlib>

/*
 * Once there, tolvi runs only when that processor's scheduler gives it a
 * turn, and only then can it take itself away again: a timer or a signal
 * would wait for the same turn.  Reads from elsewhere never wait so, since
 * the cross-processor call interrupts whatever runs there.  An ordinary
 * task is sure of a turn behind real-time work where the kernel keeps it a
 * share, its fair server (Linux 6.12 on), or where real-time throttling
 * leaves the ordinary tasks part of each period; a real-time tolvi is sure
 * of none behind a task of a higher priority.
 */
static bool has_fair_server(const char *release)
{
	char *end;
	long major = strtol(release, &end, 10);
	long minor = *end == '.' ? strtol(end + 1, &end, 10) : -1;

	return major > 6 || (major == 6 && minor >= 12);
}

bool placement_may_move_there(const struct placement_bounds *b)
{
	if (!b->fair_policy)
		return false;
	if (has_fair_server(b->release))
		return true;
	return b->rt_runtime_us >= 0 && b->rt_runtime_us < b->rt_period_us;
}

void placement_start(struct placement_state *s, long long now)
{
	s->phase = placement_sampling;
	s->reads = 0;
	s->next_look = placement_stretch;
	s->phase_start = now;
	s->last_look = now;
}

void placement_start_there(
    struct placement_state *s, long long now, long long waited)
{
	s->phase = placement_staying;
	s->reads = 0;
	s->next_look = placement_batch; /* one wait early on is no share */
	s->phase_start = now;
	s->waited_start = waited;
}

void placement_settle(struct placement_state *s)
{
	s->phase = placement_settled;
	s->next_look = 0;
}

/*
 * Other work on those processors only ever adds time: the fastest stretch is
 * what reads from elsewhere cost.
 */
static enum placement_move sample(struct placement_state *s, long long now)
{
	if (s->reads == placement_stretch || now - s->last_look < s->stretch_ns)
		s->stretch_ns = now - s->last_look;
	s->last_look = now;
	if (s->reads < placement_sample_reads) {
		s->next_look = s->reads + placement_stretch;
		return placement_stay;
	}
	s->phase = placement_watching;
	s->reads = 0;
	s->next_look = placement_stretch;
	s->phase_start = now;
	return placement_move_there;
}

static enum placement_move watch(struct placement_state *s, long long now)
{
	/* Per read, more than stretch_ns / stretch * (1 + slack / reads) */
	if ((now - s->phase_start) * placement_stretch >
	    (s->reads + placement_slack_reads) * s->stretch_ns) {
		placement_settle(s);
		return placement_go_back;
	}
	s->next_look =
	    s->reads +
	    (s->reads < placement_batch ? placement_stretch : placement_batch);
	return placement_stay;
}

/*
 * The server of a device in user space, answering on the same processor,
 * has tolvi wait a tenth of its time or so; one spinner there, a third;
 * four, half.  Waits that can't be told end the stay.
 */
static enum placement_move stay(
    struct placement_state *s, long long now, long long waited)
{
	if (waited < 0 || (waited - s->waited_start) * placement_wait_share >
	                      now - s->phase_start) {
		placement_start(s, now);
		return placement_sample_elsewhere;
	}
	s->next_look = s->reads + placement_batch;
	return placement_stay;
}

enum placement_move placement_look(
    struct placement_state *s, long long now, long long waited)
{
	switch (s->phase) {
	case placement_staying:
		return stay(s, now, waited);
	case placement_sampling:
		return sample(s, now);
	case placement_watching:
		return watch(s, now);
	case placement_settled:
		break;
	}
	return placement_stay;
}
