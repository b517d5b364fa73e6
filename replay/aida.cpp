// AIDA-style dumps: a "------[ Logical CPU #N ]------" section per logical
// processor, then its register lines
//
//	CPUID 0000000D: 00000207-00000340-00000380-00000000 [SL 00] [x87]
//
// in the order the dumper probed them.  A line without an [SL] note is
// sub-leaf 0 if it is its leaf's first, else the sub-leaf after its leaf's
// previous line.
#include <algorithm>

#include "dump.h"

namespace replay::detail
{

namespace
{

// A register line before its sub-leaf is known.
struct listed {
	std::uint32_t leaf;
	std::optional<std::uint32_t> subleaf; // from an [SL] note
	regs r;
	unsigned line;
};

} // namespace

static const std::string_view section_start = "------[ Logical CPU #";
static const std::string_view section_end = " ]------";

// The number of a section header line, if it is one.
static std::optional<std::size_t> section_number(std::string_view line)
{
	line = trim_blanks(line);
	if (line.substr(0, section_start.size()) != section_start ||
	    line.size() < section_start.size() + section_end.size() ||
	    line.substr(line.size() - section_end.size()) != section_end)
		return std::nullopt;
	line.remove_prefix(section_start.size());
	line.remove_suffix(section_end.size());
	if (line.empty() || line.size() > 9)
		return std::nullopt;
	std::size_t n = 0;
	for (char c : line) {
		if (c < '0' || c > '9')
			return std::nullopt;
		n = n * 10 + static_cast<std::size_t>(c - '0');
	}
	return n;
}

// The sub-leaf of the first [SL xx] note, if there is one; a malformed one
// is refused rather than taken for a line without a note.
static std::optional<std::string> find_subleaf(
    std::string_view notes, std::optional<std::uint32_t> &subleaf)
{
	std::size_t at = notes.find("[SL ");
	if (at == std::string_view::npos)
		return std::nullopt;
	notes.remove_prefix(at + 4);
	std::size_t close = notes.find(']');
	if (close == std::string_view::npos)
		return "bad [SL] note: expected [SL <hex sub-leaf>]";
	subleaf = parse_hex(notes.substr(0, close), 1, 8);
	if (!subleaf)
		return "bad [SL] note: expected [SL <hex sub-leaf>]";
	return std::nullopt;
}

// "CPUID llllllll: aaaaaaaa-bbbbbbbb-cccccccc-dddddddd", then blanks and
// bracketed notes, if any.
static std::optional<std::string> parse_register_line(
    std::string_view s, listed &out)
{
	static const char *const names[] = {"EAX", "EBX", "ECX", "EDX"};
	// Four registers of eight digits with a dash between each two: 35.
	constexpr std::size_t regs_at = 16, regs_end = regs_at + 35;
	std::uint32_t v[4];

	s = trim_blanks(s);
	if (s.size() < regs_end)
		return "truncated register line: expected CPUID <leaf>: "
		       "<EAX>-<EBX>-<ECX>-<EDX>";
	std::optional<std::uint32_t> leaf = parse_hex(s.substr(6, 8), 8, 8);
	if (!leaf)
		return "bad leaf: expected 8 hex digits";
	if (s.substr(14, 2) != ": ")
		return "expected \": \" after the leaf";
	for (int i = 0; i < 4; i++) {
		std::size_t at = regs_at + 9 * static_cast<std::size_t>(i);
		std::optional<std::uint32_t> r =
		    parse_hex(s.substr(at, 8), 8, 8);
		if (!r)
			return std::string("bad ") + names[i] +
			       ": expected 8 hex digits";
		if (i < 3 && s[at + 8] != '-')
			return std::string("expected '-' after ") + names[i];
		v[i] = *r;
	}

	std::string_view notes = s.substr(regs_end);
	if (!notes.empty() && notes[0] != ' ' && notes[0] != '\t')
		return "expected a blank or the end of the line after EDX";
	notes = trim_blanks(notes);
	if (!notes.empty() && notes[0] != '[')
		return "expected bracketed notes after the registers";
	out.leaf = *leaf;
	out.r = regs{v[0], v[1], v[2], v[3]};
	out.subleaf.reset();
	return find_subleaf(notes, out.subleaf);
}

// The processor a section lists.  Lines without a note get their sub-leaf
// here, once the lines of each leaf are together and still in file order.
static std::variant<processor, error> make_section_processor(
    std::vector<listed> &ls, section &s, std::string_view name)
{
	std::stable_sort(ls.begin(), ls.end(),
	    [](const listed &a, const listed &b) { return a.leaf < b.leaf; });

	std::vector<row> rows;
	rows.reserve(ls.size());
	for (std::size_t i = 0; i < ls.size(); i++) {
		bool first = i == 0 || ls[i - 1].leaf != ls[i].leaf;
		std::uint32_t sub = 0;
		if (ls[i].subleaf) {
			sub = *ls[i].subleaf;
		} else if (!first) {
			if (rows.back().subleaf == 0xffffffff)
				return error{std::string(name), ls[i].line,
				    "no sub-leaf after ffffffff"};
			sub = rows.back().subleaf + 1;
		}
		rows.push_back(
		    row{ls[i].leaf, sub, ls[i].r, ls[i].subleaf.has_value()});
	}

	return make_processor(s.number, std::move(rows), std::move(s.fault));
}

namespace
{

class aida_grammar : public grammar
{
public:
	std::optional<header> read_header(std::string_view line) override
	{
		if (trim_blanks(line).substr(0, section_start.size()) !=
		    section_start)
			return std::nullopt;
		std::optional<std::size_t> n = section_number(line);
		if (!n)
			return header{header::bad, {},
			    "bad section header: expected "
			    "------[ Logical CPU #<n> ]------"};
		return header{header::processor, n, {}};
	}

	std::optional<std::string> admit(
	    const machine &m, const header &h) override
	{
		return out_of_turn(m, *h.number);
	}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned number) override
	{
		if (trim_blanks(line).substr(0, 6) != "CPUID ")
			return "expected a CPUID register line, a FAULT "
			       "directive or a Logical CPU section";
		listed l{};
		if (auto why = parse_register_line(line, l))
			return why;
		l.line = number;
		lines_.push_back(l);
		return std::nullopt;
	}

	std::optional<std::string> outside(std::string_view) override
	{
		return "line outside any Logical CPU section";
	}

	std::variant<processor, error> finish(
	    section &s, std::string_view name) override
	{
		std::variant<processor, error> p =
		    make_section_processor(lines_, s, name);
		lines_.clear();
		return p;
	}

private:
	std::vector<listed> lines_;
};

} // namespace

std::variant<machine, error> parse_aida(
    std::string_view text, std::string_view name)
{
	aida_grammar g;
	return read_sections(text, name, g);
}

static bool starts_aida(std::string_view line)
{
	return trim_blanks(line).substr(0, section_start.size()) ==
	       section_start;
}

const format aida_dumps = {
    "\"------[ Logical CPU #0 ]------\" (AIDA)", starts_aida, parse_aida};

} // namespace replay::detail
