// Dumps cut short at a line boundary, as head -n leaves them.  tolvi shows
// each range it shows up to the highest leaf its base reports, so a table
// without that leaf is refused.  The other formats list what their tools
// chose to: a dump whose last processor lacks such a leaf, where a
// processor before it lists the leaf, is taken with a note naming both.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "parsed.h"
#include "read_file.h"

namespace fs = std::filesystem;

namespace
{

const fs::path fixtures = TOLVI_REPLAY_FIXTURES;
const fs::path dumps = TOLVI_DUMPS_DIR;

std::string file(const fs::path &path)
{
	return support::read_file(path);
}

// The first n lines of text.
std::string head(const std::string &text, std::size_t n)
{
	std::size_t at = 0;
	for (; n > 0; n--) {
		std::size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			return text;
		at = nl + 1;
	}
	return text.substr(0, at);
}

// text less its last n lines.
std::string less_tail(const std::string &text, std::size_t n)
{
	std::size_t at = text.size() - 1;
	for (; n > 0; n--)
		at = text.rfind('\n', at - 1);
	return text.substr(0, at + 1);
}

const fs::path zen5 = fixtures / "epyc-zen5-host";
const fs::path zhaoxin =
    dumps / "zhaoxin/lujiazui/zhaoxin-kaixian-kx-6640ma.txt";

struct cut_case {
	const char *what;
	std::function<std::string()> text;
	unsigned line;    // of the refusal; 0 when the dump is taken
	std::string said; // part of the refusal, or the note; "" for none
};

void PrintTo(const cut_case &c, std::ostream *os)
{
	*os << c.what;
}

class Cut : public testing::TestWithParam<cut_case>
{
};

TEST_P(Cut, IsRefusedOrNoted)
{
	const cut_case &c = GetParam();
	if (!fs::exists(zhaoxin))
		GTEST_SKIP() << "no dumps at " << dumps;
	std::variant<replay::machine, replay::error> v =
	    replay::parse(c.text(), "cut.txt");
	if (c.line) {
		ASSERT_TRUE(std::holds_alternative<replay::error>(v));
		const replay::error &e = std::get<replay::error>(v);
		EXPECT_EQ(e.line, c.line) << e.reason;
		EXPECT_NE(e.reason.find(c.said), std::string::npos) << e.reason;
		return;
	}
	ASSERT_TRUE(std::holds_alternative<replay::machine>(v))
	    << std::get<replay::error>(v).what();
	const replay::machine &m = std::get<replay::machine>(v);
	if (c.said.empty())
		EXPECT_EQ(m.notes, std::vector<std::string>{});
	else
		EXPECT_EQ(m.notes, std::vector<std::string>{c.said});
}

INSTANTIATE_TEST_SUITE_P(Dumps, Cut,
    testing::Values(
        cut_case{"a table as head -n 60 leaves it",
            [] { return head(file(zen5 / "tolvi/cpu0.txt"), 60); }, 1,
            "table cut short: it lacks leaf 80000021, the highest that "
            "leaf 80000000 reports"},
        cut_case{"a table cut inside range 0",
            [] { return head(file(zen5 / "tolvi/cpu0.txt"), 10); }, 1,
            "lacks leaf 0000001c, the highest that leaf 00000000 reports"},
        cut_case{"the second of two tables cut",
            [] {
	            return file(zen5 / "tolvi/cpu0.txt") +
	                   less_tail(file(zen5 / "tolvi/cpu1.txt"), 1);
            },
            79, "lacks leaf 80000021"},
        cut_case{"whole tables",
            [] {
	            return file(zen5 / "tolvi/cpu0.txt") +
	                   file(zen5 / "tolvi/cpu1.txt");
            },
            0, ""},
        cut_case{"AIDA's last processor cut",
            [] { return less_tail(file(zhaoxin), 1); }, 0,
            "cut.txt: processor 3 lacks leaf c0000004, the highest that "
            "leaf c0000000 reports: the dump may be cut short"},
        cut_case{"AIDA's one processor cut",
            [] { return head(file(zhaoxin), 30); }, 0,
            "cut.txt: processor 0 lacks leaf c0000004, the highest that "
            "leaf c0000000 reports: the dump may be cut short"},
        cut_case{"AIDA whole", [] { return file(zhaoxin); }, 0, ""},
        // The dumper skipped leaf 0x1B, the highest basic leaf, on every
        // processor.
        cut_case{"AIDA lacking a leaf on every processor",
            [] {
	            return file(dumps / "intel/x86-64/willow-cove/"
	                                "11th-gen-intel-core-i5-1135g7.txt");
            },
            0, ""},
        // As published: the last processor's lines end at 0x80000007.
        cut_case{"a real AIDA dump cut short",
            [] {
	            return file(dumps / "intel/x86-64/netburst/"
	                                "intel-xeon-7140m-dual.txt");
            },
            0,
            "cut.txt: processor 7 lacks leaf 80000008, the highest that "
            "leaf 80000000 reports: the dump may be cut short"},
        cut_case{"cpuid -r's last processor cut",
            [] {
	            return less_tail(
	                file(fixtures / "skylake-server/cpuid-r.txt"), 3);
            },
            0,
            "cut.txt: processor 3 lacks leaf 80000008, the highest that "
            "leaf 80000000 reports: the dump may be cut short"},
        cut_case{"cpuid -r whole",
            [] { return file(fixtures / "skylake-server/cpuid-r.txt"); }, 0,
            ""},
        cut_case{"cpuid_tool's last processor cut",
            [] { return less_tail(file(zen5 / "cpuid_tool-0.7.1.txt"), 3); },
            1319, "Logical CPU #14 lacks amd_fn80000026h[1]"}),
    case_name<cut_case>);

} // namespace
