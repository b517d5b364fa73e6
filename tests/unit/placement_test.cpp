// The placement policy alone, run against a model of a processor's reads: a
// read costs 30 us from elsewhere and ns_there (2 us, or slower) from the
// processor read; the first burst_reads reads cost burst_ns more; from the
// slow_from-th read on, reads there cost ns_there_slow; the wait_at-th read
// there, and every wait_every-th after it, waits wait_ns more; a move there
// costs ns_move.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "placement_policy.h"

namespace
{

constexpr long long ns_elsewhere = 30000;

struct placement_case {
	const char *name;
	long long ns_there = 2000, ns_move = 0;
	long burst_reads = 0;
	long long burst_ns = 0;
	long slow_from = -1;
	long long ns_there_slow = 0;
	long wait_at = -1, wait_every = 0;
	long long wait_ns = 0;
	bool goes_back = false;
};

void PrintTo(const placement_case &c, std::ostream *os)
{
	*os << c.name;
}

// What read number i (from 1) costs, from there or elsewhere.
long long read_ns(const placement_case &c, long i, bool there)
{
	long long ns = !there                                 ? ns_elsewhere
	               : c.slow_from >= 0 && i >= c.slow_from ? c.ns_there_slow
	                                                      : c.ns_there;
	if (i <= c.burst_reads)
		ns += c.burst_ns;
	if (there && c.wait_at >= 0 && i >= c.wait_at &&
	    (i == c.wait_at ||
	        (c.wait_every > 0 && (i - c.wait_at) % c.wait_every == 0)))
		ns += c.wait_ns;
	return ns;
}

struct model_run {
	std::vector<std::string> moves;
	long long ns = 0;
	long looks = 0;
};

// The reads of a run, with the policy's moves carried out as they come.
model_run run(const placement_case &c, long reads)
{
	model_run r;
	placement_state s{};
	bool there = false;
	placement_start(&s, 0);
	for (long i = 1; i <= reads; i++) {
		r.ns += read_ns(c, i, there);
		if (++s.reads != s.next_look)
			continue;
		r.looks++;
		switch (placement_look(&s, r.ns, 0)) {
		case placement_move_there:
			r.moves.emplace_back("there");
			there = true;
			r.ns += c.ns_move;
			break;
		case placement_go_back:
			r.moves.emplace_back("back");
			there = false;
			break;
		case placement_sample_elsewhere:
		case placement_stay:
			break;
		}
	}
	return r;
}

class Placement : public testing::TestWithParam<placement_case>
{
};

// The reader stays on the processor it reads while that pays, and else goes
// back to the others for good: a run never takes much longer than from
// elsewhere.
TEST_P(Placement, GoesBackOnceReadsThereCostMoreThanFromElsewhere)
{
	const placement_case &c = GetParam();
	const long reads = 40000;
	model_run r = run(c, reads);

	std::vector<std::string> want = {"there"};
	if (c.goes_back)
		want.emplace_back("back");
	EXPECT_EQ(r.moves, want);
	// Where the vDSO can't read the clock, each look is a system call:
	// every stretch over the sample and the first batch there, then one a
	// batch.
	EXPECT_LE(r.looks, placement_sample_reads / placement_stretch +
	                       placement_batch / placement_stretch +
	                       reads / placement_batch);
	// Longer, when it goes back, by the forgiven reads from elsewhere, one
	// batch of reads there and the one wait that it noticed at most.
	long long there = std::max(c.ns_there, c.ns_there_slow);
	if (c.goes_back)
		EXPECT_LE(r.ns, (reads + placement_slack_reads) * ns_elsewhere +
		                    placement_batch * there + c.ns_move +
		                    c.burst_reads * c.burst_ns + c.wait_ns);
	else
		EXPECT_LT(r.ns, reads * ns_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Policy, Placement,
    testing::Values(placement_case{.name = "idle"},
        placement_case{.name = "moving_there_waits",
            .ns_move = 1000000000,
            .goes_back = true},
        placement_case{
            .name = "slower_there", .ns_there = 60000, .goes_back = true},
        // Other work on the processors elsewhere while the first reads are
        // made there makes them no cheaper a place to stay.
        placement_case{.name = "slower_there_after_a_burst_elsewhere",
            .ns_there = 60000,
            .burst_reads = 16,
            .burst_ns = 3000000,
            .goes_back = true},
        placement_case{.name = "slower_there_later",
            .slow_from = 20000,
            .ns_there_slow = 100000,
            .goes_back = true},
        // Soon after the move, a wait worth fewer reads from elsewhere than
        // a batch, and one worth more; late in the run, when what the
        // reads there saved pays for it.
        placement_case{
            .name = "one_short_wait", .wait_at = 100, .wait_ns = 100 * 30000LL},
        placement_case{.name = "one_long_wait",
            .wait_at = 100,
            .wait_ns = 1000 * 30000LL,
            .goes_back = true},
        placement_case{.name = "one_long_wait_paid_for",
            .wait_at = 30000,
            .wait_ns = 1000 * 30000LL},
        // Time slices among spinners of its own priority: waits, but faster
        // than from elsewhere all the same.
        placement_case{.name = "waits_but_pays",
            .wait_at = 512,
            .wait_every = 512,
            .wait_ns = 5000000}),
    [](const auto &info) { return std::string(info.param.name); });

// Started on the processor read, where a read costs 2 us and, from the
// wait_from-th read on, wait_ns more spent waiting for a turn (none: the
// waits can't be told); elsewhere, 30 us.
struct staying_case {
	const char *name;
	long long wait_ns = 0;
	long wait_from = 1;
	bool waits_unknown = false;
	std::vector<std::string> moves = {};
	long left_by = 0; // the reads, at most, before it leaves
};

void PrintTo(const staying_case &c, std::ostream *os)
{
	*os << c.name;
}

class Staying : public testing::TestWithParam<staying_case>
{
};

// It stays while it waits for less than a quarter of its time, and else
// samples the others and goes on from there as a run started elsewhere.
TEST_P(Staying, LeavesToSampleOnceItWaitsForAQuarterOfItsTime)
{
	const staying_case &c = GetParam();
	const long reads = 40000;
	placement_state s{};
	long long ns = 0, waited = 0;
	long left = 0;
	bool there = true;
	std::vector<std::string> moves;

	placement_start_there(&s, 0, 0);
	for (long i = 1; i <= reads; i++) {
		long long wait = there && i >= c.wait_from ? c.wait_ns : 0;
		ns += (there ? 2000 : ns_elsewhere) + wait;
		waited += wait;
		if (++s.reads != s.next_look)
			continue;
		switch (placement_look(&s, ns, c.waits_unknown ? -1 : waited)) {
		case placement_sample_elsewhere:
			moves.emplace_back("elsewhere");
			there = false;
			left = i;
			break;
		case placement_move_there:
			moves.emplace_back("there");
			there = true;
			break;
		case placement_go_back:
			moves.emplace_back("back");
			there = false;
			break;
		case placement_stay:
			break;
		}
	}
	EXPECT_EQ(moves, c.moves);
	if (c.left_by > 0) {
		EXPECT_LE(left, c.left_by);
	}
}

INSTANTIATE_TEST_SUITE_P(Policy, Staying,
    testing::Values(staying_case{.name = "idle"},
        // A device's server in user space on the same processor.
        staying_case{.name = "waits_for_its_server", .wait_ns = 300},
        // Spinners there: a third of its time, or most of it.
        staying_case{.name = "shared",
            .wait_ns = 1000,
            .moves = {"elsewhere", "there"},
            .left_by = placement_batch},
        staying_case{.name = "busy",
            .wait_ns = 200000,
            .moves = {"elsewhere", "there", "back"},
            .left_by = placement_batch},
        staying_case{.name = "busy_later",
            .wait_ns = 6000,
            .wait_from = 20000,
            .moves = {"elsewhere", "there"},
            .left_by = 20000 + 2 * 2500 + placement_batch},
        staying_case{.name = "waits_unknown",
            .waits_unknown = true,
            .moves = {"elsewhere", "there"},
            .left_by = placement_batch}),
    [](const auto &info) { return std::string(info.param.name); });

struct bounds_case {
	const char *name;
	placement_bounds bounds;
	bool may_move;
};

void PrintTo(const bounds_case &c, std::ostream *os)
{
	*os << c.name;
}

class Bounds : public testing::TestWithParam<bounds_case>
{
};

// The reader moves only where something is sure to give it a turn there
// behind real-time work, however long that work runs.
TEST_P(Bounds, MovesThereOnlyWhereItCanComeBack)
{
	const bounds_case &c = GetParam();
	EXPECT_EQ(placement_may_move_there(&c.bounds), c.may_move);
}

INSTANTIATE_TEST_SUITE_P(Policy, Bounds,
    testing::Values(bounds_case{"throttled",
                        {true, "6.1.0-28-amd64", 950000, 1000000}, true},
        bounds_case{"throttled_to_nothing", {true, "5.10.0", 0, 1000000}, true},
        bounds_case{"throttling_off", {true, "6.1.0", -1, 1000000}, false},
        bounds_case{"throttling_whole_period",
            {true, "6.11.11", 1000000, 1000000}, false},
        bounds_case{"throttling_unknown", {true, "6.1.0", -2, -2}, false},
        bounds_case{"fair_server", {true, "6.12.0", -1, 1000000}, true},
        bounds_case{"fair_server_later", {true, "7.3.0-fc", -1, -2}, true},
        bounds_case{"fair_server_two_digits", {true, "10.1", -1, 0}, true},
        bounds_case{"release_unknown", {true, "", -1, 1000000}, false},
        bounds_case{"real_time", {false, "6.12.0", 950000, 1000000}, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
