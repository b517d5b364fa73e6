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

struct section {
	std::vector<listed> lines;
	faults fault;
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
static std::variant<processor, error> finish(
    section &sec, unsigned number, std::string_view name)
{
	std::vector<listed> &ls = sec.lines;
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

	return make_processor(number, std::move(rows), std::move(sec.fault));
}

std::variant<machine, error> parse_aida(
    std::string_view text, std::string_view name)
{
	line_reader lines(text);
	machine m;
	std::optional<section> sec;

	auto refuse = [&](std::string reason) {
		return error{
		    std::string(name), lines.number(), std::move(reason)};
	};
	auto close_section = [&]() -> std::optional<error> {
		if (!sec)
			return std::nullopt;
		std::variant<processor, error> p =
		    finish(*sec, static_cast<unsigned>(m.cpus.size()), name);
		if (auto *e = std::get_if<error>(&p))
			return *e;
		m.cpus.push_back(std::move(std::get<processor>(p)));
		sec.reset();
		return std::nullopt;
	};

	while (lines.next()) {
		std::string_view line = lines.text();
		if (is_blank_line(line))
			continue;
		if (trim_blanks(line).substr(0, section_start.size()) ==
		    section_start) {
			std::optional<std::size_t> n = section_number(line);
			if (!n)
				return refuse(
				    "bad section header: expected "
				    "------[ Logical CPU #<n> ]------");
			if (auto e = close_section())
				return *e;
			if (auto why = out_of_turn(m, *n))
				return refuse(*why);
			sec.emplace();
			continue;
		}
		if (!sec)
			return refuse("line outside any Logical CPU section");
		if (trim_blanks(line).substr(0, 6) == "CPUID ") {
			listed l{};
			if (auto why = parse_register_line(line, l))
				return refuse(*why);
			l.line = lines.number();
			sec->lines.push_back(l);
		} else if (is_fault_line(line)) {
			if (auto why = add_fault(sec->fault, line))
				return refuse(*why);
		} else {
			return refuse("expected a CPUID register line, a FAULT "
			              "directive or a Logical CPU section");
		}
	}
	if (!lines.reason().empty())
		return refuse(lines.reason());
	if (auto e = close_section())
		return *e;
	if (m.cpus.empty())
		return error{std::string(name), 0, "empty dump: no processors"};
	return m;
}

} // namespace replay::detail
