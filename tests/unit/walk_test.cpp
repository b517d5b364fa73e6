// Which ranges, leaves and sub-leaves the walk shows.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "sketch.h"

using device_double::run_tolvi;

namespace
{

// Leaf 0 of a processor whose highest basic leaf is max.
std::map<key, cpuid_regs> basic(std::uint32_t max)
{
	// The other three registers are nonzero and fixed, so leaf 0 differs from the zeros that
	// unlisted leaves answer.
	return {{{0, 0}, {max, 0x756e6547, 0x6c65746e, 0x49656e69}}};
}

// The rows shown; a failed read makes the status 1.
std::vector<key> shown(const device_double::answers &replies, int status = 0)
{
	auto r = run_tolvi(replies, {});
	EXPECT_EQ(r.status, status) << r.err;
	return rows(r.out);
}

// Sub-leaf 0 of the leaves first to last, both included. last must be below 0xffffffff, or l wraps
// to 0 and the loop never ends.
std::vector<key> leaves(std::uint32_t first, std::uint32_t last)
{
	std::vector<key> k;
	for (std::uint32_t l = first; l <= last; l++)
		k.emplace_back(l, 0);
	return k;
}

// Leaves 1 and 3 answer zeros and still get a row for sub-leaf 0. Leaf 2 has data there, but its
// zero sub-leaf 1 adds no row.
TEST(Walk, EveryBasicLeafGetsItsRowEvenWhenZero)
{
	auto p = basic(3);
	p[{2, 0}] = {0x10, 0, 0, 0};
	EXPECT_EQ(shown(sketch(p)), leaves(0, 3));
}

TEST(Walk, ProbesEveryRangeBaseOnce)
{
	auto r = run_tolvi(sketch(basic(0)), {});
	std::vector<std::uint32_t> bases;
	// A range base has its low 16 bits clear, which leaves 65536 possible bases from 0 to
	// 0xffff0000.
	for (const auto &q : r.queries)
		if ((q.leaf & 0xffff) == 0 && q.subleaf == 0)
			bases.push_back(q.leaf);
	ASSERT_EQ(bases.size(), 65536u + 1); // leaf 0 is walked as well
	EXPECT_EQ(bases.back(), 0xffff0000u);
}

// A processor with highest basic leaf 0, plus the replies in extra. A query in failing fails even
// when extra lists it, and a case with any such query expects status 1.
struct range_case {
	const char *name;
	std::map<key, cpuid_regs> extra;
	std::set<key> failing;
	std::vector<key> want; // rows past leaf 0
};

class Ranges : public testing::TestWithParam<range_case>
{
};

TEST_P(Ranges, Accepted)
{
	auto p = basic(0);
	for (const auto &[k, v] : GetParam().extra)
		p[k] = v;
	// Leaf 0 keeps its row whatever happens to the other range, so the cases list only what
	// follows it.
	std::vector<key> want = {{0, 0}};
	want.insert(want.end(), GetParam().want.begin(), GetParam().want.end());
	EXPECT_EQ(shown(sketch(p, GetParam().failing),
	              GetParam().failing.empty() ? 0 : 1),
	    want);
}

// EAX names 0x80000001 as the range's highest leaf, so an accepted range shows two rows, the
// second for a leaf that answers zeros.
const cpuid_regs ext{0x80000001, 1, 2, 3};

// A range is taken when its base's EAX lies in that same range: 0x80010000 has upper half 8001,
// not 8000, and 0x3fffffff falls just below 0x40000000. It is also refused when its base answers
// exactly as leaf 1 does, the first leaf past the highest basic leaf 0, since that is how this
// processor answers for a leaf it lacks.
INSTANTIATE_TEST_SUITE_P(Walk, Ranges,
    testing::Values(range_case{"extended", {{{0x80000000, 0}, ext}}, {},
                        {{0x80000000, 0}, {0x80000001, 0}}},
        range_case{"same_as_unsupported_leaf",
            {{{1, 0}, ext}, {{0x80000000, 0}, ext}}, {}, {}},
        // With leaf 1 unreadable there is no signature to reject by.
        range_case{"signature_unread", {{{1, 0}, ext}, {{0x80000000, 0}, ext}},
            {{1, 0}}, {{0x80000000, 0}, {0x80000001, 0}}},
        range_case{"highest_leaf_in_other_range",
            {{{0x80000000, 0}, {0x80010000, 0, 0, 0}}}, {}, {}},
        range_case{"highest_leaf_below_range",
            {{{0x40000000, 0}, {0x3fffffff, 0, 0, 0}}}, {}, {}},
        range_case{
            "base_read_fails", {{{0x80000000, 0}, ext}}, {{0x80000000, 0}}, {}},
        range_case{"leaf_read_fails", {{{0x80000000, 0}, ext}},
            {{0x80000001, 0}}, {{0x80000000, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Walk, RangeZeroIsNeverComparedWithTheSignature)
{
	// Leaf 1, the first unsupported leaf, answers exactly what leaf 0 does.
	auto p = basic(0);
	// If range 0 were held to the signature rule, this match would reject it and leave the table
	// without rows.
	p[{1, 0}] = p[{0, 0}];
	EXPECT_EQ(shown(sketch(p)), leaves(0, 0));
}

TEST(Walk, HighestBasicLeafPastRangeZeroStillRecordsTheSignature)
{
	// EAX lies inside range 0x10000, so that range can be refused only for matching the signature.
	const cpuid_regs sig{0x00010001, 7, 7, 7};
	auto p = basic(0x10005);
	// The signature is read one past the highest basic leaf, here 0x10005 + 1, although range 0
	// itself is refused and leaf 0 shows no row.
	p[{0x10006, 0}] = sig;

	auto rejected = p;
	rejected[{0x10000, 0}] = sig;
	EXPECT_TRUE(shown(sketch(rejected)).empty());

	auto accepted = p;
	// Only the other three registers differ from the signature, which is enough for the range to
	// be accepted, so the comparison must cover more than EAX.
	accepted[{0x10000, 0}] = {0x00010001, 8, 8, 8};
	EXPECT_EQ(shown(sketch(accepted)), leaves(0x10000, 0x10001));
}

// No 32-bit leaf follows 0xffffffff, so a walk that relied on passing the highest leaf would wrap
// to 0 and go on. The expected rows are leaf 0 and the 65536 leaves of the last range.
TEST(Walk, RangeEndingAtTheLastLeafEndsThere)
{
	auto p = basic(0);
	p[{0xffff0000, 0}] = {0xffffffff, 0, 0, 0};
	auto r = run_tolvi(sketch(p), {});
	ASSERT_EQ(r.status, 0);
	auto got = rows(r.out);
	ASSERT_EQ(got.size(), 1u + 65536u);
	EXPECT_EQ(got[1], key(0xffff0000, 0));
	EXPECT_EQ(got.back(), key(0xffffffff, 0));
}

struct subleaf_case {
	const char *name;
	std::uint32_t leaf;
	std::vector<cpuid_regs> subs; // sub-leaves 0, 1, ...; later ones zero
	std::uint32_t rows;           // rows shown for the leaf
};

class Subleaves : public testing::TestWithParam<subleaf_case>
{
};

TEST_P(Subleaves, StopWhereTheRuleSays)
{
	const subleaf_case &c = GetParam();
	std::uint32_t range = c.leaf & 0xffff0000;
	std::map<key, cpuid_regs> p;
	// Makes the leaf under test the highest of its range, so that the walk reaches it: through
	// leaf 0 for a basic leaf, otherwise through the base of its own range.
	if (range == 0) {
		p = basic(c.leaf);
	} else {
		p = basic(0);
		p[{range, 0}] = {c.leaf, 0, 0, 0};
	}
	for (std::uint32_t k = 0; k < c.subs.size(); k++)
		p[{c.leaf, k}] = c.subs[k];

	std::uint32_t got = 0;
	// Sub-leaves must appear from 0 upwards without gaps, so got serves both as the next one
	// expected and as the count.
	for (const key &k : shown(sketch(p)))
		if (k.first == c.leaf) {
			EXPECT_EQ(k.second, got);
			got++;
		}
	EXPECT_EQ(got, c.rows);
}

// Two different nonzero replies for rules that look only for zeros or repeats.
const cpuid_regs a{1, 2, 3, 4}, b{5, 6, 7, 8};
// The low five bits of EAX are the cache type: 1, 2 and 3 here. In the 0x1e0 used below they are
// 0, which ends leaf 4 even though other registers hold data.
const cpuid_regs l1d{0x121, 1, 1, 0}, l1i{0x122, 1, 1, 0}, l2{0x143, 1, 1, 0};
// Bits 8 to 15 of ECX are the level type, 1 and 2 here. An ECX of 2 or 0xff has type 0 and ends
// the topology leaves.
const cpuid_regs smt{1, 2, 0x100, 6}, core{4, 8, 0x201, 6};

// For leaf 7, EAX 2 means sub-leaves 0 to 2, so three rows appear though two are zero, and the
// data at 3 stays hidden. Leaf 2 follows the general rule: a zero reply or a repeat of sub-leaf 0
// ends it, while a repeat of the previous one does not. Cache leaf 4 is the reverse on repeats,
// ending at the second l1i but not at a second l1d.
INSTANTIATE_TEST_SUITE_P(Walk, Subleaves,
    testing::Values(subleaf_case{"cache_levels", 4, {l1d, l1i, l2}, 3},
        subleaf_case{
            "cache_null_type_with_data", 4, {l1d, {0x1e0, 1, 1, 1}}, 1},
        subleaf_case{"cache_repeat_of_previous", 4, {l1d, l1i, l1i, l2}, 2},
        subleaf_case{"cache_repeat_of_first_is_fine", 4, {l1d, l1i, l1d}, 3},
        subleaf_case{"features_none_past_0", 7, {{0, 1, 1, 1}, a}, 1},
        subleaf_case{"features_two_past_0", 7, {{2, 1, 1, 1}, {}, {}, a}, 3},
        subleaf_case{"topology_levels", 0xb, {smt, core}, 2},
        subleaf_case{"topology_past_last_level", 0xb,
            {smt, core, {0, 0, 2, 6}, {0, 0, 3, 6}}, 2},
        subleaf_case{"topology_low_ecx_ends_whatever_else", 0xb,
            {smt, {9, 9, 0xff, 9}, core}, 1},
        subleaf_case{"topology_repeat_of_first", 0xb, {smt, smt, core}, 1},
        subleaf_case{"topology_v2_past_last_level", 0x1f,
            {smt, core, {0, 0, 2, 6}, {0, 0, 3, 6}}, 2},
        subleaf_case{"amd_topology_past_last_level", 0x80000026,
            {smt, core, {0, 0, 2, 6}, {0, 0, 3, 6}}, 2},
        subleaf_case{"general_zero_ends", 2, {a, b, {}, a}, 2},
        subleaf_case{"general_repeat_of_first_ends", 2, {a, b, a, b}, 2},
        subleaf_case{"general_repeat_of_previous_goes_on", 2, {a, b, b}, 3},
        subleaf_case{
            "tlb_counts_like_features", 0x18, {{3, 1, 1, 1}, {}, {}, a}, 4},
        subleaf_case{"tlb_none_past_0", 0x18, {{0, 1, 1, 1}, a}, 1},
        // Only range 0's leaves 4, 7, 0xb, 0xd, 0x10, 0x18 and 0x23 have
        // rules of their own.
        subleaf_case{
            "leaf_4_of_other_range", 0x80000004, {l1d, {0x1e0, 1, 1, 1}}, 2},
        subleaf_case{"leaf_7_of_other_range", 0x80000007, {{0, 1, 1, 1}, a}, 2},
        subleaf_case{
            "leaf_b_of_other_range", 0x8000000b, {smt, {0, 0, 1, 6}}, 2},
        subleaf_case{"leaf_d_of_other_range", 0x8000000d,
            {{0xff, 0, 0, 0}, b, {}, a}, 2},
        subleaf_case{"leaf_10_of_other_range", 0x80000010,
            {{0, 0xff, 0, 0}, b, {}, a}, 2},
        subleaf_case{
            "leaf_18_of_other_range", 0x80000018, {{3, 1, 1, 1}, {}, a}, 1},
        subleaf_case{"leaf_23_of_other_range", 0x40000023,
            {{0xff, 0, 0, 0}, b, {}, a}, 2},
        subleaf_case{"leaf_20_of_range_0", 0x20, {{0, 0xff, 0, 0}, {}, a}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// For leaves whose sub-leaves are named by bits in a register, so the rows may have gaps and want
// lists the exact numbers.
struct named_case {
	const char *name;
	std::uint32_t leaf;
	std::map<std::uint32_t, cpuid_regs> subs; // by sub-leaf; others zero
	std::set<std::uint32_t> failing;
	std::vector<std::uint32_t> want; // the sub-leaves shown
};

class NamedSubleaves : public testing::TestWithParam<named_case>
{
};

TEST_P(NamedSubleaves, ShowEachNamedOneInOrder)
{
	const named_case &c = GetParam();
	std::map<key, cpuid_regs> p;
	std::set<key> failing;
	if (c.leaf < 0x10000) {
		p = basic(c.leaf);
	} else {
		p = basic(0);
		p[{c.leaf & 0xffff0000, 0}] = {c.leaf, 0, 0, 0};
	}
	for (const auto &[sub, r] : c.subs)
		p[{c.leaf, sub}] = r;
	for (std::uint32_t sub : c.failing)
		failing.insert({c.leaf, sub});

	auto r = run_tolvi(sketch(p, failing), {});
	std::vector<std::uint32_t> got;
	// Rows are collected in printed order, so the comparison checks the order as well as the
	// choice of sub-leaves.
	for (const key &k : rows(r.out))
		if (k.first == c.leaf)
			got.push_back(k.second);
	EXPECT_EQ(got, c.want);
}

// XSAVE components: x87 and SSE (bits 0, 1) live in the legacy area.
const cpuid_regs xcr0{0x2e7, 0xa88, 0xa88, 0}; // AVX, AVX-512, PKRU
// ECX and EDX are zero, so sub-leaf 1 adds no components to those sub-leaf 0 names.
const cpuid_regs xsave_features{0xf, 0x988, 0, 0};

// For leaf 0xd, EAX gives components 0 to 31 and EDX those from 32: EDX 0x80000001 names 32 and
// 63. Sub-leaf 1 adds more through ECX and EDX, so ECX 0x1900 names 8, 11 and 12. A named sub-leaf
// is shown even when zero, and one with data but no bit is not. A repeat of sub-leaf 0 or a failed
// read ends the leaf: with EAX 0xa7 and sub-leaf 5 failing, 7 is not shown.
INSTANTIATE_TEST_SUITE_P(Walk, NamedSubleaves,
    testing::Values(named_case{"xsave_bitmap_with_gaps", 0xd,
                        {{0, xcr0}, {1, xsave_features}, {2, a}, {5, a},
                            {6, {}}, {7, b}, {9, b}, {3, a}},
                        {}, {0, 1, 2, 5, 6, 7, 9}},
        named_case{"xsave_bits_in_edx", 0xd,
            {{0, {0x7, 0, 0, 0x80000001}}, {2, a}, {32, b}, {63, a}}, {},
            {0, 2, 32, 63}},
        named_case{"xsave_supervisor_bits_from_subleaf_1", 0xd,
            {{0, {0x7, 0, 0, 0}}, {1, {0xf, 0x100, 0x1900, 0x1}}, {2, a},
                {11, b}},
            {}, {0, 1, 2, 8, 11, 12, 32}},
        named_case{"xsave_subleaf_1_repeat_names_nothing", 0xd,
            {{0, {0x7, 0, 0x100, 0}}, {1, {0x7, 0, 0x100, 0}}, {2, a}}, {},
            {0, 2}},
        named_case{"xsave_ignoring_ecx", 0xd,
            {{0, {0x27, 1, 1, 0}}, {1, {0x27, 1, 1, 0}}, {2, {0x27, 1, 1, 0}},
                {5, a}},
            {}, {0}},
        named_case{"xsave_named_read_fails", 0xd,
            {{0, {0xa7, 0, 0, 0}}, {1, xsave_features}, {2, a}, {7, b}}, {5},
            {0, 1, 2}},
        named_case{"xsave_subleaf_1_read_fails", 0xd,
            {{0, {0x7, 0, 0, 0}}, {2, a}}, {1}, {0}},
        named_case{"pmu_bitmap", 0x23,
            {{0, {0x8000000b, 1, 1, 1}}, {3, a}, {31, b}, {2, b}}, {},
            {0, 1, 3, 31}},
        named_case{"pmu_repeat_ends", 0x23,
            {{0, {0xe, 1, 1, 1}}, {1, a}, {2, {0xe, 1, 1, 1}}, {3, b}}, {},
            {0, 1}},
        // Resource allocation: L3 (bit 1), L2 (2), memory bandwidth (3).
        named_case{"allocation_l2_only", 0x10, {{0, {0, 0x4, 0, 0}}, {2, b}},
            {}, {0, 2}},
        named_case{"allocation_l3_and_bandwidth", 0x10,
            {{0, {0, 0xa, 0, 0}}, {1, a}, {3, b}}, {}, {0, 1, 3}},
        // Sub-leaves whose bit is clear are not read: these would fail.
        named_case{"allocation_unnamed_not_read", 0x10,
            {{0, {0, 0x40, 0, 0}}, {6, a}}, {1, 2, 3, 4, 5, 7}, {0, 6}},
        named_case{"allocation_repeat_ends", 0x10,
            {{0, {0, 0xe, 0, 0}}, {1, a}, {2, {0, 0xe, 0, 0}}, {3, b}}, {},
            {0, 1}},
        named_case{"allocation_read_fails", 0x10,
            {{0, {0, 0xe, 0, 0}}, {1, a}, {3, b}}, {2}, {0, 1}},
        named_case{"qos_bitmap_in_ebx", 0x80000020,
            {{0, {0xff, 0x13, 0xff, 0xff}}, {1, a}, {2, b}, {4, {}}}, {},
            {0, 1, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Walk, FeatureLeafReadsOneSubleafPastWhatItShows)
{
	auto p = basic(7);
	p[{7, 0}] = {2, 0, 0, 0};
	auto r = run_tolvi(sketch(p), {});
	int asked = 0;
	for (const auto &q : r.queries)
		if (q.leaf == 7)
			asked++;
	// Sub-leaves 0 to 2 are shown and 3 is read as well. The signature read goes to leaf 8, so it
	// does not add to this count.
	EXPECT_EQ(asked, 4);
}

TEST(Walk, FailedSubleafReadEndsTheLeafOnly)
{
	auto p = basic(3);
	p[{2, 0}] = a;
	p[{2, 1}] = b;
	p[{2, 2}] = a;
	// Sub-leaf 2 fails after two rows of leaf 2 are out. Those rows stay, leaf 3 still follows,
	// and the failure shows in status 1.
	EXPECT_EQ(shown(sketch(p, {{2, 2}}), 1),
	    (std::vector<key>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 0}}));
}

TEST(Walk, FailedSubleafZeroReadSkipsTheLeafOnly)
{
	// With sub-leaf 0 unread, leaf 1 has no row at all, yet leaf 2 is still walked.
	EXPECT_EQ(shown(sketch(basic(2), {{1, 0}}), 1),
	    (std::vector<key>{{0, 0}, {2, 0}}));
}

TEST(Walk, LeafThatNeverEndsIsWalkedUntilAReadFails)
{
	auto p = basic(2);
	auto base = sketch(p);
	auto endless = [base](int cpu, std::uint32_t leaf,
	                   std::uint32_t sub) -> std::optional<cpuid_regs> {
		if (leaf != 2)
			return base(cpu, leaf, sub);
		if (sub == 1000)
			return std::nullopt;
		// The reply is never zero and never repeats sub-leaf 0, so the general rule finds no end.
		// Only the failure at sub-leaf 1000 stops it, after rows 0 to 999.
		return cpuid_regs{sub + 1, 0, 0, 0};
	};
	auto got = shown(endless, 1);
	EXPECT_EQ(std::count_if(got.begin(), got.end(),
	              [](const key &k) { return k.first == 2; }),
	    1000);
}

struct cut_case {
	const char *name;
	std::uint32_t leaf;
	std::function<cpuid_regs(std::uint32_t sub)> answer;
	bool cut; // whether sub-leaf 0x1000 would have been shown
};

class LongLeaves : public testing::TestWithParam<cut_case>
{
};

// Sub-leaves 0 to 0xfff are shown either way; sub-leaf 0x1000 is read, and a
// warning says when the rule would have shown it.  The next leaf follows.
TEST_P(LongLeaves, ShowAtMost4096Subleaves)
{
	const cut_case &c = GetParam();
	// The next leaf is the highest basic one and answers zeros, so its single row marks where the
	// long leaf stopped.
	auto base = sketch(basic(c.leaf + 1));
	auto long_leaf = [base, c](int cpu, std::uint32_t leaf,
	                     std::uint32_t sub) -> std::optional<cpuid_regs> {
		if (leaf != c.leaf)
			return base(cpu, leaf, sub);
		return c.answer(sub);
	};
	auto r = run_tolvi(long_leaf, {});
	EXPECT_EQ(r.status, 0);
	char warning[100];
	std::snprintf(warning, sizeof(warning),
	    "tolvi: leaf %08x goes on past sub-leaf 00000fff; the rest of it "
	    "is not shown\n",
	    c.leaf);
	// The whole of standard error is compared, so a leaf that ends by its rule exactly at the
	// limit must produce no message.
	EXPECT_EQ(r.err, c.cut ? warning : "");

	auto got = rows(r.out);
	auto first = std::find(got.begin(), got.end(), key(c.leaf, 0));
	// At most 4096 rows of the long leaf and the one of the leaf after it.
	ASSERT_LE(got.end() - first, 4097);
	for (std::uint32_t k = 0; k < 0x1000; k++)
		ASSERT_EQ(first[k], key(c.leaf, k));
	EXPECT_EQ(first[0x1000], key(c.leaf + 1, 0));

	// The highest sub-leaf asked for must be 0x1000: one read past the limit decides on the
	// warning, and nothing beyond it is read.
	std::uint32_t last_read = 0;
	for (const auto &q : r.queries)
		if (q.leaf == c.leaf)
			last_read = std::max(last_read, q.subleaf);
	EXPECT_EQ(last_read, 0x1000u);
}

cpuid_regs counting(std::uint32_t sub)
{
	return {sub + 1, 0, 0, 0};
}

// Every sub-leaf answers a count of n in EAX, as sub-leaf 0 of leaf 7 or
// 0x18 gives its highest sub-leaf.
std::function<cpuid_regs(std::uint32_t)> counted(std::uint32_t n)
{
	// The replies are identical, so these cases also need leaves 7 and 0x18 to go by the count and
	// not stop at a repeat.
	return [n](std::uint32_t) { return cpuid_regs{n, 1, 1, 1}; };
}

// A count of 0xfff means sub-leaves 0 to 0xfff, exactly 4096, so nothing is cut. In the topology
// case ECX keeps level type 1 but recurs after 256 sub-leaves; EDX carries the full number, so
// sub-leaf 0x100 is not a repeat of sub-leaf 0.
INSTANTIATE_TEST_SUITE_P(Walk, LongLeaves,
    testing::Values(cut_case{"general_never_ends", 2, counting, true},
        cut_case{"general_exactly_4096", 2,
            [](std::uint32_t sub) {
	            return sub < 0x1000 ? counting(sub) : cpuid_regs{};
            },
            false},
        cut_case{"features_count_all_ones", 7, counted(0xffffffff), true},
        cut_case{"tlb_count_all_ones", 0x18, counted(0xffffffff), true},
        cut_case{"features_count_fff", 7, counted(0xfff), false},
        cut_case{"topology_never_ends", 0xb,
            [](std::uint32_t sub) {
	            return cpuid_regs{0, 0, 0x100 | (sub & 0xff), sub};
            },
            true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
