// Reading the dumps of Debian's cpuid -r and libcpuid's cpuid_tool --save.
// The fixtures are the tools' own output in QEMU guests (Skylake-Server, 4
// CPUs; EPYC-Rome, 2), beside tolvi's tables of the same processors
// through the kernel's driver; and Debian 13's cpuid_tool 0.7.1 in the
// EPYC-Rome guest and on a Zen 5 virtual machine (15 CPUs, with tolvi's
// tables through cpuidfs).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "parsed.h"
#include "read_file.h"
#include "records.h"

using replay::regs;

namespace
{

const std::filesystem::path fixtures = TOLVI_REPLAY_FIXTURES;

replay::machine loaded(const std::filesystem::path &path)
{
	std::variant<replay::machine, replay::error> v = replay::load(path);
	if (auto *e = std::get_if<replay::error>(&v)) {
		ADD_FAILURE() << e->what();
		return {};
	}
	return std::get<replay::machine>(std::move(v));
}

struct peer_case {
	const char *what;
	const char *guest, *dump;
};

void PrintTo(const peer_case &c, std::ostream *os)
{
	*os << c.what;
}

class Peers : public testing::TestWithParam<peer_case>
{
};

// Every processor of the guest: tolvi's walk over the replayed dump shows
// each record that the driver's table shows, as recorded, and the records
// agree with the driver's table.
TEST_P(Peers, ReplayedDumpShowsItsRecordsAsTheDriver)
{
	const peer_case &c = GetParam();
	replay::machine dump = loaded(fixtures / c.guest / c.dump);
	replay::machine real = loaded(fixtures / c.guest / "tolvi");

	ASSERT_EQ(dump.cpus.size(), real.cpus.size());
	for (const std::string &d : records::check(dump, real))
		ADD_FAILURE() << d;
	// Not for want of records: leaf 0's and leaf 1's, at least.
	for (const replay::processor &p : dump.cpus) {
		ASSERT_GE(p.leaves.size(), 2u);
		EXPECT_EQ(p.leaves[1].number, 1u);
	}
}

INSTANTIATE_TEST_SUITE_P(Guests, Peers,
    testing::Values(
        peer_case{"Skylake-Server cpuid -r", "skylake-server", "cpuid-r.txt"},
        peer_case{
            "Skylake-Server cpuid_tool", "skylake-server", "cpuid_tool.txt"},
        peer_case{"EPYC-Rome cpuid -r", "epyc-rome", "cpuid-r.txt"},
        peer_case{"EPYC-Rome cpuid_tool", "epyc-rome", "cpuid_tool.txt"},
        peer_case{
            "EPYC-Rome cpuid_tool 0.7.1", "epyc-rome", "cpuid_tool-0.7.1.txt"},
        peer_case{"Zen 5 host cpuid_tool 0.7.1", "epyc-zen5-host",
            "cpuid_tool-0.7.1.txt"}),
    case_name<peer_case>);

// The guest's libcpuid read every slot, even past the ranges, where this
// Intel model answers with its highest basic leaf (0xd).  A libcpuid that
// only fills the arrays with zeros there writes the same dump with zeros
// in those slots: both replay as the processor, and a leaf past the range
// still answers like leaf 0xd, as Intel parts do.
TEST(Libcpuid, SlotsPastTheirRangeAreNoRecords)
{
	// The slots past the highest leaf of their range, by name and the
	// indices that are past it.
	struct slots {
		std::string name;
		unsigned first, last;
	};
	const slots past[] = {{"basic_cpuid", 14, 31}, {"ext_cpuid", 9, 39},
	    {"intel_fn12h", 0, 3}, {"intel_fn14h", 0, 3},
	    {"amd_fn8000001dh", 0, 3}};
	auto is_past = [&](const std::string &line) {
		for (const slots &s : past) {
			unsigned i;
			char close;
			if (line.compare(0, s.name.size() + 1, s.name + "[") ==
			        0 &&
			    std::sscanf(line.c_str() + s.name.size() + 1,
			        "%u%c", &i, &close) == 2 &&
			    close == ']' && i >= s.first && i <= s.last)
				return true;
		}
		return false;
	};

	std::string dump =
	    support::read_file(fixtures / "skylake-server/cpuid_tool.txt");
	std::istringstream lines(dump);
	std::string padded;
	for (std::string line; std::getline(lines, line);) {
		if (is_past(line))
			line.replace(line.find('=') + 1, std::string::npos,
			    "00000000 00000000 00000000 00000000");
		padded += line + "\n";
	}
	ASSERT_NE(padded, dump);

	replay::machine m = parsed(padded);
	EXPECT_EQ(m, parsed(dump));
	ASSERT_EQ(m.cpus.size(), 4u);
	const replay::processor &p = m.cpus[0];
	const regs top = replay::answer(p, 0xd, 0);
	ASSERT_NE(top, regs{});
	for (std::uint32_t leaf :
	    {0xeu, 0x12u, 0x1fu, 0x80000009u, 0x8000001du})
		EXPECT_EQ(replay::answer(p, leaf, 0), top) << std::hex << leaf;
	EXPECT_EQ(replay::answer(p, 0x14, 1), replay::answer(p, 0xd, 1));
}

// A leaf with slots by sub-leaf (0xB) answers past them as the topology
// leaves do; a leaf with only its basic slot ignores the sub-leaf.
TEST(Libcpuid, SubleafSlots)
{
	replay::processor p = parsed(
	    support::read_file(fixtures / "skylake-server/cpuid_tool.txt"))
	                          .cpus[2];
	EXPECT_EQ(replay::answer(p, 0xb, 1), (regs{2, 4, 0x201, 2}));
	EXPECT_EQ(replay::answer(p, 0xb, 7), (regs{0, 0, 7, 2}));
	EXPECT_EQ(replay::answer(p, 0x4, 9), regs{});
	EXPECT_EQ(replay::answer(p, 0x1, 5), replay::answer(p, 0x1, 0));
	EXPECT_EQ(replay::answer(p, 0x80000008, 3).eax, 0x3028u);
}

// basic_cpuid[7] and [13] are sub-leaf 0 of leaves 7 and 0xD: the
// leaves' other sub-leaves aren't in the dump, and answer as unlisted
// sub-leaves do rather than as copies of sub-leaf 0 (which made cpuid -k
// read leaf 0xD sub-leaf 2's AVX state size as the XCR0 mask, 0xe7).
TEST(Libcpuid, FixedSlotsHoldSubleafZeroOnly)
{
	for (const char *dump :
	    {"skylake-server/cpuid_tool.txt", "epyc-rome/cpuid_tool.txt",
	        "epyc-zen5-host/cpuid_tool-0.7.1.txt"}) {
		SCOPED_TRACE(dump);
		replay::processor p =
		    parsed(support::read_file(fixtures / dump)).cpus[0];
		for (std::uint32_t leaf : {0x7u, 0xdu}) {
			ASSERT_NE(replay::answer(p, leaf, 0), regs{});
			for (std::uint32_t sub : {1u, 2u, 0x3fu})
				EXPECT_EQ(replay::answer(p, leaf, sub), regs{})
				    << std::hex << leaf << " " << sub;
		}
	}
}

// From 0.7.0 on, a section has AMD's extended topology leaf by sub-leaf:
// slots amd_fn80000026h[0] to [3], records where the extended range
// reaches 0x80000026 (this host's stops at 0x80000021).
TEST(Libcpuid, Release07HasTheExtendedTopologySlots)
{
	const std::string real = support::read_file(
	    fixtures / "epyc-zen5-host/cpuid_tool-0.7.1.txt");
	replay::processor p = parsed(real).cpus[0];
	EXPECT_EQ(replay::answer(p, 0x80000026, 1), regs{});

	std::string dump = real;
	auto set = [&](const std::string &slot, const std::string &value) {
		std::size_t at = dump.find(slot + "=") + slot.size() + 1;
		dump.replace(at, value.size(), value);
	};
	set("ext_cpuid[0]", "80000026");
	set("amd_fn80000026h[0]", "00000001 00000002 00000100 00000004");
	set("amd_fn80000026h[1]", "00000004 00000010 00000201 00000004");
	p = parsed(dump).cpus[0];
	EXPECT_EQ(replay::answer(p, 0x80000026, 1), (regs{4, 0x10, 0x201, 4}));
	EXPECT_EQ(replay::answer(p, 0x80000026, 3), (regs{0, 0, 0, 0}));
	EXPECT_EQ(replay::answer(p, 0x80000026, 4), (regs{0, 0, 4, 4}));
}

// cpuid -r keeps the processors' numbers: an offline CPU 1 has none.
// Lines as the tool writes them; "CPU:" is cpuid -r -1's one processor.
TEST(CpuidRaw, KeepsTheProcessorsNumbers)
{
	const char two[] =
	    "CPU 0:\n"
	    "   0x00000000 0x00: eax=0x0000000d ebx=0x756e6547 ecx=0x6c65746e "
	    "edx=0x49656e69\n"
	    "   0x0000000b 0x00: eax=0x00000001 ebx=0x00000002 ecx=0x00000100 "
	    "edx=0x00000000\n"
	    "   0x0000000b 0x01: eax=0x00000002 ebx=0x00000003 ecx=0x00000201 "
	    "edx=0x00000000\n"
	    "CPU 2:\n"
	    "   0x00000001 0x00: eax=0x00050654 ebx=0x02030800 ecx=0xfed83203 "
	    "edx=0x178bfbfd\n";
	replay::machine m = parsed(two);
	ASSERT_EQ(m.cpus.size(), 2u);
	EXPECT_EQ(m.cpus[0].number, 0u);
	EXPECT_EQ(m.cpus[1].number, 2u);
	EXPECT_EQ(replay::find_cpu(m, 1), nullptr);
	ASSERT_EQ(replay::find_cpu(m, 2), &m.cpus[1]);
	// Sub-leaf 0 alone: the leaf ignores ECX.  Others: by sub-leaf.
	EXPECT_EQ(replay::answer(m.cpus[1], 1, 3).ebx, 0x02030800u);
	EXPECT_EQ(replay::answer(m.cpus[0], 0xb, 2), (regs{0, 0, 2, 0}));

	std::string one = two;
	one = "CPU:" + one.substr(6, one.find("CPU 2:") - 6);
	m = parsed(one);
	ASSERT_EQ(m.cpus.size(), 1u);
	EXPECT_EQ(m.cpus[0].number, 0u);
	EXPECT_EQ(m.cpus[0].leaves.size(), 2u);
}

} // namespace
