// The real tolvi, reading a device served by cpuidfs, when its standard
// output fails: full, closed, or a pipe whose reader leaves early.
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mount_test.h"

using namespace support;

namespace
{

class Output : public MountTest
{
protected:
	temp_dir tmp;
	// A table of some 2,000 rows: it reaches stdout in many writes.
	std::string wide = tmp.write("wide.txt", fixtures::wide(2000));
	std::vector<std::string> tolvi_through(const std::string &dump)
	{
		return {cpuidfs, "run", "--replay", dump, "--", tolvi, "0"};
	}
};

struct failing {
	const char *name;
	bool closed; // else /dev/full
	bool wide;
	const char *err;
};

void PrintTo(const failing &c, std::ostream *os)
{
	*os << c.name;
}

class FailingOutput : public Output, public testing::WithParamInterface<failing>
{
};

TEST_P(FailingOutput, EndsWithWriteErrorAndStatus1)
{
	fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
	fd err = output_file();
	const failing &c = GetParam();

	pid_t pid = spawn(tolvi_through(c.wide ? wide : fixtures::core_i5),
	    {-1, c.closed ? -1 : full.get(), err.get()});
	EXPECT_EQ(wait_for(pid, 60s).what(), "exit status 1");
	EXPECT_EQ(contents(err.get()), c.err);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingOutput,
    testing::Values(failing{"full_short_table", false, false,
                        "tolvi: write error: No space left on device\n"},
        failing{"full_wide_table", false, true,
            "tolvi: write error: No space left on device\n"},
        // With stdout closed the device may open as descriptor 1: writes
        // to it fail all the same, the device being read-only.
        failing{"closed_short_table", true, false,
            "tolvi: write error: Bad file descriptor\n"},
        failing{"closed_wide_table", true, true,
            "tolvi: write error: Bad file descriptor\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// As in `tolvi | head -1`: the reader takes a line and goes.
TEST_F(Output, PipeClosedEarlyEndsBySigpipe)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	fd read_end(p[0]), write_end(p[1]);
	fd err = output_file();

	pid_t pid =
	    spawn(tolvi_through(wide), {-1, write_end.get(), err.get()});
	write_end = fd();
	char c;
	std::string line;
	while (read(read_end.get(), &c, 1) == 1 && c != '\n')
		line += c;
	read_end = fd();

	EXPECT_EQ(line.substr(0, 4), "Leaf");
	// cpuidfs run passes on how its command ended as 128 + the signal.
	EXPECT_EQ(wait_for(pid, 60s).what(),
	    "exit status " + std::to_string(128 + SIGPIPE));
	EXPECT_EQ(contents(err.get()), "");
}

} // namespace
