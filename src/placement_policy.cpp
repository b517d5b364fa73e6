/*
 * tolvi makes its first reads from the other processors it may run on,
 * timing them, then moves to the processor it reads and times the reads
 * there, the move included.  Once these have taken longer than they would
 * have from elsewhere, by more than a batch of reads, it goes back to the
 * other processors for the rest of the run.  A run then takes hardly longer
 * than it would from elsewhere, however busy the processor.
 */
#include "placement_policy.h"

void placement_start(struct placement_state *s, long long now)
{
	s->phase = placement_sampling;
	s->reads = 0;
	s->next_look = placement_stretch;
	s->phase_start = now;
	s->last_look = now;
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

enum placement_move placement_look(struct placement_state *s, long long now)
{
	switch (s->phase) {
	case placement_sampling:
		return sample(s, now);
	case placement_watching:
		return watch(s, now);
	case placement_settled:
		break;
	}
	return placement_stay;
}
