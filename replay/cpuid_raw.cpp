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

static bool starts_cpuid_raw(std::string_view line)
{
	line = trim_blanks(line);
	return line == "CPU:" || line.substr(0, 4) == "CPU ";
}

namespace
{

class cpuid_raw_grammar : public grammar
{
public:
	std::optional<header> read_header(std::string_view line) override
	{
		if (!starts_cpuid_raw(line))
			return std::nullopt;
		std::optional<unsigned> n = cpu_number(line, alone_);
		if (!n)
			return header{header::bad, {},
			    "bad CPU line: expected CPU <n>: (n from 0 to " +
			        std::to_string(max_cpu_number) + ") or CPU:"};
		return header{header::processor, *n, {}, true};
	}

	// A "CPU:" section must be the only one.
	std::optional<std::string> admit(
	    const machine &m, const header &h) override
	{
		if (!m.cpus.empty() && (single_ || alone_))
			return "CPU: starts the only processor of a cpuid -r "
			       "-1 dump";
		if (!m.cpus.empty() && *h.number <= m.cpus.back().number)
			return "CPU " + std::to_string(*h.number) +
			       " out of order: after CPU " +
			       std::to_string(m.cpus.back().number);
		single_ = alone_;
		return too_many_cpus(m);
	}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned) override
	{
		row r;
		if (auto why = parse_register_line(line, r))
			return why;
		rows_.push_back(r);
		return std::nullopt;
	}

	std::optional<std::string> outside(std::string_view) override
	{
		return "line before any CPU <n>: line";
	}

	std::variant<processor, error> finish(
	    section &s, std::string_view) override
	{
		processor p = make_processor(
		    s.number, std::move(rows_), std::move(s.fault));
		rows_.clear();
		return p;
	}

private:
	std::vector<row> rows_;
	bool alone_ = false;  // the last header read was "CPU:"
	bool single_ = false; // the dump's processor is a "CPU:" one
};

} // namespace

std::variant<machine, error> parse_cpuid_raw(
    std::string_view text, std::string_view name)
{
	return note_cut_short(
	    read_sections(text, name, cpuid_raw_grammar{}), name);
}

const format cpuid_raw_dumps = {
    "\"CPU 0:\" (cpuid -r)", starts_cpuid_raw, parse_cpuid_raw};

} // namespace replay::detail
