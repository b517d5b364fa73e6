// Reading AIDA-style dumps: their real layout, the headers and reports
// AIDA64 and Everest publish, and how register lines get their sub-leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "parsed.h"
#include "read_file.h"
#include "run.h"

using replay::leaf;
using replay::regs;
using replay::subleaf;

namespace
{

// Lines as the real dumps have them: notes of all kinds (one with a stray
// bracket, one of blanks), lower-case hex, a leaf repeated without notes,
// a blank line, CRLF line ends.
const char real_layout[] =
    "------[ Logical CPU #0 ]------\r\n"
    "CPUID 00000000: 00000010-68747541-444D4163-69746E65 [AuthenticAMD]\r\n"
    "CPUID 00000001: 00870f10-00100800-7ed8320b-178bfbff\r\n"
    "CPUID 0000000B: 00000001-00000002-00000100-00000000\r\n"
    "CPUID 0000000B: 00000004-00000010-00000201-00000000\r\n"
    "CPUID 0000000D: 00000207-00000340-00000380-00000000 [SL 00] [x87]\r\n"
    "CPUID 0000000D: 00000040-00000340-00000000-00000000 [SL 09] [PKRU]\r\n"
    "CPUID 80000004: 2020726F-20202020-20202020-00202020 [or             ]\r\n"
    "CPUID 80000006: 48006400-68006400-02006140-01009140 [L2: 512 KB] / L3: "
    "32768 KB]\r\n"
    "\r\n"
    "------[ Logical CPU #1 ]------\r\n"
    "CPUID 00000000: 00000010-68747541-444D4163-69746E65 [AuthenticAMD]\r\n";

// Line ends, blank lines and notes other than [SL] must leave no trace in the result. The two
// 0000000B lines carry no note, so they become sub-leaves 0 and 1 by their order, while the
// 0000000D lines take 0 and 9 from their notes.
TEST(Aida, ReadsTheRealLayout)
{
	replay::machine m = parsed(real_layout);
	// ASSERT, not EXPECT, because both processors are indexed below.
	ASSERT_EQ(m.cpus.size(), 2u);

	// Registers stand in the order of the dump line. The flag is false where a leaf has a single
	// line without an [SL] note, whose one reply then serves every sub-leaf; a note of another
	// kind, as on 80000006, does not set it.
	std::vector<leaf> want = {
	    {0x0, false, {{0, {0x10, 0x68747541, 0x444d4163, 0x69746e65}}}},
	    {0x1, false,
	        {{0, {0x00870f10, 0x00100800, 0x7ed8320b, 0x178bfbff}}}},
	    {0xb, true,
	        {{0, {0x1, 0x2, 0x100, 0}}, {1, {0x4, 0x10, 0x201, 0}}}},
	    {0xd, true,
	        {{0, {0x207, 0x340, 0x380, 0}}, {9, {0x40, 0x340, 0, 0}}}},
	    {0x80000004, false,
	        {{0, {0x2020726f, 0x20202020, 0x20202020, 0x00202020}}}},
	    {0x80000006, false,
	        {{0, {0x48006400, 0x68006400, 0x02006140, 0x01009140}}}},
	};
	EXPECT_EQ(m.cpus[0].leaves, want);
	// The dump has no FAULT line, so the faults stay at their defaults.
	EXPECT_EQ(m.cpus[0].fault, replay::faults{});
	// The second header starts an empty processor: nothing read for CPU 0 may carry over to it.
	ASSERT_EQ(m.cpus[1].leaves.size(), 1u);
	EXPECT_EQ(m.cpus[1].leaves[0], want[0]);
}

struct numbering_case {
	const char *what;
	std::vector<std::string> lines; // "leaf eax [notes]", the rest zeros
	// In ascending order of leaf and then sub-leaf, whatever order the lines came in.
	std::vector<leaf> want;
};

void PrintTo(const numbering_case &c, std::ostream *os)
{
	*os << c.what;
}

// "4 1 [SL 02]" -> "CPUID 00000004: 00000001-00000000-... [SL 02]"
std::string dump_of(const std::vector<std::string> &lines)
{
	std::string text = "------[ Logical CPU #0 ]------\n";
	for (const std::string &l : lines) {
		// stoul stops at the first character that is no hex digit, so the whole line can be
		// passed: "80000000 80000001" gives 80000000.
		unsigned long lf = std::stoul(l, nullptr, 16);
		std::size_t sp = l.find(' ');
		// The space before the notes, or npos when the line ends with eax.
		std::size_t end = l.find(' ', sp + 1);
		unsigned long eax = std::stoul(l.substr(sp + 1), nullptr, 16);
		char buf[128];
		std::snprintf(buf, sizeof(buf),
		    "CPUID %08lX: %08lX-00000000-00000000-00000000", lf, eax);
		text += buf;
		// Copied from the space on, so the notes keep their separator and reach the parser exactly
		// as the case spells them.
		if (end != std::string::npos)
			text += l.substr(end);
		text += "\n";
	}
	return text;
}

subleaf sub(std::uint32_t n, std::uint32_t eax)
{
	return subleaf{n, regs{eax, 0, 0, 0}};
}

class AidaNumbering : public testing::TestWithParam<numbering_case>
{
};

// Without a note a line gets the sub-leaf after that of the leaf's previous line, and a sub-leaf
// already given keeps its first reply. With "4 a [SL 01]", "4 b [SL 00]", "4 c" the last line
// counts on from 0 to 1, which a holds, so c is dropped and 0 -> b, 1 -> a remain.
TEST_P(AidaNumbering, GivesEachLineItsSubleaf)
{
	EXPECT_EQ(
	    parsed_cpu(dump_of(GetParam().lines)).leaves, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Aida, AidaNumbering,
    testing::Values(numbering_case{"one line, no note: every sub-leaf", {"4 a"},
                        {{4, false, {sub(0, 0xa)}}}},
        numbering_case{"one line with a note", {"4 a [SL 00]"},
            {{4, true, {sub(0, 0xa)}}}},
        numbering_case{"a note past sub-leaf 0", {"4 a [SL 03] [L3]"},
            {{4, true, {sub(3, 0xa)}}}},
        numbering_case{"lines without notes count up", {"4 a", "4 b", "4 c"},
            {{4, true, {sub(0, 0xa), sub(1, 0xb), sub(2, 0xc)}}}},
        numbering_case{"counting goes on from a note",
            {"d a [SL 05]", "d b", "d c [SL 0B]", "d e"},
            {{0xd, true,
                {sub(5, 0xa), sub(6, 0xb), sub(0xb, 0xc), sub(0xc, 0xe)}}}},
        numbering_case{"counting follows the leaf's previous line, not the "
                       "highest",
            {"d a [SL 05]", "d b [SL 01]", "d c"},
            {{0xd, true, {sub(1, 0xb), sub(2, 0xc), sub(5, 0xa)}}}},
        numbering_case{"a leaf's lines apart, leaves out of order",
            {"80000000 80000001", "4 a", "1 1", "4 b", "0 4"},
            {{0, false, {sub(0, 4)}}, {1, false, {sub(0, 1)}},
                {4, true, {sub(0, 0xa), sub(1, 0xb)}},
                {0x80000000, false, {sub(0, 0x80000001)}}}},
        numbering_case{"first line holds over a later note",
            {"4 a", "4 b [SL 00]"}, {{4, true, {sub(0, 0xa)}}}},
        numbering_case{"first line holds over a later count",
            {"4 a [SL 01]", "4 b [SL 00]", "4 c"},
            {{4, true, {sub(0, 0xb), sub(1, 0xa)}}}},
        numbering_case{"note with hex digits of either case and width",
            {"4 a [SL 1f]", "4 b [SL A]", "4 c [SL fffffffe]", "4 d"},
            {{4, true,
                {sub(0xa, 0xb), sub(0x1f, 0xa), sub(0xfffffffe, 0xc),
                    sub(0xffffffff, 0xd)}}}},
        numbering_case{"the first [SL] note counts, wherever it stands",
            {"7 a [Flags] [SL 02] [SL 05]"}, {{7, true, {sub(2, 0xa)}}}}),
    case_name<numbering_case>);

// A processor's header in one of the forms published dumps have, and
// whether the dump is a whole report around its processors.
struct header_case {
	const char *what;
	// Takes the processor's index from 0 and returns the line without its newline; forms that
	// number from 1 add the one themselves.
	std::function<std::string(unsigned cpu)> header;
	bool report;
};

void PrintTo(const header_case &c, std::ostream *os)
{
	*os << c.what;
}

// The arguments go through C varargs, so each must match its conversion exactly: a 64-bit mask
// needs %llx, an unsigned one %x. Text beyond 127 characters would be cut.
std::string format(const char *fmt, auto... args)
{
	char buf[128];
	std::snprintf(buf, sizeof(buf), fmt, args...);
	return buf;
}

// The real dump with each "------[ Logical CPU #N ]------" replaced by the
// case's header; a report also has AIDA64's other sections around the
// processors, a line of topology after each header, and blank lines.
std::string published(const std::string &dump, const header_case &c)
{
	std::string out;
	if (c.report)
		out += "------[ Versions ]------\n\n"
		       "Program Version : AIDA64 Extreme v6.92.6600\n"
		       "BenchDLL Version : 4.6.889.8-x64\n\n";
	std::istringstream lines(dump);
	// Counts the headers met rather than reading the number in them, so the first is 0 for every
	// form.
	unsigned cpu = 0;
	for (std::string line; std::getline(lines, line);) {
		if (!line.starts_with("------[ Logical CPU #")) {
			out += line + "\n";
			continue;
		}
		// Not before the first processor, since the Versions section already ends in a blank line.
		if (c.report && cpu > 0)
			out += "\n";
		out += c.header(cpu) + "\n";
		if (c.report)
			out += format("allcpu: Package 0 / Core %u / Thread 0: "
			              "Valid, Virtual\n",
			    cpu);
		cpu++;
	}
	// These lines follow the last processor's registers and also have hex after a colon; they must
	// not become leaves of it.
	if (c.report)
		out += "\n------[ MSR Registers ]------\n\n"
		       "MSR 0000001B: 0000-0000-FEE0-0900\n"
		       "MSR 00000300: < FAILED >\n";
	return out;
}

class AidaHeaders : public testing::TestWithParam<header_case>
{
};

// Every processor of the published form makes tolvi print the table of
// the same processor in the dump as the corpus has it.
TEST_P(AidaHeaders, ReplayAsTheNormalisedDump)
{
	const std::filesystem::path file =
	    std::filesystem::path(TOLVI_DUMPS_DIR) /
	    "zhaoxin/lujiazui/zhaoxin-kaixian-kx-6640ma.txt";
	if (!std::filesystem::exists(file))
		GTEST_SKIP() << "no dump at " << file;
	const std::string dump = support::read_file(file);
	const std::string text = published(dump, GetParam());
	// Were the dump's own headers no longer recognised, published() would hand the text back
	// unchanged and the comparisons below would hold for nothing.
	ASSERT_NE(text, dump);

	replay::machine want = parsed(dump);
	replay::machine got = parsed(text);
	ASSERT_EQ(got.cpus.size(), 4u);
	EXPECT_EQ(got, want);
	// tolvi is asked for processors by position from 0, even where the headers count from 1: "#1"
	// must answer to argument 0.
	for (unsigned cpu = 0; cpu < want.cpus.size(); cpu++) {
		std::vector<std::string> arg = {std::to_string(cpu)};
		device_double::run_result w = device_double::run_tolvi(
		    device_double::replayed(want), arg);
		device_double::run_result g =
		    device_double::run_tolvi(device_double::replayed(got), arg);
		// The reference run has to succeed first, or there is no table to compare with.
		ASSERT_EQ(w.status, 0) << w.err;
		EXPECT_EQ(g.status, 0) << g.err;
		EXPECT_EQ(g.out, w.out) << "CPU " << cpu;
	}
}

INSTANTIATE_TEST_SUITE_P(Aida, AidaHeaders,
    testing::Values(
        header_case{"CPUID Registers bracketed",
            [](unsigned n) {
	            return format(
	                "------[ CPUID Registers / Logical CPU #%u ]------", n);
            },
            false},
        header_case{"CPUID Registers from 1",
            [](unsigned n) {
	            return format("CPUID Registers (CPU #%u):", n + 1);
            },
            false},
        header_case{"affinity mask",
            [](unsigned n) {
	            // Processor 2 gives "CPU#002 AffMask: 0x0000000000000004": the number is padded to
	            // three digits and the mask has the processor's own bit set.
	            return format("CPU#%03u AffMask: 0x%016llx", n, 1ull << n);
            },
            false},
        header_case{"virtual",
            [](unsigned n) {
	            return format("------[ Logical CPU #%u Virtual ]------", n);
            },
            false},
        header_case{"virtual from 1",
            [](unsigned n) {
	            return format("CPUID Registers (CPU #%u Virtual):", n + 1);
            },
            false},
        header_case{"affinity mask virtual",
            [](unsigned n) {
	            return format("CPU#%03u Virtual AffMask: 0x%x", n, 1u << n);
            },
            false},
        header_case{"logical CPU from 1",
            [](unsigned n) {
	            // Differs from the dump's own header in the number alone: #0 to #3 become #1 to
	            // #4, and the processors must come out the same.
	            return format("------[ Logical CPU #%u ]------", n + 1);
            },
            false},
        header_case{"whole report",
            [](unsigned n) {
	            return format(
	                "------[ CPUID Registers / Logical CPU #%u ]------", n);
            },
            true},
        header_case{"whole report from 1",
            [](unsigned n) {
	            // The topology line after each header still counts from 0, so "CPU #1" is followed
	            // by "Core 0".
	            return format("CPUID Registers (CPU #%u):", n + 1);
            },
            true}),
    case_name<header_case>);

} // namespace
