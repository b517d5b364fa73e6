// What the readers refuse, and where: every refusal names its line.  Huge
// and binary inputs are refused in bounded time and memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

#include "parsed.h"

namespace
{

const std::string cpu0 = "------[ Logical CPU #0 ]------\n";
const std::string cpu1 = "------[ Logical CPU #1 ]------\n";
// 51 characters before the newline: substr(0, 51) is the whole line left open for a note, and
// substr(0, 30) stops after five digits of EBX.
const std::string reg = "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n";
// 80 characters before the newline, the last twelve blank. substr(0, 68) ends right after "EDX".
const std::string header = "Leaf     Subleaf    EAX            EBX         "
                           "   ECX            EDX            \n";
// Leaf 0, which reports no leaf above it: a whole table alone.
const std::string row0 = "00000000 00000000:  00000000 ....  756e6547 Genu  "
                         "6c65746e ntel  49656e69 ineI\n";
// The leaf, the sub-leaf and the colon take 18 characters, so substr(18) lets a case put other
// numbers in front of the same registers.
const std::string row1 = "00000001 00000000:  000b0671 q...  00800800 ....  "
                         "7ffafbbf ....  bfebfbff ....\n";

// cpuid -r's lines, and a whole section of cpuid_tool --save with its
// version line: every slot the tool writes, zeros but for leaf 0.
const std::string raw0 = "CPU 0:\n";
const std::string raw_reg = "   0x00000000 0x00: eax=0x0000000d "
                            "ebx=0x756e6547 ecx=0x6c65746e edx=0x49656e69\n";

// With 0.7's slots, if newer.
std::string tool_section(unsigned n, bool newer = false)
{
	// One header line, then 88 slot lines, or 92 when newer. Cases that expect an error after a
	// whole section depend on these counts, so a change to the table below moves their line
	// numbers.
	std::string s = "_________________ Logical CPU #" + std::to_string(n) +
	                " _________________\n";
	// The first element spells out std::pair to fix the list's type; the braces after it convert
	// to that. A size of 0 makes the inner loop write nothing, which is how the 0.6 layout leaves
	// out amd_fn80000026h. The test for 'b' picks out basic_cpuid, the one name here that starts
	// with it.
	for (auto [name, size] :
	    {std::pair{"basic_cpuid", 32}, {"ext_cpuid", 32}, {"intel_fn4", 8},
	        {"intel_fn11", 4}, {"intel_fn12h", 4}, {"intel_fn14h", 4},
	        {"amd_fn8000001dh", 4}, {"amd_fn80000026h", newer ? 4 : 0}})
		for (int i = 0; i < size; i++)
			s += std::string(name) + "[" + std::to_string(i) +
			     "]=" +
			     (i == 0 && name[0] == 'b'
			             ? "0000000d 756e6547 6c65746e 49656e69"
			             : "00000000 00000000 00000000 00000000") +
			     "\n";
	return s;
}

const std::string tool = "version=0.6.2\n\n" + tool_section(0);
const std::string tool7 = "version=0.7.1\n\n" + tool_section(0, true);
// Refused after either dump, for different reasons: after tool the slot is too new for the
// version, after tool7 it is a repeat.
const std::string topology_slot =
    "amd_fn80000026h[0]=00000000 00000000 00000000 00000000\n";

// tool with its line n (from 1) replaced by text.
std::string tool_with(unsigned n, const std::string &text)
{
	// Steps over n - 1 newlines to reach the start of line n: for n = 3 it passes the version and
	// the blank line and stops at the section header. n must be a line that tool has.
	std::size_t pos = 0;
	for (unsigned i = 1; i < n; i++)
		pos = tool.find('\n', pos) + 1;
	// The old line's newline stays, so text needs none of its own and the lines after it keep
	// their numbers.
	return tool.substr(0, pos) + text + tool.substr(tool.find('\n', pos));
}

// One bad input and the error it must give. A line of 0 means that the error belongs to no line,
// as when the input holds no processor at all. The reason is matched as a substring, so the rest
// of the message may change freely.
struct refusal {
	const char *what;
	std::string text;
	unsigned line;
	const char *reason; // a part of it
};

// googletest finds this by argument-dependent lookup, so it has to stay in refusal's namespace.
// Without it a failure would show the struct's raw bytes in place of the case's name.
void PrintTo(const refusal &c, std::ostream *os)
{
	*os << c.what;
}

// Carries no state. It exists so that the one test body below can run over every table of cases
// instantiated under its name.
class Refusals : public testing::TestWithParam<refusal>
{
};

// Checks the error's fields first, then that what() is built from those same fields, so the
// message people read can't drift from the structured error.
TEST_P(Refusals, NameTheLine)
{
	const refusal &c = GetParam();
	replay::error e = refused(c.text);
	EXPECT_EQ(e.file, "dump.txt");
	EXPECT_EQ(e.line, c.line) << c.what << ": " << e.reason;
	EXPECT_NE(e.reason.find(c.reason), std::string::npos)
	    << c.what << ": " << e.reason;
	// Appended piece by piece: GCC 12 at -O3 sees a bogus overlap
	// (-Wrestrict) in ":" + std::to_string(...).
	std::string want = "dump.txt";
	if (e.line) {
		want += ':';
		want += std::to_string(e.line);
	}
	want += ": ";
	want += e.reason;
	EXPECT_EQ(e.what(), want);
}

// Filler for the over-long line: with 2000 of them inside a bracketed note the line has 51 + 2 +
// 2000 + 1 = 2054 characters, well past 1024.
const std::string at(std::size_t n)
{
	return std::string(n, 'x');
}

INSTANTIATE_TEST_SUITE_P(Formats, Refusals,
    testing::Values(refusal{"empty", "", 0, "no processors"},
        refusal{"only blank lines", "\n \t\n\r\n", 0, "no processors"},
        refusal{"no format", "\n\nhello\n", 3, "not a CPUID dump"},
        refusal{"register line before any section", reg + cpu0, 1,
            "not a CPUID dump"},
        refusal{"directive before any section", "FAULT open EIO\n" + cpu0, 1,
            "not a CPUID dump"},
        refusal{"binary garbage",
            "\x7f"
            "ELF\x02\x01\x01",
            1, "unexpected byte 0x7f"},
        refusal{
            "NUL byte", cpu0 + reg + std::string("CPUID \0", 7), 3, "NUL byte"},
        refusal{"byte above ASCII", cpu0 + reg.substr(0, 51) + " [\xc2\xae]\n",
            2, "unexpected byte 0xc2"},
        refusal{"carriage return inside a line", cpu0 + "CPUID\r00\n", 2,
            "unexpected byte 0x0d"},
        refusal{"over-long line",
            cpu0 + reg.substr(0, 51) + " [" + at(2000) + "]\n", 2,
            "longer than 1024"}),
    case_name<refusal>);

INSTANTIATE_TEST_SUITE_P(Aida, Refusals,
    testing::Values(refusal{"bad hex",
                        cpu0 + "CPUID 00000001: 0000000G-00000000-"
                               "00000000-00000000\n",
                        2, "bad EAX"},
        refusal{"short leaf",
            cpu0 + "CPUID 0001: 00000000-00000000-00000000-"
                   "00000000-0000\n",
            2, "bad leaf"},
        refusal{"long register",
            cpu0 + "CPUID 00000001: 00000000-000000000-"
                   "0000000-00000000\n",
            2, "expected '-' after EBX"},
        refusal{"no colon",
            cpu0 + "CPUID 00000001  00000000-00000000-"
                   "00000000-00000000\n",
            2, "expected \": \""},
        refusal{"truncated", cpu0 + reg + "CPUID 00000001: 00000000-0000\n", 3,
            "truncated"},
        refusal{"glued to EDX", cpu0 + reg.substr(0, 51) + "0\n", 2,
            "blank or the end"},
        refusal{"unbracketed note", cpu0 + reg.substr(0, 51) + " note\n", 2,
            "bracketed notes"},
        refusal{"bad [SL] note", cpu0 + reg.substr(0, 51) + " [SL 0x1]\n", 2,
            "bad [SL] note"},
        refusal{"unclosed [SL] note", cpu0 + reg.substr(0, 51) + " [SL 01\n", 2,
            "bad [SL] note"},
        refusal{"counting past ffffffff",
            cpu0 + reg.substr(0, 51) + " [SL FFFFFFFF]\n" + reg, 3,
            "after ffffffff"},
        refusal{"first section past #1", "------[ Logical CPU #2 ]------\n", 1,
            "expected #0 or #1"},
        refusal{"repeated section", cpu0 + reg + cpu0, 3, "expected #1"},
        refusal{"skipped section", cpu0 + "------[ Logical CPU #2 ]------\n", 2,
            "expected #1"},
        refusal{"repeated section from 1",
            "CPUID Registers (CPU #1):\n" + reg + "CPU#001 AffMask: 0x2\n", 3,
            "expected #2"},
        refusal{"skipped section from 1",
            cpu1 + reg + "CPUID Registers (CPU #3):\n", 3, "expected #2"},
        refusal{"bad affinity mask", "CPU#000 AffMask: 0xg\n", 1,
            "expected CPU#<n> AffMask: 0x<mask>"},
        refusal{"CPUID Registers without its colon",
            "CPUID Registers (CPU #1)\n", 1,
            "expected CPUID Registers (CPU #<n>):"},
        refusal{"report section cut short", cpu0 + reg + "------[ MSR Regi\n",
            3, "expected ------[ <name> ]------"},
        refusal{"register line in a report's section",
            cpu0 + reg + "------[ MSR Registers ]------\n" + reg, 4,
            "outside any Logical CPU section"},
        refusal{"bad register line after allcpu",
            cpu0 + "allcpu: Package 0 / Core 0 / Thread 0: Valid\n" +
                reg.substr(0, 30) + "\n",
            3, "truncated"},
        refusal{"bad section header", "------[ Logical CPU #one ]------\n", 1,
            "bad section header"},
        refusal{"section header cut short", cpu0 + "------[ Logical CPU #1\n",
            2, "bad section header"},
        refusal{"unknown line", cpu0 + reg + "CPUID\n" + reg, 3,
            "expected a CPUID register line"},
        refusal{"stray text", cpu0 + reg + "hello\n", 3,
            "expected a CPUID register line"},
        refusal{"tolvi row in a dump", cpu0 + row0, 2,
            "expected a CPUID register line"}),
    case_name<refusal>);

INSTANTIATE_TEST_SUITE_P(Table, Refusals,
    testing::Values(
        refusal{"row out of order", header + row1 + row0, 3, "out of order"},
        refusal{"repeated row", header + row0 + row0, 3, "out of order"},
        refusal{"sub-leaves out of order",
            header + row0 + row1 + "00000001 00000002:" + row1.substr(18) +
                "00000001 00000001:" + row1.substr(18),
            5, "out of order"},
        refusal{"leaf without sub-leaf 0",
            header + row0 + "00000001 00000001:" + row1.substr(18), 3,
            "starts at sub-leaf 00000001"},
        refusal{"truncated row", header + row0.substr(0, 60) + "\n", 2,
            "60 characters"},
        refusal{"row cut by one", header + row0.substr(0, 77) + "\n", 2,
            "77 characters"},
        // EDX is 49656e69: only the blank before its characters may go.
        refusal{"row cut past its blanks", header + row0.substr(0, 73) + "\n",
            2, "73 characters"},
        refusal{"row cut into EDX",
            header + "00000000 00000000:  00000000 ....  00000000 ....  "
                     "00000000 ....  2020202\n",
            2, "72 characters"},
        refusal{"header with a tab after it",
            header.substr(0, 68) + "\t\n" + row0, 1, "not a CPUID dump"},
        refusal{"header with a blank too many",
            header.substr(0, 80) + " \n" + row0, 1, "not a CPUID dump"},
        refusal{"header alone", header, 1, "table header without rows"},
        refusal{"header and blank lines", header + "\n \n", 1,
            "table header without rows"},
        refusal{"empty table before another", header + header + row0, 1,
            "table header without rows"},
        refusal{"empty table after another", header + row0 + header, 3,
            "table header without rows"},
        refusal{"bad hex", header + "0000000g" + row0.substr(8), 2, "bad leaf"},
        refusal{"bad sub-leaf", header + "00000000 0000000g" + row0.substr(17),
            2, "bad sub-leaf"},
        refusal{"bad register",
            header + row0.substr(0, 22) + "x" + row0.substr(23), 2, "bad EAX"},
        refusal{"tab in the characters",
            header + row0.substr(0, 29) + "\t" + row0.substr(30), 2,
            "tab in the characters of EAX"},
        refusal{"one blank between registers",
            header + row0.substr(0, 33) + "x" + row0.substr(34), 2,
            "two blanks after EAX"},
        refusal{"AIDA line in a table", header + reg, 2, "characters"},
        refusal{"section header in a table", header + cpu0, 2, "characters"}),
    case_name<refusal>);

// Numbers must go up from one CPU line to the next, but the first needn't be 0: "CPU 3:" passes
// and the "CPU 2:" after it is refused. The unnumbered "CPU:" means a single processor, so it
// can't be combined with a numbered one in either order.
INSTANTIATE_TEST_SUITE_P(CpuidRaw, Refusals,
    testing::Values(
        refusal{"bad CPU line", "CPU zero:\n" + raw_reg, 1, "bad CPU line"},
        refusal{
            "CPU number past 65535", raw0 + "CPU 65536:\n", 2, "bad CPU line"},
        refusal{"CPU out of order", raw0 + raw_reg + "CPU 0:\n", 3,
            "CPU 0 out of order: after CPU 0"},
        refusal{"CPU going back", "CPU 3:\nCPU 2:\n", 2,
            "CPU 2 out of order: after CPU 3"},
        refusal{"a single CPU and another", "CPU:\n" + raw_reg + raw0, 3,
            "only processor"},
        refusal{"another CPU and a single one", raw0 + "CPU:\n", 2,
            "only processor"},
        refusal{"short leaf",
            raw0 + "   0x0000 0x00: eax=0x00000000 "
                   "ebx=0x00000000 ecx=0x00000000 "
                   "edx=0x00000000\n",
            2, "bad leaf"},
        refusal{"one-digit sub-leaf",
            raw0 + raw_reg.substr(0, 14) + "0:" + raw_reg.substr(17), 2,
            "bad sub-leaf"},
        refusal{"no colon", raw0 + raw_reg.substr(0, 17) + raw_reg.substr(18),
            2, "bad sub-leaf"},
        refusal{"register misnamed",
            raw0 + raw_reg.substr(0, 42) + "x" + raw_reg.substr(43), 2,
            "bad ebx"},
        refusal{"bad hex",
            raw0 + raw_reg.substr(0, 25) + "g" + raw_reg.substr(26), 2,
            "bad eax"},
        refusal{"truncated", raw0 + raw_reg.substr(0, 40) + "\n", 2,
            "expected 0x<leaf>"},
        refusal{"an AIDA line", raw0 + reg, 2, "expected 0x<leaf>"},
        refusal{"more than 4096 processors",
            [] {
	            // Called on the spot to build the text inside the table. Headers without registers
	            // are enough to reach the limit on processors.
	            std::string t;
	            // The <= gives one header more than the limit. Numbers start at 0 and each header
	            // is one line, so the header that is too many stands on line max_cpus + 1.
	            for (std::size_t n = 0; n <= replay::max_cpus; n++)
		            t += "CPU " + std::to_string(n) + ":\n";
	            return t;
            }(),
            replay::max_cpus + 1, "more than 4096"}),
    case_name<refusal>);

INSTANTIATE_TEST_SUITE_P(Libcpuid, Refusals,
    testing::Values(refusal{"version without a value", "version=\n", 1,
                        "expected version="},
        refusal{"slots without a section", "version=0.6.2\nbasic_cpuid[0]=0\n",
            2, "outside any Logical CPU section"},
        refusal{"first section not #0", "version=0.6.2\n" + tool_section(1), 2,
            "expected #0"},
        refusal{
            "section out of order", tool + tool_section(0), 92, "expected #1"},
        refusal{"bad section header", tool_with(3, "____ Logical CPU #0 ____"),
            3, "bad section header"},
        refusal{"unknown slot", tool_with(50, "intel_fn1f[0]=0 0 0 0"), 50,
            "unknown slot intel_fn1f"},
        refusal{"index past the array",
            tool_with(50, "intel_fn11[4]=00000000 00000000 00000000 00000000"),
            50, "bad index of intel_fn11: expected 0 to 3"},
        refusal{"slot repeated",
            tool_with(5, "basic_cpuid[0]=00000000 00000000 00000000 00000000"),
            5, "basic_cpuid[0] repeated"},
        refusal{"bad register",
            tool_with(5, "basic_cpuid[1]=00000000 0000000 00000000 00000000"),
            5, "bad register"},
        refusal{"three registers",
            tool_with(5, "basic_cpuid[1]=00000000 00000000 00000000"), 5,
            "four registers"},
        refusal{"a slot missing", tool.substr(0, tool.rfind("amd_fn")), 3,
            "Logical CPU #0 lacks amd_fn8000001dh[3]"},
        refusal{"a line of another format", tool_with(6, raw_reg), 6,
            "expected a slot line"},
        refusal{"version without a release", "version=git\n", 1,
            "expected version=<major>.<minor>"},
        refusal{"a 0.7 slot in a 0.6 dump", tool + topology_slot, 92,
            "slot amd_fn80000026h of cpuid_tool 0.7.0 and later"},
        refusal{"a 0.7 dump without its 0.7 slots",
            "version=0.7.0\n\n" + tool_section(0), 3,
            "lacks amd_fn80000026h[0]"},
        refusal{"a 0.7 slot repeated", tool7 + topology_slot, 96,
            "amd_fn80000026h[0] repeated"},
        refusal{"a later slot unknown here",
            tool7 + "intel_fn1fh[0]=00000000 00000000 00000000 00000000\n", 96,
            "unknown slot intel_fn1fh: not one that cpuid_tool 0.7.1"}),
    case_name<refusal>);

// FAULT lines are tried both after a section header and after a table header. A second open or
// reads-after is refused even if it repeats the first exactly. 18446744073709551616 is 2^64, the
// smallest count that doesn't fit in 64 bits, and 123456789 has one digit more than a leaf can.
INSTANTIATE_TEST_SUITE_P(Directives, Refusals,
    testing::Values(refusal{"unknown directive", cpu0 + "FAULT write 4\n", 2,
                        "unknown FAULT"},
        refusal{"bare FAULT", header + "FAULT\n", 2, "unknown FAULT"},
        refusal{"unknown open error", cpu0 + "FAULT open EPERM\n", 2,
            "ENXIO, EIO or EACCES"},
        refusal{"second open fault", cpu0 + "FAULT open EIO\nFAULT open EIO\n",
            3, "second FAULT open"},
        refusal{"bad leaf", cpu0 + "FAULT read 4g\n", 2, "FAULT read <leaf>"},
        refusal{"leaf too long", cpu0 + "FAULT read 123456789\n", 2,
            "FAULT read <leaf>"},
        refusal{"bad sub-leaf note", header + "FAULT read 4 [SL]\n", 2,
            "FAULT read <leaf>"},
        refusal{"junk after the leaf", cpu0 + "FAULT read 4 5\n", 2,
            "FAULT read <leaf>"},
        refusal{"negative count", cpu0 + "FAULT reads-after -1\n", 2,
            "decimal count"},
        refusal{
            "hex count", cpu0 + "FAULT reads-after 0x10\n", 2, "decimal count"},
        refusal{"count too large",
            cpu0 + "FAULT reads-after 18446744073709551616\n", 2,
            "past 2^64 - 1"},
        refusal{"second count",
            header + "FAULT reads-after 1\nFAULT reads-after 2\n", 3,
            "second FAULT reads-after"}),
    case_name<refusal>);

TEST(Limits, HugeLineIsRefusedAtItsLine)
{
	std::string text = cpu0 + std::string(100u << 20, 'A');
	replay::error e = refused(text);
	EXPECT_EQ(e.line, 2u);
	EXPECT_NE(e.reason.find("longer than"), std::string::npos);
}

TEST(Limits, DumpPastTheSizeCapIsRefusedAtTheLineThatCrossesIt)
{
	// The section header, then blank lines up to one byte past the cap:
	// the last blank line is the one that doesn't fit.
	std::string text =
	    cpu0 + std::string(replay::max_dump_bytes - cpu0.size() + 1, '\n');
	replay::error e = refused(text);
	EXPECT_EQ(e.line, replay::max_dump_bytes - cpu0.size() + 2);
	EXPECT_NE(e.reason.find("larger than 64 MiB"), std::string::npos);

	// One byte less fits.
	text.pop_back();
	// The cap is inclusive: a text of exactly max_dump_bytes parses, and a section without
	// registers still counts as a processor.
	EXPECT_EQ(parsed(text).cpus.size(), 1u);
}

TEST(Limits, TooManyProcessors)
{
	std::string text;
	// One section more than allowed, so the last header must be the line refused.
	for (std::size_t n = 0; n <= replay::max_cpus; n++)
		text +=
		    "------[ Logical CPU #" + std::to_string(n) + " ]------\n";
	replay::error e = refused(text);
	EXPECT_EQ(e.line, replay::max_cpus + 1);
	EXPECT_NE(e.reason.find("more than 4096"), std::string::npos);

	std::string tables;
	for (std::size_t n = 0; n <= replay::max_cpus; n++)
		tables += header + row0;
	EXPECT_EQ(refused(tables).line, 2 * replay::max_cpus + 1);
}

// The process's peak resident size, which Linux gives in KiB. It never goes down, so a difference
// of two readings shows memory that has since been freed, but only the part above any earlier
// peak.
long max_rss_kib()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_maxrss;
}

