// A few processors of each vendor through the real device path: cpuidfs
// replays the dump at /dev/cpu and the real tolvi binary reads it.
#include <gtest/gtest.h>

#include "corpus.h"
#include "mount_test.h"

namespace
{

class ThroughCpuidfs : public support::MountTest,
                       public testing::WithParamInterface<corpus::dump_file>
{
protected:
	void SetUp() override
	{
		if (auto why = corpus::missing())
			GTEST_SKIP() << *why;
		MountTest::SetUp();
	}
};

TEST_P(ThroughCpuidfs, FirstAndLastCpuPrintTheirExpectedTables)
{
	const corpus::dump_file &d = GetParam();
	replay::machine m = corpus::load(d);

	for (std::size_t cpu : {std::size_t{0}, m.cpus.size() - 1}) {
		SCOPED_TRACE(d.name + " cpu " + std::to_string(cpu));
		auto r = support::run(
		    {support::cpuidfs, "run", "--replay", d.file.string(), "--",
		        support::tolvi, std::to_string(cpu)});
		EXPECT_EQ(r.end.what(), "exit status 0") << r.err;
		EXPECT_EQ(r.err, "");
		std::string want =
		    corpus::expected_table(d, static_cast<int>(cpu));
		if (auto diff =
		        corpus::first_difference(want, r.out, m.cpus[cpu]))
			ADD_FAILURE() << "table differs at " << *diff;
	}
}

// The first, the middle and the last dump of each vendor, by name.
std::vector<corpus::dump_file> sample()
{
	std::vector<corpus::dump_file> all = corpus::dumps(), picked;
	for (std::size_t i = 0; i < all.size();) {
		std::size_t end = i;
		while (end < all.size() && all[end].vendor() == all[i].vendor())
			end++;
		for (std::size_t k : {i, i + (end - i) / 2, end - 1})
			if (picked.empty() || picked.back().name != all[k].name)
				picked.push_back(all[k]);
		i = end;
	}
	if (picked.empty()) // a single case to say why it is skipped
		picked.push_back({"absent", {}, {}});
	return picked;
}

std::string test_name(const testing::TestParamInfo<corpus::dump_file> &info)
{
	return corpus::test_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ThroughCpuidfs, testing::ValuesIn(sample()), test_name);

} // namespace
