// Reading tolvi's own tables back, and the round trip: a replayed table
// makes tolvi print it again, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "parsed.h"
#include "read_file.h"
#include "run.h"

using replay::leaf;
using replay::regs;

namespace
{

// A dump and the table tolvi prints for it.  Not Intel: the unlisted leaf 2
// inside range 0 and every leaf past the ranges answer zeros.
const char amd_dump[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 00000004-68747541-444D4163-69746E65 [AuthenticAMD]\n"
    "CPUID 00000001: 00870F10-00100800-7ED8320B-178BFBFF\n"
    "CPUID 00000004: 00004121-01C0003F-0000003F-00000000 [SL 00]\n"
    "CPUID 00000004: 00004122-01C0003F-0000003F-00000000 [SL 01]\n"
    "CPUID 80000000: 80000001-68747541-444D4163-69746E65 [AuthenticAMD]\n"
    "CPUID 80000001: 00870F10-20000000-75C237FF-2FD3FBFF\n";
const char amd_table[] =
    "Leaf     Subleaf    EAX            EBX            ECX            EDX  "
    "          \n"
    "00000000 00000000:  00000004 ....  68747541 Auth  444d4163 cAMD  "
    "69746e65 enti\n"
    "00000001 00000000:  00870f10 ....  00100800 ....  7ed8320b .2.~  "
    "178bfbff ....\n"
    "00000002 00000000:  00000000 ....  00000000 ....  00000000 ....  "
    "00000000 ....\n"
    "00000003 00000000:  00000000 ....  00000000 ....  00000000 ....  "
    "00000000 ....\n"
    "00000004 00000000:  00004121 !A..  01c0003f ?...  0000003f ?...  "
    "00000000 ....\n"
    "00000004 00000001:  00004122 \"A..  01c0003f ?...  0000003f ?...  "
    "00000000 ....\n"
    "80000000 00000000:  80000001 ....  68747541 Auth  444d4163 cAMD  "
    "69746e65 enti\n"
    "80000001 00000000:  00870f10 ....  20000000 ...   75c237ff .7.u  "
    "2fd3fbff .../\n";

// Intel: a leaf past every range answers like the highest basic leaf (2),
// which is also what tolvi takes for "unsupported".
const char intel_dump[] =
    "------[ Logical CPU #0 ]------\n"
    "CPUID 00000000: 00000002-756E6547-6C65746E-49656E69 [GenuineIntel]\n"
    "CPUID 00000001: 000B0671-00800800-7FFAFBBF-BFEBFBFF\n"
    "CPUID 00000002: 00FEFF01-000000F0-00000000-00000000\n"
    "CPUID 80000000: 80000002-00000000-00000000-00000000\n"
    "CPUID 80000002: 68743331-6E654720-746E4920-52286C65 [13th Gen "
    "Intel(R]\n";
const char intel_table[] =
    "Leaf     Subleaf    EAX            EBX            ECX            EDX  "
    "          \n"
    "00000000 00000000:  00000002 ....  756e6547 Genu  6c65746e ntel  "
    "49656e69 ineI\n"
    "00000001 00000000:  000b0671 q...  00800800 ....  7ffafbbf ....  "
    "bfebfbff ....\n"
    "00000002 00000000:  00feff01 ....  000000f0 ....  00000000 ....  "
    "00000000 ....\n"
    "80000000 00000000:  80000002 ....  00000000 ....  00000000 ....  "
    "00000000 ....\n"
    "80000001 00000000:  00000000 ....  00000000 ....  00000000 ....  "
    "00000000 ....\n"
    "80000002 00000000:  68743331 13th  6e654720  Gen  746e4920  Int  "
    "52286c65 el(R\n";

std::string tolvi_output(std::string_view dump, int cpu = 0)
{
	device_double::run_result r = device_double::run_tolvi(
	    device_double::replayed(parsed(dump)), {std::to_string(cpu)});
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

TEST(Table, ReadsRows)
{
	replay::processor p = parsed_cpu(amd_table);

	ASSERT_EQ(p.leaves.size(), 7u);
	// One row: the leaf answers every sub-leaf; several: by sub-leaf.
	EXPECT_EQ(p.leaves[1],
	    (leaf{1, false,
	        {{0, {0x00870f10, 0x00100800, 0x7ed8320b, 0x178bfbff}}}}));
	EXPECT_EQ(p.leaves[4], (leaf{4, true,
	                           {{0, {0x4121, 0x01c0003f, 0x3f, 0}},
	                               {1, {0x4122, 0x01c0003f, 0x3f, 0}}}}));
	EXPECT_EQ(p.leaves[6].subleaves[0].r,
	    (regs{0x00870f10, 0x20000000, 0x75c237ff, 0x2fd3fbff}));
}

TEST(Table, TakesConcatenatedTablesAsProcessors)
{
	std::string text =
	    std::string(amd_table) + intel_table + "FAULT read 1\n" + amd_table;
	replay::machine m = parsed(text);

	ASSERT_EQ(m.cpus.size(), 3u);
	EXPECT_EQ(m.cpus[0], parsed_cpu(amd_table));
	EXPECT_EQ(m.cpus[1].leaves, parsed_cpu(intel_table).leaves);
	EXPECT_EQ(m.cpus[1].fault.reads,
	    (std::vector<replay::read_fault>{{1, std::nullopt}}));
	EXPECT_EQ(m.cpus[2].leaves, m.cpus[0].leaves);
	for (unsigned n = 0; n < 3; n++)
		EXPECT_EQ(m.cpus[n].number, n);
}

TEST(Table, TakesCharactersThatDontMatchTheValues)
{
	std::string text =
	    std::string(std::string_view(intel_table).substr(0, 81)) +
	    "00000000 00000000:  00000000 abcd  756e6547 ~~~~  6c65746e       "
	    "49656e69 ....\n";
	replay::processor p = parsed_cpu(text);
	ASSERT_EQ(p.leaves.size(), 1u);
	EXPECT_EQ(p.leaves[0].subleaves[0].r,
	    (regs{0, 0x756e6547, 0x6c65746e, 0x49656e69}));
}

// Every line less its trailing blanks, as an editor or a mail client
// leaves it.
std::string stripped(std::string_view text)
{
	std::string out;
	for (std::size_t at = 0; at < text.size();) {
		std::size_t nl = text.find('\n', at);
		std::string_view line = text.substr(at, nl - at);
		out += line.substr(0, line.find_last_not_of(' ') + 1);
		out += '\n';
		at = nl + 1;
	}
	return out;
}

// The header loses its twelve blanks; the rows lose one to five, as many
// as EDX's bytes that are blanks, from the last one back, and the blank
// before them.
TEST(Table, LinesMayLackTheirTrailingBlanks)
{
	std::string table = std::string(amd_table) +
	                    "80000002 00000000:  00000000 ....  00000000 ....  "
	                    "00000000 ....  20414243 CBA \n"
	                    "80000003 00000000:  00000000 ....  00000000 ....  "
	                    "00000000 ....  20204241 AB  \n"
	                    "80000004 00000000:  00000000 ....  00000000 ....  "
	                    "00000000 ....  20202020     \n";
	std::string bare = stripped(table);
	ASSERT_NE(bare, table);
	EXPECT_EQ(parsed(bare), parsed(table));
	EXPECT_EQ(parsed(stripped(intel_table)), parsed(intel_table));
	EXPECT_EQ(tolvi_output(stripped(amd_table)), amd_table);
}

TEST(RoundTrip, DumpAndItsTablePrintTheSameTable)
{
	for (auto [dump, table] : {std::pair{amd_dump, amd_table},
	         std::pair{intel_dump, intel_table}}) {
		EXPECT_EQ(tolvi_output(dump), table);
		EXPECT_EQ(tolvi_output(table), table);
	}
}

TEST(RoundTrip, ConcatenatedTablesPrintEachProcessor)
{
	std::string both = std::string(amd_table) + intel_table;
	EXPECT_EQ(tolvi_output(both, 0), amd_table);
	EXPECT_EQ(tolvi_output(both, 1), intel_table);
}

// Real tables of a hybrid Intel part (P and E cores differ), an AMD part
// with the 0x80000026 topology leaf, and a VIA part.
TEST(RoundTrip, RealTablesPrintThemselves)
{
	const std::filesystem::path dir = TOLVI_EXPECTED_DIR;
	const char *tables[] = {
	    "intel/x86-64/raptor-cove/13th-gen-intel-core-i9-13900kf/cpu0.txt",
	    "intel/x86-64/raptor-cove/13th-gen-intel-core-i9-13900kf/cpu31.txt",
	    "amd/zen5/amd-ryzen-9-9950x-16-core-processor/cpu3.txt",
	    "via/nehemiah/via-nehemiah/cpu0.txt",
	};
	if (!std::filesystem::is_directory(dir))
		GTEST_SKIP() << "no expected tables at " << dir;
	for (const char *t : tables) {
		SCOPED_TRACE(t);
		std::string table = support::read_file(dir / t);
		ASSERT_FALSE(table.empty());
		EXPECT_EQ(tolvi_output(table), table);
	}
}

} // namespace
