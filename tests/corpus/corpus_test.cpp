// Every logical CPU of every recorded processor, replayed through the device
// double: tolvi prints exactly its expected table, and the table is what
// the processor answers, in walk order, and replays to itself.
#include <gtest/gtest.h>

#include "corpus.h"
#include "run.h"

using device_double::replayed;
using device_double::run_tolvi;

namespace
{

class Corpus : public testing::TestWithParam<corpus::dump_file>
{
};

// tolvi's own table, replayed as a processor, gives the same table again.
std::string replays_to_itself(const std::string &table)
{
	auto parsed = replay::parse(table, "tolvi's table");
	if (auto *e = std::get_if<replay::error>(&parsed))
		return "tolvi's table does not parse back: " + e->what();
	auto m = std::get<replay::machine>(std::move(parsed));
	if (m.cpus.size() != 1)
		return "tolvi's table parses back as " +
		       std::to_string(m.cpus.size()) + " processors";
	const replay::processor p = m.cpus[0];
	auto again = run_tolvi(replayed(std::move(m)), {"0"});
	if (again.status != 0)
		return "tolvi on its replayed table ended with status " +
		       std::to_string(again.status) + ": " + again.err;
	if (auto diff = corpus::first_difference(table, again.out, p))
		return "tolvi on its replayed table differs at " + *diff;
	return "";
}

TEST_P(Corpus, EveryCpuPrintsItsExpectedTable)
{
	if (auto why = corpus::missing())
		GTEST_SKIP() << *why;
	const corpus::dump_file &d = GetParam();
	replay::machine m = corpus::load(d);
	ASSERT_EQ(m.cpus.size(), corpus::expected_tables(d))
	    << "logical CPUs in " << d.file << " against tables in "
	    << d.expected;

	for (std::size_t cpu = 0; cpu < m.cpus.size(); cpu++) {
		SCOPED_TRACE(d.name + " cpu " + std::to_string(cpu));
		const replay::processor &p = m.cpus[cpu];
		auto r = run_tolvi(replayed(m), {std::to_string(cpu)});
		ASSERT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");

		std::string want =
		    corpus::expected_table(d, static_cast<int>(cpu));
		if (auto diff = corpus::first_difference(want, r.out, p))
			ADD_FAILURE() << "table differs at " << *diff;
		EXPECT_EQ(corpus::broken_properties(r.out, p), "");
		EXPECT_EQ(replays_to_itself(r.out), "");
	}
}

// One test per dump, named after its path, so ctest -j spreads them.
std::string test_name(const testing::TestParamInfo<corpus::dump_file> &info)
{
	return corpus::test_name(info.param);
}

std::vector<corpus::dump_file> cases()
{
	std::vector<corpus::dump_file> all = corpus::dumps();
	if (all.empty()) // a single case to say why it is skipped
		all.push_back({"absent", {}, {}});
	return all;
}

INSTANTIATE_TEST_SUITE_P(Dumps, Corpus, testing::ValuesIn(cases()), test_name);

} // namespace
