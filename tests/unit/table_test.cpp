// The bytes of the header and of a row, and a register's characters.
#include <cstdio>

#include <gtest/gtest.h>

#include "sketch.h"
#include "table.h"

using device_double::run_tolvi;

namespace
{

// The reply's EAX makes leaf 0 the highest basic leaf and unlisted queries answer zeros, so the
// table is the header and one row. A register's characters run from its lowest byte up: 0x756e6547
// holds 47 65 6e 75 and prints as "Genu".
TEST(Table, HeaderAndFirstRowBytes)
{
	auto r = run_tolvi(
	    sketch({{{0, 0}, {0x0, 0x756e6547, 0x6c65746e, 0x49656e69}}}), {});
	ASSERT_EQ(r.status, 0);
	// The rows whole, as tolvi prints them.
	// clang-format off
	EXPECT_EQ(r.out,
	    "Leaf     Subleaf    EAX            EBX            ECX            EDX            \n"
	    "00000000 00000000:  00000000 ....  756e6547 Genu  6c65746e ntel  49656e69 ineI\n");
	// clang-format on
}

TEST(Table, RegistersLineUpUnderTheirColumns)
{
	std::map<key, cpuid_regs> p = {{{0, 0}, {1, 0, 0, 0}},
	    {{1, 0}, {0xabcdef01, 0x7f7e2020, 0x80ff4130, 0xffffffff}},
	    {{1, 1}, {0x10, 0, 0, 0}}};
	auto r = run_tolvi(sketch(p), {});
	ASSERT_EQ(r.status, 0);
	std::string header = r.out.substr(0, r.out.find('\n'));
	// Adding 1 steps over the newline that anchors the search to the start of a row. A row is 79
	// bytes: 18 for the leaf, sub-leaf and colon, 15 for each of the four registers, and the
	// newline.
	std::string row = r.out.substr(r.out.find("\n00000001") + 1, 79);
	EXPECT_EQ(header.size(), 80u);
	EXPECT_EQ(row, "00000001 00000000:  abcdef01 ....  7f7e2020   ~.  "
	               "80ff4130 0A..  ffffffff ....\n");
	EXPECT_NE(r.out.find("\n00000001 00000001:  00000010 ....  "),
	    std::string::npos);

	const char *hex[] = {"abcdef01", "7f7e2020", "80ff4130", "ffffffff"};
	const char *col[] = {"EAX", "EBX", "ECX", "EDX"};
	// The header gives the offsets, so a column that moves in only one of the two lines fails
	// here.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(row.substr(header.find(col[i]), 8), hex[i]) << col[i];
}

struct chars_case {
	std::uint32_t value;
	const char *text;
};

// The register's value in hex names the case.
std::string hex_name(std::uint32_t value)
{
	// Eight digits and the terminating null.
	char name[9];
	std::snprintf(name, sizeof(name), "%08x", value);
	return name;
}

void PrintTo(const chars_case &c, std::ostream *os)
{
	*os << hex_name(c.value);
}

class Chars : public testing::TestWithParam<chars_case>
{
};

TEST_P(Chars, LowestByteFirstUnprintableAsFullStop)
{
	EXPECT_STREQ(make_string(GetParam().value), GetParam().text);
}

// In 0x1f7f807e only the lowest byte, 7e, is printable, giving "~...". In 0xff2e0921 the third
// character is a real full stop, byte 2e.
INSTANTIATE_TEST_SUITE_P(Table, Chars,
    testing::Values(chars_case{0, "...."}, chars_case{0x64636261, "abcd"},
        chars_case{0x20202020, "    "}, chars_case{0x7e7e7e7e, "~~~~"},
        chars_case{0x1f7f807e, "~..."}, chars_case{0xff2e0921, "!..."},
        chars_case{0xffa0c0e0, "...."}, chars_case{0x0a0d0900, "...."}),
    [](const auto &info) { return hex_name(info.param.value); });

} // namespace
