// A read that fails leaves the walk as it was, but not the outcome: after the
// table, one line names the first failure and the count, and the status is 1.
#include <cerrno>

#include <gtest/gtest.h>

#include "sketch.h"

using device_double::output;
using device_double::run_tolvi;

namespace
{

// Leaf 2 with two sub-leaves, leaf 0xd naming component 2, an extended range.
std::map<key, cpuid_regs> processor()
{
	return {{{0, 0}, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69}},
	    {{2, 0}, {1, 2, 3, 4}}, {{2, 1}, {5, 6, 7, 8}},
	    {{0xd, 0}, {0x7, 0x340, 0x340, 0}}, {{0xd, 1}, {0xf, 0, 0, 0}},
	    {{0xd, 2}, {0x100, 0x240, 0, 0}},
	    {{0x80000000, 0}, {0x80000001, 0, 0, 0}}};
}

// The sketched processor, with the given reads failing with the given errno
// (0 for a short read).
device_double::answers failing(std::map<key, int> errors)
{
	auto base = sketch(processor());
	return [base, errors = std::move(errors)](int cpu, std::uint32_t leaf,
	           std::uint32_t sub) -> std::optional<cpuid_regs> {
		auto e = errors.find({leaf, sub});
		if (e == errors.end())
			return base(cpu, leaf, sub);
		errno = e->second;
		return std::nullopt;
	};
}

struct error_case {
	const char *name;
	std::map<key, int> errors;
	const char *err;
};

class ReadErrors : public testing::TestWithParam<error_case>
{
};

TEST_P(ReadErrors, AreReportedAfterTheTableWithStatus1)
{
	auto whole = run_tolvi(failing({}), {});
	ASSERT_EQ(whole.status, 0);
	ASSERT_EQ(whole.err, "");

	// The walk goes on past the failure: the last range is still read.
	auto r = run_tolvi(failing(GetParam().errors), {});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, GetParam().err);
	EXPECT_EQ(r.queries.back(), whole.queries.back());
}

INSTANTIATE_TEST_SUITE_P(Walk, ReadErrors,
    testing::Values(error_case{"range_base", {{{0x80000000, 0}, EIO}},
                        "tolvi: read error at leaf 80000000 sub-leaf 00000000: "
                        "Input/output error; failed reads: 1\n"},
        error_case{"far_range_base", {{{0x12340000, 0}, EIO}},
            "tolvi: read error at leaf 12340000 sub-leaf 00000000: "
            "Input/output error; failed reads: 1\n"},
        error_case{"unsupported_leaf", {{{0xe, 0}, EIO}},
            "tolvi: read error at leaf 0000000e sub-leaf 00000000: "
            "Input/output error; failed reads: 1\n"},
        // Leaf 2's sub-leaf 1 is not read when its sub-leaf 0 fails.
        error_case{"subleaf_0", {{{2, 0}, EIO}},
            "tolvi: read error at leaf 00000002 sub-leaf 00000000: "
            "Input/output error; failed reads: 1\n"},
        // Sub-leaf 2 would have ended the leaf anyway.
        error_case{"last_subleaf", {{{2, 2}, EIO}},
            "tolvi: read error at leaf 00000002 sub-leaf 00000002: "
            "Input/output error; failed reads: 1\n"},
        error_case{"xsave_subleaf_1", {{{0xd, 1}, EIO}},
            "tolvi: read error at leaf 0000000d sub-leaf 00000001: "
            "Input/output error; failed reads: 1\n"},
        error_case{"named_subleaf", {{{0xd, 2}, EIO}},
            "tolvi: read error at leaf 0000000d sub-leaf 00000002: "
            "Input/output error; failed reads: 1\n"},
        error_case{"short_read", {{{0x80000001, 0}, 0}},
            "tolvi: read error at leaf 80000001 sub-leaf 00000000: "
            "short read; failed reads: 1\n"},
        error_case{"offline", {{{1, 0}, ENXIO}},
            "tolvi: read error at leaf 00000001 sub-leaf 00000000: "
            "No such device or address; failed reads: 1\n"},
        error_case{"first_of_three",
            {{{0x80000000, 0}, EIO}, {{2, 1}, ENXIO}, {{0xffff0000, 0}, 0}},
            "tolvi: read error at leaf 00000002 sub-leaf 00000001: "
            "No such device or address; failed reads: 3\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The read error comes after the table; a write error is told instead.
TEST(ReadErrors, GiveWayToAWriteError)
{
	auto r = run_tolvi(failing({{{2, 0}, EIO}}), {}, output::full);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tolvi: write error: No space left on device\n");
}

} // namespace
