// FAULT directives: read in either format, kept with their processor, and
// applied by read_fails().
#include <gtest/gtest.h>

#include <string>

#include "parsed.h"

using replay::faults;
using replay::open_fault;

namespace
{

// Ends with a line end, so a test can append directives or a further section to it directly.
const std::string section0 = "------[ Logical CPU #0 ]------\n"
                             "CPUID 00000000: 0000000D-756E6547-6C65746E-"
                             "49656E69\n";
// Used with no rows under it: a directive right after the header still makes one processor, which
// parsed_cpu() insists on.
const std::string table_header = "Leaf     Subleaf    EAX            EBX  "
                                 "          ECX            EDX            \n";

TEST(Faults, StayWithTheirProcessor)
{
	// Listed out of order and repeated, among the register lines.
	std::string text =
	    section0 + "------[ Logical CPU #1 ]------\n"
	               "FAULT read 80000000\n"
	               "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n"
	               "FAULT read 4 [SL 1]\n"
	               "\tFAULT  read  4  [SL 01]  \n"
	               "FAULT read 4\n"
	               "FAULT reads-after 18446744073709551615\n"
	               "FAULT open EACCES\n";
	replay::machine m = parsed(text);

	ASSERT_EQ(m.cpus.size(), 2u);
	// Directives belong to the section they stand in, so processor 0 has none of those under #1,
	// even the one that precedes that section's register line.
	EXPECT_EQ(m.cpus[0].fault, faults{});
	// Four FAULT read lines leave three entries: [SL 1] and [SL 01] are one sub-leaf, and leaf 4
	// without a sub-leaf stays apart as nullopt. The count is 2^64 - 1, the largest a 64-bit one
	// can be.
	faults want{open_fault::denied,
	    {{4, std::nullopt}, {4, 1}, {0x80000000, std::nullopt}},
	    18446744073709551615u};
	EXPECT_EQ(m.cpus[1].fault, want);
	EXPECT_EQ(m.cpus[1].leaves, m.cpus[0].leaves);
}

TEST(Faults, OpenFaultsInEitherFormat)
{
	const std::pair<const char *, open_fault> kinds[] = {
	    {"ENXIO", open_fault::no_cpu},
	    {"EIO", open_fault::no_cpuid},
	    {"EACCES", open_fault::denied},
	};
	for (auto [name, kind] : kinds) {
		std::string line = std::string("FAULT open ") + name + "\n";
		EXPECT_EQ(parsed_cpu(section0 + line).fault.open, kind) << name;
		EXPECT_EQ(parsed_cpu(table_header + line).fault.open, kind)
		    << name;
	}
}

struct read_case {
	std::uint32_t leaf, subleaf;
	// Reads already made, so 0 asks about the first read.
	std::uint64_t reads_before;
	bool fails;
};

TEST(Faults, ReadFails)
{
	// Leaves and sub-leaves are hex, but the reads-after count is decimal: d is 0xd, and 100 is a
	// hundred.
	replay::processor p =
	    parsed_cpu(table_header + "FAULT read 80000000\n"
	                              "FAULT read 4 [SL 01]\n"
	                              "FAULT read d [SL 0]\n"
	                              "FAULT read d [SL ffffffff]\n"
	                              "FAULT reads-after 100\n");
	// A leaf named alone fails at every sub-leaf, as 80000000 does at 0 and 7. Sub-leaf ffffffff
	// is an ordinary value, not a mark for any sub-leaf: leaf 0xd still answers at 1.
	const read_case cases[] = {
	    {4, 1, 0, true},
	    {4, 0, 0, false},
	    {4, 2, 0, false},
	    {0xd, 0, 0, true},
	    {0xd, 1, 0, false},
	    {0xd, 0xffffffff, 0, true},
	    {0x80000000, 0, 0, true},
	    {0x80000000, 7, 0, true},
	    {0x80000001, 0, 0, false},
	    {3, 0, 0, false},
	    {1, 0, 99, false}, // the 100th read
	    {1, 0, 100, true}, // the 101st
	    {1, 0, UINT64_MAX, true},
	};
	for (const read_case &c : cases)
		EXPECT_EQ(
		    replay::read_fails(p, c.leaf, c.subleaf, c.reads_before),
		    c.fails)
		    << std::hex << c.leaf << " " << c.subleaf << std::dec
		    << " after " << c.reads_before << " reads";
}

TEST(Faults, ReadsAfterZeroFailsTheFirstRead)
{
	// A limit of zero must stay distinct from no limit, which the next test covers.
	replay::processor p = parsed_cpu(section0 + "FAULT reads-after 0\n");
	EXPECT_TRUE(replay::read_fails(p, 0, 0, 0));
}

TEST(Faults, NoFaultsNoFailures)
{
	replay::processor p = parsed_cpu(section0);
	EXPECT_FALSE(replay::read_fails(p, 0, 0, 0));
	EXPECT_FALSE(replay::read_fails(p, 0, 0, UINT64_MAX));
}

} // namespace
