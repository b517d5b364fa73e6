// Dumps of Debian's cpuid -r (--raw): a "CPU N:" line per logical processor,
// or "CPU:" for the one processor of cpuid -r -1, then a line per query the
// tool chose to make, leaf and sub-leaf first:
//
// clang-format off
//	CPU 0:
//	   0x0000000d 0x09: eax=0x00000008 ebx=0x00000980 ecx=0x00000000 edx=0x00000000
// clang-format on
//
// The processors keep their numbers, in ascending order; one that the tool
// didn't list (offline) has none.
#include "dump.h"

namespace replay::detail
{

namespace
{

struct section {
	unsigned number;
	std::vector<row> rows;
	faults fault;
};

} // namespace

// The number of a "CPU N:" line, or 0 for "CPU:"; single tells which.
static std::optional<unsigned> cpu_number(std::string_view line, bool &single)
{
	line = trim_blanks(line);
	single = line == "CPU:";
	if (single)
		return 0;
	if (line.size() < 6 || line.substr(0, 4) != "CPU " ||
	    line.back() != ':')
		return std::nullopt;
	return parse_decimal(line.substr(4, line.size() - 5), max_cpu_number);
}

// "0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x...", the
// sub-leaf in two to eight hex digits.
static std::optional<std::string> parse_register_line(
    std::string_view line, row &out)
{
	static const std::string_view names[] = {"eax", "ebx", "ecx", "edx"};
	std::vector<std::string_view> w = words(line);
	std::uint32_t v[4];

	if (w.size() != 6)
		return "expected 0x<leaf> 0x<sub-leaf>: eax=0x<hex> "
		       "ebx=0x<hex> "
		       "ecx=0x<hex> edx=0x<hex>";
	std::optional<std::uint32_t> leaf;
	if (w[0].substr(0, 2) == "0x")
		leaf = parse_hex(w[0].substr(2), 8, 8);
	if (!leaf)
		return "bad leaf: expected 0x and 8 hex digits";
	std::optional<std::uint32_t> sub;
	if (w[1].substr(0, 2) == "0x" && w[1].back() == ':')
		sub = parse_hex(w[1].substr(2, w[1].size() - 3), 2, 8);
	if (!sub)
		return "bad sub-leaf: expected 0x, 2 to 8 hex digits and ':'";
	for (std::size_t i = 0; i < 4; i++) {
		std::string_view f = w[2 + i];
		std::optional<std::uint32_t> r;
		if (f.substr(0, 3) == names[i] && f.substr(3, 3) == "=0x")
			r = parse_hex(f.substr(6), 8, 8);
		if (!r)
			return "bad " + std::string(names[i]) + ": expected " +
			       std::string(names[i]) + "=0x and 8 hex digits";
		v[i] = *r;
	}
	// A line at a sub-leaf other than 0 says that the leaf has
	// sub-leaves; one leaf listed at sub-leaf 0 alone ignores ECX.
	out = row{*leaf, *sub, regs{v[0], v[1], v[2], v[3]}, *sub != 0};
	return std::nullopt;
}

std::variant<machine, error> parse_cpuid_raw(
    std::string_view text, std::string_view name)
{
	line_reader lines(text);
	machine m;
	std::optional<section> sec;
	bool single = false; // a "CPU:" section, which must be the only one

	auto refuse = [&](std::string reason) {
		return error{
		    std::string(name), lines.number(), std::move(reason)};
	};
	auto close_section = [&] {
		if (sec)
			m.cpus.push_back(make_processor(sec->number,
			    std::move(sec->rows), std::move(sec->fault)));
		sec.reset();
	};

	while (lines.next()) {
		std::string_view line = lines.text();
		if (is_blank_line(line))
			continue;
		std::string_view t = trim_blanks(line);
		if (t == "CPU:" || t.substr(0, 4) == "CPU ") {
			bool alone = false;
			std::optional<unsigned> n = cpu_number(line, alone);
			if (!n)
				return refuse("bad CPU line: expected CPU <n>: "
				              "(n from 0 to " +
				              std::to_string(max_cpu_number) +
				              ") or CPU:");
			if (sec && (single || alone))
				return refuse("CPU: starts the only processor "
				              "of a cpuid -r -1 dump");
			if (sec && *n <= sec->number)
				return refuse("CPU " + std::to_string(*n) +
				              " out of order: after CPU " +
				              std::to_string(sec->number));
			close_section();
			if (auto why = too_many_cpus(m))
				return refuse(*why);
			single = alone;
			sec = section{*n, {}, {}};
			continue;
		}
		if (!sec)
			return refuse("line before any CPU <n>: line");
		if (is_fault_line(line)) {
			if (auto why = add_fault(sec->fault, line))
				return refuse(*why);
			continue;
		}
		row r;
		if (auto why = parse_register_line(line, r))
			return refuse(*why);
		sec->rows.push_back(r);
	}
	if (!lines.reason().empty())
		return refuse(lines.reason());
	close_section();
	if (m.cpus.empty())
		return error{std::string(name), 0, "empty dump: no processors"};
	return m;
}

} // namespace replay::detail