// A 4 GiB file, sparse: loading it must read no more than the cap.
TEST(Limits, LoadReadsNoMoreThanTheCap)
{
	// mkdtemp overwrites the six X's in place, so the template has to be a writable string that
	// ends in them.
	std::string dir =
	    std::filesystem::temp_directory_path() / "replay-test-XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	std::string path = std::string(dir) + "/huge.txt";
	// resize_file needs a file that already exists, so an empty one is made and closed first.
	std::ofstream(path).close();
	// Growing the file writes no data; the new bytes read as zeros. The shift is done in uintmax_t
	// because 4 << 30 doesn't fit in an int.
	std::filesystem::resize_file(path, std::uintmax_t{4} << 30);

	// Read right before the load, so that the setup above isn't counted.
	long before = max_rss_kib();
	std::variant<replay::machine, replay::error> v = replay::load(path);
	long grown_mib = (max_rss_kib() - before) >> 10;
	// Comes before the assertions: a failing ASSERT returns from the test at once and would leave
	// the directory behind.
	std::filesystem::remove_all(dir);

	ASSERT_TRUE(std::holds_alternative<replay::error>(v));
	const replay::error &e = std::get<replay::error>(v);
	// The file is all NUL bytes without a newline, so it could also be refused for a NUL or for
	// its size. The over-long first line is the reason that must win.
	EXPECT_EQ(e.what(), path + ":1: line longer than 1024 bytes");
	// Leaves ample room above the 64 MiB cap for buffers and the allocator, yet is an eighth of
	// the file's 4096 MiB, so reading it whole would fail.
	EXPECT_LT(grown_mib, 512);
	// Puts the figure in the test report, where growth can be followed while the test still
	// passes.
	RecordProperty("rss_growth_mib", static_cast<int>(grown_mib));
}

TEST(Limits, LoadNamesAMissingFile)
{
	std::variant<replay::machine, replay::error> v =
	    replay::load("/nonexistent/dump.txt");
	ASSERT_TRUE(std::holds_alternative<replay::error>(v));
	// The file can't be opened, so there is no line to name: the path is followed directly by the
	// system's text for the error.
	EXPECT_EQ(std::get<replay::error>(v).what(),
	    "/nonexistent/dump.txt: No such file or directory");
}

} // namespace
