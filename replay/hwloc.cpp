// hwloc's gathered CPUID: hwloc-gather-cpuid writes a directory holding
// hwloc-cpuid-info ("Architecture: x86") and a file puN for each processor,
// N its operating system number, of the queries it made:
//
//	# mask e[abcd]x => e[abcd]x
//	1 80000000 0 0 0 => 80000021 68747541 444d4163 69746e65
//	5 8000001d 0 1 0 => 122 1c0003f 3f 0
//
// MASK says which of the four input registers the query set: bit 0 EAX,
// the leaf, and bit 2 ECX, the sub-leaf; then the inputs and the outputs,
// all in hex without leading zeros.  A query without ECX ignores the
// sub-leaf, as an AIDA line without an [SL] note does.
//
// The tool writes the leaves it decodes in ascending order, the basic ones
// and then the extended ones, and of the extended range every leaf from
// its base to 0x80000008 (where the range reaches that far), whatever the
// vendor; past that, and in the basic range, only the leaves it knows, so
// the highest leaf a range reports need not have a line.  A file cut short
// at a line boundary has lost its last lines: it is told by a missing
// extended base, or a missing leaf of those up to 0x80000008.  One cut
// inside a line has lost that line's end.
#include <algorithm>
#include <cstdio>

#include "dump.h"

namespace replay::detail
{

// The inputs a query set, by bit of its mask.
constexpr std::uint32_t eax_input = 1, ecx_input = 4;
constexpr std::uint32_t extended_base = 0x80000000;
// The last leaf of the extended range that hwloc-gather-cpuid always
// writes, where the range has it.
constexpr std::uint32_t extended_always = 0x80000008;

static const char record_form[] =
    "expected MASK EAX EBX ECX EDX => EAX EBX ECX EDX, in hex";

// "MASK EAX EBX ECX EDX => EAX EBX ECX EDX" as the row it records.
static std::optional<std::string> parse_record(std::string_view line, row &out)
{
	static const char *const fields[] = {"MASK", "EAX input", "EBX input",
	    "ECX input", "EDX input", "=>", "EAX output", "EBX output",
	    "ECX output", "EDX output"};
	std::vector<std::string_view> w = words(line);
	std::uint32_t v[10] = {};

	if (w.size() != 10)
		return std::string(record_form);
	for (std::size_t i = 0; i < 10; i++) {
		if (i == 5) {
			if (w[i] != "=>")
				return "expected \"=>\" after the inputs";
			continue;
		}
		std::optional<std::uint32_t> x = parse_hex(w[i], 1, 8);
		if (!x)
			return std::string("bad ") + fields[i] +
			       ": expected 1 to 8 hex digits";
		v[i] = *x;
	}
	if (v[0] > 0xf || !(v[0] & eax_input))
		return "bad MASK: expected the inputs' bits (1 EAX, 2 EBX, 4 "
		       "ECX, 8 EDX), EAX's among them";
	bool by_ecx = (v[0] & ecx_input) != 0;
	out =
	    row{v[1], by_ecx ? v[3] : 0, regs{v[6], v[7], v[8], v[9]}, by_ecx};
	return std::nullopt;
}

// Why the processor's records look cut short, if they do.
static std::optional<std::string> cut_short(const processor &p)
{
	auto listed = [&](std::uint32_t number) -> const leaf * {
		auto it = std::lower_bound(p.leaves.begin(), p.leaves.end(),
		    number, [](const leaf &l, std::uint32_t n) {
			    return l.number < n;
		    });
		return it == p.leaves.end() || it->number != number ? nullptr
		                                                    : &*it;
	};
	const leaf *base = listed(extended_base);
	if (!base)
		return "cut short: no leaf 80000000, which hwloc-gather-cpuid "
		       "always writes";
	std::uint32_t highest = base->subleaves[0].r.eax;
	if (highest <= extended_base || highest > 0x8000ffff)
		return std::nullopt;
	for (std::uint32_t n = extended_base + 1;
	     n <= std::min(highest, extended_always); n++)
		if (!listed(n)) {
			char why[160];
			std::snprintf(why, sizeof(why),
			    "cut short: no leaf %08x, which leaf 80000000 "
			    "reports and hwloc-gather-cpuid always writes",
			    n);
			return std::string(why);
		}
	return std::nullopt;
}

namespace
{

// A puN file's lines; # lines are comments.
class hwloc_grammar : public section_grammar
{
public:
	explicit hwloc_grammar(std::string_view text) : text_(text) {}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned) override
	{
		if (trim_blanks(line).starts_with('#'))
			return std::nullopt;
		row r{};
		if (auto why = parse_record(line, r))
			return why;
		rows_.push_back(r);
		return std::nullopt;
	}

	// The tool ends every line: a last line without its end was cut, and
	// its last field may have lost digits.  The whole file has been read
	// by then, so that line is the one after the last line end.
	std::variant<processor, error> finish(
	    section &s, std::string_view name) override
	{
		if (rows_.empty())
			return error{std::string(name), 0, "no CPUID records"};
		if (text_.back() != '\n')
			return error{std::string(name),
			    static_cast<unsigned>(
			        std::count(text_.begin(), text_.end(), '\n')) +
			        1,
			    "cut short: the last line has no line end"};
		processor p = make_processor(
		    s.number, std::move(rows_), std::move(s.fault));
		rows_.clear();
		if (auto why = cut_short(p))
			return error{std::string(name), 0, *why};
		return p;
	}

private:
	std::string_view text_;
	std::vector<row> rows_;
};

} // namespace

std::variant<processor, error> parse_hwloc(
    std::string_view text, std::string_view name, unsigned number)
{
	return read_sections(text, name, number, hwloc_grammar(text));
}

std::optional<error> check_hwloc_info(
    std::string_view text, std::string_view name)
{
	static const std::string_view key = "Architecture:";
	line_reader lines(text);

	while (lines.next()) {
		std::string_view line = trim_blanks(lines.text());
		if (line.substr(0, key.size()) != key)
			continue;
		std::string_view arch = trim_blanks(line.substr(key.size()));
		if (arch == "x86")
			return std::nullopt;
		return error{std::string(name), lines.number(),
		    "not an x86 processor's: Architecture: " +
		        std::string(arch)};
	}
	if (!lines.reason().empty())
		return error{std::string(name), lines.number(), lines.reason()};
	return error{std::string(name), 0, "no \"Architecture: x86\" line"};
}

} // namespace replay::detail
