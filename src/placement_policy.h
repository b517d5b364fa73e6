/*
 * When tolvi moves to the processor it reads and when it goes back: a
 * decision made from the count of reads, the clock and the time it has
 * waited for its turns alone, with no system call, so that it can be
 * followed (and tested) by itself.  placement.cpp carries the decisions out.
 */
#ifndef TOLVI_PLACEMENT_POLICY_H
#define TOLVI_PLACEMENT_POLICY_H

/*
 * The clock is read every stretch of reads while tolvi reads from elsewhere
 * and over its first batch there, where a busy processor shows; then once a
 * batch, since on a clock that the vDSO can't read (a guest's HPET) each
 * look costs more than a read.
 */
inline constexpr long placement_sample_reads = 64; /* from elsewhere first */
inline constexpr long placement_stretch = 16;      /* between early looks */
inline constexpr long placement_batch = 256;       /* between later looks */
inline constexpr long placement_slack_reads = 256; /* forgiven reads */
/* Started there, it stays while it waits less than this share of its time. */
inline constexpr long placement_wait_share = 4; /* a quarter */

enum placement_phase {
	placement_settled,  /* reads from wherever tolvi runs, for good */
	placement_sampling, /* reads from elsewhere, timing them */
	placement_watching, /* reads from the processor read, timing them */
	placement_staying,  /* reads from there, where it started, and waits */
};

enum placement_move {
	placement_stay,
	placement_move_there,       /* to the processor read */
	placement_go_back,          /* to the other processors, for good */
	placement_sample_elsewhere, /* to the other processors, to sample */
};

struct placement_state {
	enum placement_phase phase;
	long reads; /* in this phase */
	long
	    next_look; /* the count of reads at the next look; 0 when settled */
	long long phase_start;  /* ns, when the phase began */
	long long last_look;    /* ns, at the last look */
	long long stretch_ns;   /* the fastest stretch of reads elsewhere */
	long long waited_start; /* ns waited for a turn when staying began */
};

/*
 * What bounds tolvi's wait on the processor read behind real-time work
 * there, as the system reports it.
 */
struct placement_bounds {
	bool fair_policy;        /* tolvi is of the ordinary scheduling class */
	const char *release;     /* the kernel's, as uname(2) tells it */
	long long rt_runtime_us; /* real-time throttling: -1 off, or unknown */
	long long rt_period_us;
};

/* Whether tolvi may move to the processor read and be sure to come back. */
bool placement_may_move_there(const struct placement_bounds *b);

/* Starts the sample from elsewhere, at time now (ns). */
void placement_start(struct placement_state *s, long long now);

/*
 * Starts staying on the processor read, where tolvi runs already, at time
 * now, having waited for a turn waited ns so far.
 */
void placement_start_there(
    struct placement_state *s, long long now, long long waited);

/* No more looks and no more moves. */
void placement_settle(struct placement_state *s);

/*
 * The look at the clock due once s->reads has reached s->next_look: what to
 * do now, the state already being that after the move.  waited is the time
 * tolvi has waited for a turn so far, in ns (-1 when it can't be told),
 * read only while it stays where it started.
 */
enum placement_move placement_look(
    struct placement_state *s, long long now, long long waited);

#endif
