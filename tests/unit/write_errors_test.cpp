// A standard output that fails is never reported as a complete table:
// the walk against the device double, its output failing in each way.
#include <csignal>

#include <gtest/gtest.h>

#include "sketch.h"

using device_double::output;
using device_double::run_tolvi;

namespace
{

// Enough rows that the table outgrows stdio's buffer.
device_double::answers wide()
{
	std::map<key, cpuid_regs> p = {{{0, 0}, {0x400, 0, 0, 0}}};
	for (std::uint32_t l = 1; l <= 0x400; l++)
		p[{l, 0}] = {l, 0, 0, 0};
	return sketch(p);
}

struct failing_case {
	const char *name;
	output out;
	const char *err;
};

class FailingOutput : public testing::TestWithParam<failing_case>
{
};

TEST_P(FailingOutput, EndsWithWriteErrorAndStatus1)
{
	auto whole = run_tolvi(wide(), {});
	auto r = run_tolvi(wide(), {}, GetParam().out);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, GetParam().err);
	// The walk stops at the first failure rather than read on for nothing.
	EXPECT_LT(r.reads, whole.reads);
}

INSTANTIATE_TEST_SUITE_P(Output, FailingOutput,
    testing::Values(failing_case{"full", output::full,
                        "tolvi: write error: No space left on device\n"},
        failing_case{"closed", output::closed,
            "tolvi: write error: Bad file descriptor\n"},
        failing_case{"broken_pipe_with_sigpipe_ignored",
            output::broken_pipe_ignored, "tolvi: write error: Broken pipe\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Output, ShortTableFailsAtTheFinalFlush)
{
	auto r = run_tolvi(sketch({}), {}, output::full);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tolvi: write error: No space left on device\n");
}

TEST(Output, ClosedPipeEndsBySigpipe)
{
	auto r = run_tolvi(wide(), {}, output::broken_pipe);
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
}

} // namespace
