// What a replayed processor answers, rule by rule, to queries its dump
// lists and to queries it doesn't.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "parsed.h"

using replay::regs;

namespace
{

// Intel, highest basic leaf 0xd: leaves 2, 3, 5 and 7 to 0xa are
// unlisted inside range 0; leaf 0x1f lacks its sub-leaf 0; range
// 0x40000000's base reports no leaf inside it; 0x80000026 lies past the
// extended range's 0x80000008.
const char intel[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69 [GenuineIntel]\n"
    "CPUID 00000001: 000B0671-00800800-7FFAFBBF-BFEBFBFF\n"
    "CPUID 00000004: FC004121-02C0003F-0000003F-00000000 [SL 00]\n"
    "CPUID 00000004: FC004122-01C0003F-0000003F-00000000 [SL 01]\n"
    "CPUID 00000006: 00DFCFF7-00000002-00000409-00000003\n"
    "CPUID 0000000B: 00000001-00000002-00000100-0000002A [SL 00]\n"
    "CPUID 0000000B: 00000007-00000020-00000201-0000002A [SL 01]\n"
    "CPUID 0000000C: 00000000-00000000-00000000-00000000\n"
    "CPUID 0000000D: 00000207-00000340-00000A88-00000000 [SL 00]\n"
    "CPUID 0000000D: 00000100-00000240-00000000-00000000 [SL 02]\n"
    "CPUID 0000001F: 00000007-00000020-00000201-0000002B [SL 01]\n"
    "CPUID 40000000: 00000000-00000000-00000000-00000000\n"
    "CPUID 80000000: 80000008-00000000-00000000-00000000\n"
    "CPUID 80000001: 00000000-00000000-00000121-2C100000\n"
    "CPUID 80000026: 00000001-00000002-00000100-0000002C [SL 00]\n";

// Intel whose highest basic leaf isn't listed.
const char intel_without_top[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 00000005-756E6547-6C65746E-49656E69\n"
    "CPUID 00000001: 000B0671-00800800-7FFAFBBF-BFEBFBFF\n";

// Intel whose highest basic leaf ignores the sub-leaf.
const char intel_flat_top[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 00000001-756E6547-6C65746E-49656E69\n"
    "CPUID 00000001: 000B0671-00800800-7FFAFBBF-BFEBFBFF\n";

// Not Intel by one letter.
const char almost_intel[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 00000001-756E6547-6C65746E-49656E68\n"
    "CPUID 00000001: 000B0671-00800800-7FFAFBBF-BFEBFBFF\n";

const char amd[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 0000000D-68747541-444D4163-69746E65 [AuthenticAMD]\n"
    "CPUID 0000000D: 00000207-00000340-00000380-00000000 [SL 00]\n"
    "CPUID 80000000: 80000008-68747541-444D4163-69746E65\n";

const regs leaf_d0{0x207, 0x340, 0xa88, 0}, leaf_d2{0x100, 0x240, 0, 0};
const regs leaf_1{0x000b0671, 0x00800800, 0x7ffafbbf, 0xbfebfbff};

struct rule_case {
	const char *what;
	const char *dump;
	std::uint32_t leaf, subleaf;
	regs want;
};

void PrintTo(const rule_case &c, std::ostream *os)
{
	*os << c.what;
}

class Rules : public testing::TestWithParam<rule_case>
{
};

TEST_P(Rules, Answer)
{
	const rule_case &c = GetParam();
	EXPECT_EQ(replay::answer(parsed_cpu(c.dump), c.leaf, c.subleaf), c.want)
	    << c.what << ": leaf " << std::hex << c.leaf << " sub-leaf "
	    << c.subleaf;
}

INSTANTIATE_TEST_SUITE_P(Replay, Rules,
    testing::Values(
        // 1: the listed line.
        rule_case{"1 listed", intel, 0x4, 1, {0xfc004122, 0x01c0003f, 0x3f, 0}},
        rule_case{"1 listed", intel, 0xd, 2, leaf_d2},
        rule_case{"1 listed outside any range", intel, 0x80000026, 0,
            {1, 2, 0x100, 0x2c}},
        // 2: one line without a note answers every sub-leaf.
        rule_case{"2 flat", intel, 0x1, 7, leaf_1},
        rule_case{"2 flat", intel, 0x6, 0xffffffff, {0x00dfcff7, 2, 0x409, 3}},
        // 3: unlisted sub-leaves of a leaf listed by sub-leaf.
        rule_case{"3 zeros", intel, 0x4, 2, {}},
        rule_case{"3 zeros in a gap", intel, 0xd, 1, {}},
        rule_case{"3 topology", intel, 0xb, 2, {0, 0, 2, 0x2a}},
        rule_case{"3 topology keeps ECX's low byte", intel, 0xb, 0x1ff,
            {0, 0, 0xff, 0x2a}},
        rule_case{"3 topology without sub-leaf 0", intel, 0x1f, 0, {}},
        rule_case{
            "3 topology without sub-leaf 0", intel, 0x1f, 5, {0, 0, 5, 0}},
        rule_case{
            "3 topology 0x80000026", intel, 0x80000026, 3, {0, 0, 3, 0x2c}},
        // 4: unlisted leaves inside a reported range.
        rule_case{"4 in range 0", intel, 0x2, 0, {}},
        rule_case{"4 in range 0, top leaf", intel_without_top, 0x5, 0, {}},
        rule_case{"4 in the extended range", intel, 0x80000008, 3, {}},
        // 5: past the ranges, Intel answers with its highest basic leaf.
        rule_case{"5 Intel", intel, 0xe, 0, leaf_d0},
        rule_case{"5 Intel, same sub-leaf", intel, 0xe, 2, leaf_d2},
        rule_case{"5 Intel, sub-leaf unlisted there", intel, 0xe, 1, {}},
        rule_case{"5 Intel, base reports no leaf in range", intel, 0x40000001,
            0, leaf_d0},
        rule_case{
            "5 Intel, past the extended range", intel, 0x80000009, 2, leaf_d2},
        rule_case{"5 Intel, unlisted range", intel, 0x8fffffff, 0, leaf_d0},
        rule_case{"5 Intel, top leaf unlisted", intel_without_top, 0x6, 0, {}},
        rule_case{
            "5 Intel, flat top leaf", intel_flat_top, 0x30000000, 9, leaf_1},
        rule_case{"5 not quite Intel", almost_intel, 0x2, 0, {}},
        rule_case{"5 AMD", amd, 0xe, 0, {}},
        rule_case{"5 AMD", amd, 0x80000009, 0, {}}),
    [](const testing::TestParamInfo<rule_case> &info) {
	    // A rule has several cases: the leaf and sub-leaf tell them apart.
	    char at[32];
	    std::snprintf(
	        at, sizeof(at), " %x %x", info.param.leaf, info.param.subleaf);
	    return names::slug(std::string(info.param.what) + at);
    });

TEST(Replay, ProcessorWithoutLeavesAnswersZeros)
{
	EXPECT_EQ(replay::answer(replay::processor{}, 0, 0), regs{});
	EXPECT_EQ(replay::answer(parsed_cpu("------[ Logical CPU #0 ]------\n"),
	              0x80000000, 0),
	    regs{});
}

} // namespace
