// The real tolvi when the device served by cpuidfs fails under it: reads
// failing after the first N, and the daemon killed in the middle of a run,
// which takes the command with it.
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "corpus.h"
#include "fixtures.h"
#include "mount_test.h"
#include "run.h"

using namespace support;

namespace
{

class Device : public MountTest
{
protected:
	temp_dir tmp;
};

class ReadsAfter : public Device,
                   public testing::WithParamInterface<std::uint64_t>
{
};

// The double has shown where the output stops; the real device path must
// stop in the same place.
TEST_P(ReadsAfter, PrintsWhatTheDoublePrints)
{
	std::string dump = tmp.write(
	    "failing.txt", fixtures::core_i5_failing_after(GetParam()));
	auto want = device_double::run_tolvi(
	    device_double::replayed(
	        device_double::dump(support::read_file(dump))),
	    {});

	auto r = run({cpuidfs, "run", "--replay", dump, "--", tolvi, "0"});
	EXPECT_EQ(want.status, 1);
	EXPECT_EQ(r.end.what(), "exit status 1") << r.err;
	EXPECT_EQ(r.err, want.err);
	EXPECT_EQ(r.out, want.out);
	EXPECT_LT(corpus::rows(r.out).size(), 30u);
}

// After leaf 0 and the unsupported leaf; inside leaf 4; in the extended range.
INSTANTIATE_TEST_SUITE_P(Faults, ReadsAfter, testing::Values(2, 12, 32811),
    [](const auto &info) { return std::to_string(info.param) + "_reads"; });

struct kill_case {
	const char *name;
	std::uint64_t after_reads; // by tolvi, when cpuidfs is killed
};

void PrintTo(const kill_case &c, std::ostream *os)
{
	*os << c.name;
}

class DeviceGone : public Device, public testing::WithParamInterface<kill_case>
{
};

// tolvi's read error for a device whose server went away: "tolvi: read error
// at leaf L sub-leaf S: WHY; failed reads: N", with WHY as FUSE fails reads.
bool is_read_error(const std::string &message)
{
	unsigned leaf, subleaf, count;
	int why = 0, tail = 0, end = 0;
	char newline;
	if (std::sscanf(message.c_str(),
	        "tolvi: read error at leaf %8x sub-leaf %8x: %n%*[^;]%n"
	        "; failed reads: %u%c%n",
	        &leaf, &subleaf, &why, &tail, &count, &newline, &end) != 4)
		return false;
	std::string reason = message.substr(why, tail - why);
	return end == static_cast<int>(message.size()) && newline == '\n' &&
	       count > 0 &&
	       (reason == "Software caused connection abort" ||
	           reason == "Transport endpoint is not connected");
}

// Left running, tolvi would go on with a device nobody serves: the kernel
// kills it with cpuidfs, wherever it was in its walk.  The device goes
// first, though, so tolvi may just have ended on its read error instead.
TEST_P(DeviceGone, TolviEndsWithCpuidfs)
{
	std::string wide = fixtures::wide(3000);
	std::string dump = tmp.write("wide.txt", wide);
	auto full = device_double::run_tolvi(
	    device_double::replayed(device_double::dump(wide)), {});
	fd out = output_file(), err = output_file();

	adopt_orphans();
	pid_t daemon =
	    spawn({cpuidfs, "run", "--replay", dump, "--", tolvi, "0"},
	        {-1, out.get(), err.get()});
	pid_t reader = 0;
	auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(60);
	for (;;) {
		std::vector<pid_t> kids = children_of(daemon);
		if (!kids.empty())
			reader = kids[0];
		std::optional<std::uint64_t> reads =
		    reader ? reads_made(reader) : std::nullopt;
		if (reads && *reads >= GetParam().after_reads)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			kill(daemon, SIGKILL);
			wait_for(daemon, 10s);
			FAIL() << "tolvi never got that far";
		}
		std::this_thread::sleep_for(1ms);
	}
	kill(daemon, SIGKILL);
	EXPECT_EQ(wait_for(daemon, 10s).what(), "killed by Killed");
	// Orphaned, tolvi is now this process's to wait for.
	std::string end = wait_for(reader, 10s).what();

	std::string got = contents(out.get());
	std::string message = contents(err.get());
	if (end != "killed by Killed") {
		EXPECT_EQ(end, "exit status 1");
	}
	EXPECT_TRUE(message.empty() || is_read_error(message)) << message;
	EXPECT_TRUE(full.out.starts_with(got));
	EXPECT_LT(got.size(), full.out.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceGone,
    testing::Values(kill_case{"while_printing_rows", 500},
        kill_case{"while_probing_ranges", 20000}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
