// The command line: which CPU is asked, and what is refused.
#include <climits>

#include <gtest/gtest.h>

#include "names.h"
#include "sketch.h"

using device_double::run_tolvi;

namespace
{

const char usage_text[] = "Usage: tolvi [processor # (default 0)]\n";

// The arguments as a test name: letters and digits as they are, the other
// characters and empty arguments spelled out ("-0x10" is minus_0x10, "1 2"
// as two arguments is 1_and_2, none at all is none).
std::string args_name(const std::vector<std::string> &args)
{
	// gtest wants unique names of letters, digits and underscores. The blanks around each word
	// become single underscores in slug(): "- 1" gives " minus  blank 1", then minus_blank_1. One
	// empty argument is "empty", so it stays distinct from "none".
	std::string words = args.empty() ? "none" : "";
	for (const std::string &a : args) {
		// Compares addresses, not text, so that two equal arguments still get "and" between them:
		// {"", ""} is empty_and_empty.
		if (&a != &args.front())
			words += " and ";
		if (a.empty())
			words += "empty";
		for (char c : a)
			switch (c) {
			case ' ':
				words += " blank ";
				break;
			case '\t':
				words += " tab ";
				break;
			case '-':
				words += " minus ";
				break;
			case '+':
				words += " plus ";
				break;
			default:
				words += c;
			}
	}
	return names::slug(words);
}

struct accepted_case {
	std::vector<std::string> args;
	int cpu;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// accepted_case.
void PrintTo(const accepted_case &c, std::ostream *os)
{
	*os << args_name(c.args);
}

class Accepted : public testing::TestWithParam<accepted_case>
{
};

TEST_P(Accepted, AsksThatCpu)
{
	auto r = run_tolvi(sketch({}), GetParam().args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// Without a query the loop below would pass having checked nothing. ASSERT in the loop stops
	// at the first wrong one.
	ASSERT_FALSE(r.queries.empty());
	for (const auto &q : r.queries)
		ASSERT_EQ(q.cpu, GetParam().cpu);
}

// Bases go by prefix, so "010" is octal 8. Leading blanks and a sign are accepted, and negative
// numbers reach the queries as they are, down to INT_MIN.
INSTANTIATE_TEST_SUITE_P(Args, Accepted,
    testing::Values(accepted_case{{}, 0}, accepted_case{{""}, 0},
        accepted_case{{"3"}, 3}, accepted_case{{"0x10"}, 16},
        accepted_case{{"0X10"}, 16}, accepted_case{{"010"}, 8},
        accepted_case{{"65535"}, 65535}, accepted_case{{"0xffff"}, 65535},
        accepted_case{{" \t7"}, 7}, accepted_case{{"+7"}, 7},
        accepted_case{{"-0"}, 0}, accepted_case{{"-1"}, -1},
        accepted_case{{"-0x10"}, -16}, accepted_case{{"-2147483648"}, INT_MIN}),
    [](const auto &info) { return args_name(info.param.args); });

class Refused : public testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(Refused, IsAUsageErrorBeforeAnyOutput)
{
	auto r = run_tolvi(sketch({}), GetParam());
	EXPECT_EQ(r.status, 127);
	EXPECT_EQ(r.err, usage_text);
	EXPECT_EQ(r.out, "");
	// No reads at all: the arguments are refused before the device is read.
	EXPECT_EQ(r.reads, 0u);
}

// 65536 and -2147483649 lie one past either end of the accepted range. Cut to 32 bits, 4294967297
// and -4294967295 would both become 1. A blank is accepted before a number but not after it, as in
// "5 ".
INSTANTIATE_TEST_SUITE_P(Args, Refused,
    testing::Values(std::vector<std::string>{"65536"},
        std::vector<std::string>{"0x10000"}, std::vector<std::string>{"1x"},
        std::vector<std::string>{"5 "}, std::vector<std::string>{"0x"},
        std::vector<std::string>{"-"}, std::vector<std::string>{" "},
        std::vector<std::string>{"- 1"}, std::vector<std::string>{"--1"},
        std::vector<std::string>{"1", "2"}, std::vector<std::string>{"", ""},
        // Numbers that would wrap into range once narrowed to 32 bits.
        std::vector<std::string>{"4294967296"},
        std::vector<std::string>{"4294967297"},
        std::vector<std::string>{"0x100000000"},
        std::vector<std::string>{"-2147483649"},
        std::vector<std::string>{"-4294967295"},
        std::vector<std::string>{"18446744073709551615"},
        std::vector<std::string>{"18446744073709551616"},
        std::vector<std::string>{"-18446744073709551615"},
        std::vector<std::string>{"-18446744073709551616"}),
    [](const auto &info) { return args_name(info.param); });

} // namespace
