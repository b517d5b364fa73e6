// Every read failing after the first N, through the device double: tolvi
// walks on, what it printed is the start of the full table, up to the last
// row whose reply came back, and it ends with the first failure and status 1.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "corpus.h"
#include "fixtures.h"
#include "run.h"

using device_double::query;
using device_double::replayed;
using device_double::run_tolvi;

namespace
{

replay::machine fixture()
{
	return corpus::load({"core-i5-2400", fixtures::core_i5, {}});
}

// The index of the first query that meets pred.
std::uint64_t first(const std::vector<query> &qs,
    const std::function<bool(const query &)> &pred)
{
	auto it = std::find_if(qs.begin(), qs.end(), pred);
	EXPECT_NE(it, qs.end());
	return static_cast<std::uint64_t>(it - qs.begin());
}

struct cut {
	const char *name;
	// How many reads succeed, given the queries of a full run.
	std::function<std::uint64_t(const std::vector<query> &)> reads;
};

void PrintTo(const cut &c, std::ostream *os)
{
	*os << c.name;
}

class ReadsAfter : public testing::TestWithParam<cut>
{
};

TEST_P(ReadsAfter, PrintsTheRowsReadBeforeTheFailureAndEndsWithStatus1)
{
	replay::machine m = fixture();
	auto full = run_tolvi(replayed(m), {});
	ASSERT_EQ(full.status, 0);
	ASSERT_EQ(full.queries.size(), full.reads);

	std::uint64_t n = GetParam().reads(full.queries);
	m.cpus[0].fault.reads_before_failure = n;
	auto r = run_tolvi(replayed(m), {});
	EXPECT_EQ(r.signal, 0);
	if (n == full.reads) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
	} else {
		char err[120];
		std::snprintf(err, sizeof(err),
		    "tolvi: read error at leaf %08x sub-leaf %08x: "
		    "Input/output error; failed reads: %llu\n",
		    full.queries[n].leaf, full.queries[n].subleaf,
		    static_cast<unsigned long long>(r.reads - n));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, err);
	}
	EXPECT_TRUE(full.out.starts_with(r.out)) << r.out;

	// A row is printed right after its reply is read, and a row's reply
	// is the last read of its leaf and sub-leaf.
	std::size_t rows = 0;
	for (const corpus::row &row : corpus::rows(full.out)) {
		auto last = std::find_if(full.queries.rbegin(),
		    full.queries.rend(), [&](const query &q) {
			    return q.leaf == row.leaf &&
			           q.subleaf == row.subleaf;
		    });
		if (static_cast<std::uint64_t>(full.queries.rend() - last) <= n)
			rows++;
	}
	EXPECT_EQ(corpus::rows(r.out).size(), rows)
	    << "after " << n << " reads";
}

auto leaf_is(std::uint32_t leaf, std::uint32_t sub = 0)
{
	return
	    [=](const query &q) { return q.leaf == leaf && q.subleaf == sub; };
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadsAfter,
    testing::Values(cut{"none", [](auto &) { return 0; }},
        cut{"range_0_probe_alone", [](auto &) { return 1; }},
        cut{"probe_and_unsupported_leaf", [](auto &) { return 2; }},
        cut{"first_row", [](auto &) { return 3; }},
        cut{"three_rows", [](auto &) { return 5; }},
        cut{"inside_leaf_4", [](auto &qs) { return first(qs, leaf_is(4, 2)); }},
        cut{"middle_of_the_basic_range",
            [](auto &qs) { return first(qs, leaf_is(7)); }},
        cut{"extended_base_probe",
            [](auto &qs) { return first(qs, leaf_is(0x80000000)); }},
        cut{"inside_the_extended_range",
            [](auto &qs) { return first(qs, leaf_is(0x80000004)); }},
        cut{"among_the_last_range_probes",
            [](auto &qs) { return qs.size() - 100; }},
        cut{"before_the_last_read", [](auto &qs) { return qs.size() - 1; }},
        cut{"never", [](auto &qs) { return qs.size(); }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
