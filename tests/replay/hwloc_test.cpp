// hwloc-gather-cpuid's directories: hwloc-cpuid-info and a puN file of
// queries per processor.  The real fixture is the tool's output on an AMD
// EPYC host (its first four processors), beside tolvi's tables of them
// through cpuidfs live.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "dir_dump.h"
#include "parsed.h"
#include "read_file.h"
#include "records.h"

using replay::regs;

namespace fs = std::filesystem;

namespace
{

const fs::path fixture = fs::path(TOLVI_REPLAY_FIXTURES) / "epyc-host";

const std::string header = "# mask e[abcd]x => e[abcd]x\n";
// The least that is no cut file: leaf 0, and the extended range to its
// highest leaf.
const std::string least = header + "1 0 0 0 0 => d 756e6547 6c65746e 49656e69\n"
                                   "1 80000000 0 0 0 => 80000001 0 0 0\n"
                                   "1 80000001 0 0 0 => 0 0 121 2c100800\n";

std::variant<replay::machine, replay::error> load(const temp_dir &d)
{
	return replay::load(d.path.string());
}

// An hwloc directory of those processors' files, and the info file.
void fill(const temp_dir &d, std::initializer_list<const char *> pus,
    const std::string &pu = least)
{
	// Always written as x86; a case that wants another info file writes it after calling fill(),
	// since a later write() replaces the text.
	d.write("hwloc-cpuid-info", "Architecture: x86\n");
	for (const char *name : pus)
		d.write(name, pu);
}

// The queries' MASK: a leaf queried without ECX ignores the sub-leaf, one
// queried with it is listed by sub-leaf.  Processors keep their numbers;
// other files are passed over.
TEST(Hwloc, RecordsAsTheMaskSays)
{
	temp_dir d;
	fill(d, {"pu2"});
	// MASK 1 is EAX alone and 5 is EAX with ECX (1 + 4). Leaf 1's record has 7 in its ECX column
	// but no ECX bit, so that 7 is no sub-leaf. Comments and FAULT directives may stand among the
	// records.
	d.write("pu0", header + "1 0 0 0 0 => d 756e6547 6c65746e 49656e69\n"
	                        "1 1 0 7 0 => 50654 2030800 fed83203 178bfbfd\n"
	                        "5 4 0 0 0 => fc004121 2c0003f 3f 0\n"
	                        "5 4 0 1 0 => fc004122 1c0003f 3f 0\n"
	                        "5 7 0 0 0 => 0 d19f4fbb 8 9c000400\n"
	                        "# a comment\n"
	                        "FAULT read 4 [SL 1]\n"
	                        "1 80000000 0 0 0 => 80000001 0 0 0\n"
	                        "1 80000001 0 0 0 => 0 0 121 2c100800\n");
	// None of these three names is "pu" followed by digits alone, so they are passed over rather
	// than refused, the directory included. A name such as pu01 is refused instead, as a case
	// below shows.
	d.write("topology.xml", "<topology/>\n");
	d.write("pu1.old", "");
	fs::create_directory(d.path / "pu3.d");

	auto v = load(d);
	// The message is evaluated only on failure, so std::get of the error doesn't throw when a
	// machine was loaded.
	ASSERT_TRUE(std::holds_alternative<replay::machine>(v))
	    << std::get<replay::error>(v).what();
	const replay::machine &m = std::get<replay::machine>(v);
	ASSERT_EQ(m.cpus.size(), 2u);
	EXPECT_EQ(m.cpus[1].number, 2u);
	const replay::processor &p = m.cpus[0];
	EXPECT_EQ(p.number, 0u);
	// Sub-leaf 5 was never recorded, yet gets the record, because its mask lacks the ECX bit.
	EXPECT_EQ(replay::answer(p, 1, 5),
	    (regs{0x50654, 0x2030800, 0xfed83203, 0x178bfbfd}));
	EXPECT_EQ(
	    replay::answer(p, 4, 1), (regs{0xfc004122, 0x1c0003f, 0x3f, 0}));
	// Leaf 4 lists sub-leaves 0 and 1, so 2 answers zeros. Leaf 7 has a single record, but its
	// mask has the ECX bit: that record is sub-leaf 0's and isn't repeated for 1.
	EXPECT_EQ(replay::answer(p, 4, 2), regs{});
	EXPECT_EQ(replay::answer(p, 7, 1), regs{});
	EXPECT_TRUE(replay::read_fails(p, 4, 1, 0));
	EXPECT_FALSE(replay::read_fails(p, 4, 0, 0));
}

// pu0 with line appended to the least file.
std::function<void(const temp_dir &)> with_line(const std::string &line)
{
	// The least file has four lines, the header and three records, so a line appended to it is the
	// fifth: hence ":5" in the refusals. The line is captured by value, as the case runs long
	// after with_line() has returned.
	return [line](const temp_dir &d) { fill(d, {"pu0"}, least + line); };
}

// Starts with the colon that follows a line number, so a case puts ":5" before it.
const std::string bad_record =
    ": expected MASK EAX EBX ECX EDX => EAX EBX ECX EDX, in hex";

// These cases run in the DirectoryRefusals test body that directory_test.cpp defines, so both
// files have to be linked into one program.
INSTANTIATE_TEST_SUITE_P(Hwloc, DirectoryRefusals,
    testing::Values(dir_refusal{"another architecture",
                        [](const temp_dir &d) {
	                        // The order matters: fill() writes an x86 info file, which the next
	                        // write replaces.
	                        fill(d, {"pu0"});
	                        d.write("hwloc-cpuid-info",
	                            "Architecture: arm64\n");
                        },
                        "hwloc-cpuid-info",
                        ":1: not an x86 processor's: Architecture: arm64"},
        dir_refusal{"no architecture",
            [](const temp_dir &d) {
	            fill(d, {"pu0"});
	            d.write("hwloc-cpuid-info", "\n");
            },
            "hwloc-cpuid-info", ": no \"Architecture: x86\" line"},
        dir_refusal{"no processors", [](const temp_dir &d) { fill(d, {}); }, "",
            ": empty dump: no processors"},
        dir_refusal{"a number with a leading zero",
            [](const temp_dir &d) {
	            // pu0 is a good file, so only the other's name can cause the refusal.
	            fill(d, {"pu0", "pu01"});
            },
            "pu01",
            ": not a processor's file: expected puN, N from 0 to 65535"},
        dir_refusal{"no records",
            [](const temp_dir &d) { fill(d, {"pu0"}, header); }, "pu0",
            ": no CPUID records"},
        dir_refusal{"too few fields", with_line("1 2 0 0 0 => 0 0 0\n"), "pu0",
            ":5" + bad_record},
        dir_refusal{"a field of nine digits",
            with_line("1 2 0 0 0 => 0 0 0 123456789\n"), "pu0",
            ":5: bad EDX output: expected 1 to 8 hex digits"},
        dir_refusal{"a field that isn't hex",
            with_line("1 2 0 0x1 0 => 0 0 0 0\n"), "pu0",
            ":5: bad ECX input: expected 1 to 8 hex digits"},
        dir_refusal{"no arrow", with_line("1 2 0 0 0 -> 0 0 0 0\n"), "pu0",
            ":5: expected \"=>\" after the inputs"},
        dir_refusal{"a mask without EAX", with_line("4 2 0 1 0 => 0 0 0 0\n"),
            "pu0",
            ":5: bad MASK: expected the inputs' bits (1 EAX, 2 EBX, 4 ECX, "
            "8 EDX), EAX's among them"},
        dir_refusal{"a line cut short",
            [](const temp_dir &d) {
	            // Drops the last three characters, "00" and the line end. The last field becomes
	            // 2c1008, still good hex, so only the missing line end shows the cut.
	            fill(d, {"pu0"}, least.substr(0, least.size() - 3));
            },
            "pu0", ":4: cut short: the last line has no line end"},
        dir_refusal{"a directive cut short", with_line("FAULT read 4"), "pu0",
            ":5: cut short: the last line has no line end"},
        dir_refusal{"a blank line cut short", with_line("\n \t"), "pu0",
            ":6: cut short: the last line has no line end"},
        dir_refusal{"no extended base",
            [](const temp_dir &d) {
	            // The text ends with a whole line, so the cut shows only in the absence of the
	            // extended range.
	            fill(d, {"pu0"},
	                header + "1 0 0 0 0 => d 756e6547 6c65746e 49656e69\n");
            },
            "pu0",
            ": cut short: no leaf 80000000, which hwloc-gather-cpuid always "
            "writes"},
        dir_refusal{"an extended leaf missing",
            [](const temp_dir &d) {
	            // Leaf 80000000 reports leaves up to 80000009 and 80000001 is there, so the first
	            // one missing, and named, is 80000002.
	            fill(d, {"pu0"},
	                header + "1 80000000 0 0 0 => 80000009 0 0 0\n" +
	                    "1 80000001 0 0 0 => 0 0 0 0\n");
            },
            "pu0",
            ": cut short: no leaf 80000002, which leaf 80000000 reports and "
            "hwloc-gather-cpuid always writes"}),
    case_name<dir_refusal>);

// The host's dump: each processor's records are what tolvi showed of it.
TEST(Hwloc, HostDumpShowsItsRecordsAsTolviDid)
{
	auto dump = replay::load(fixture / "hwloc");
	auto real = replay::load(fixture / "tolvi");
	ASSERT_TRUE(std::holds_alternative<replay::machine>(dump))
	    << std::get<replay::error>(dump).what();
	ASSERT_TRUE(std::holds_alternative<replay::machine>(real));
	const replay::machine &m = std::get<replay::machine>(dump);
	// Checked before the records are compared, so that a dump short of processors stops the test
	// here.
	ASSERT_EQ(m.cpus.size(), 4u);
	// Each string returned is one difference, reported as a failure of its own; none means that
	// the two dumps agree.
	for (const std::string &d :
	    records::check(m, std::get<replay::machine>(real)))
		ADD_FAILURE() << d;
}

// A file of the host's dump cut at any line before its leaf 0x80000008 is
// refused, by its name.
TEST(Hwloc, CutFileIsRefused)
{
	std::string pu1 = support::read_file(fixture / "hwloc/pu1");
	// The leading line end ties the match to the start of a line, so last is the end of the line
	// before leaf 80000008's record.
	std::size_t last = pu1.find("\n1 80000008 ");
	ASSERT_NE(last, std::string::npos);
	// The first cut leaves an empty file; each later one falls just after a line end, so the kept
	// text is whole lines and a missing line end is never the reason. find() can't fail here:
	// while cut is at most last, there is a line end at last.
	for (std::size_t cut = 0; cut <= last; cut = pu1.find('\n', cut) + 1) {
		temp_dir d;
		// pu0 is complete, so the refusal has to come from pu1.
		fill(d, {"pu0"}, support::read_file(fixture / "hwloc/pu0"));
		d.write("pu1", pu1.substr(0, cut));
		auto v = load(d);
		ASSERT_TRUE(std::holds_alternative<replay::error>(v))
		    << "cut at byte " << cut;
		const replay::error &e = std::get<replay::error>(v);
		EXPECT_EQ(e.file, (d.path / "pu1").string());
		// A cut before the first record leaves no records at all; a later one leaves some but
		// lacks a leaf, and which leaf the reason names depends on the cut, so only its start is
		// compared.
		EXPECT_TRUE(e.reason.starts_with("cut short: ") ||
		            e.reason == "no CPUID records")
		    << e.what();
	}
}

} // namespace
