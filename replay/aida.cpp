// AIDA-style dumps: a "------[ Logical CPU #N ]------" section per logical
// processor (or a header of the older forms below), then its register lines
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

// The headers of a processor's section, as AIDA64 and Everest wrote them
// over the years, each around the processor's number:
//
//	------[ Logical CPU #0 ]------
//	------[ CPUID Registers / Logical CPU #0 ]------
//	CPUID Registers (CPU #1):
//	CPU#000 AffMask: 0x0000000000000001
//
// Some dumps write " Virtual" after the number.  A full report's other
// sections ("------[ Versions ]------") hold no processor.
struct header_form {
	std::string_view before, after;
	const char *usage;
};

constexpr header_form header_forms[] = {
    {"------[ Logical CPU #", " ]------", "------[ Logical CPU #<n> ]------"},
    {"------[ CPUID Registers / Logical CPU #", " ]------",
        "------[ CPUID Registers / Logical CPU #<n> ]------"},
    {"CPUID Registers (CPU #", "):", "CPUID Registers (CPU #<n>):"},
    {"CPU#", " AffMask: 0x", "CPU#<n> AffMask: 0x<mask>"},
};

static const std::string_view report_start = "------[ ";
static const std::string_view report_end = " ]------";

static bool is_hex_digit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
	       (c >= 'A' && c <= 'F');
}

// Whether rest is what follows the number in form f.
static bool ends_form(const header_form &f, std::string_view rest)
{
	if (rest.substr(0, 8) == " Virtual")
		rest.remove_prefix(8);
	if (rest.substr(0, f.after.size()) != f.after)
		return false;
	rest.remove_prefix(f.after.size());
	// The affinity mask: up to 64 processors, one bit each.
	if (f.after.ends_with("0x"))
		return !rest.empty() && rest.size() <= 16 &&
		       std::all_of(rest.begin(), rest.end(), is_hex_digit);
	return rest.empty();
}

// The number in a header of form f; the line starts with f.before.
static std::optional<std::size_t> header_number(
    const header_form &f, std::string_view line)
{
	line.remove_prefix(f.before.size());
	std::size_t digits = 0;
	std::size_t n = 0;
	while (digits < line.size() && line[digits] >= '0' &&
	       line[digits] <= '9' && digits < 9)
		n = n * 10 + static_cast<std::size_t>(line[digits++] - '0');
	if (digits == 0 || !ends_form(f, line.substr(digits)))
		return std::nullopt;
	return n;
}

// The section the line starts, if it starts one.
static std::optional<header> aida_header(std::string_view line)
{
	line = trim_blanks(line);
	for (const header_form &f : header_forms) {
		if (line.substr(0, f.before.size()) != f.before)
			continue;
		if (std::optional<std::size_t> n = header_number(f, line))
			return header{header::processor, n, {}};
		return header{header::bad, {},
		    std::string("bad section header: expected ") + f.usage};
	}
	if (line.substr(0, report_start.size()) != report_start)
		return std::nullopt;
	if (line.size() <= report_start.size() + report_end.size() ||
	    !line.ends_with(report_end))
		return header{header::bad, {},
		    "bad section header: expected ------[ <name> ]------"};
	return header{header::other, {}, {}};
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
		std::optional<header> h = aida_header(line);
		if (h)
			in_report_ = h->kind == header::other;
		return h;
	}

	// Processors are numbered from 0 or from 1, as the first one is, and
	// go up by one.
	std::optional<std::string> admit(
	    const machine &m, const header &h) override
	{
		if (m.cpus.empty() && *h.number > 1)
			return "Logical CPU #" + std::to_string(*h.number) +
			       " out of order: expected #0 or #1";
		if (m.cpus.empty())
			first_ = *h.number;
		return out_of_turn(m, *h.number, first_);
	}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned number) override
	{
		std::string_view t = trim_blanks(line);
		// What AIDA64 knows of the processor's place in the system.
		if (t.substr(0, 7) == "allcpu:")
			return std::nullopt;
		if (t.substr(0, 6) != "CPUID ")
			return "expected a CPUID register line, a FAULT "
			       "directive or a Logical CPU section";
		listed l{};
		if (auto why = parse_register_line(line, l))
			return why;
		l.line = number;
		lines_.push_back(l);
		return std::nullopt;
	}

	// A report's other sections are skipped, but for lines that belong
	// in a processor's.
	std::optional<std::string> outside(std::string_view line) override
	{
		std::string_view t = trim_blanks(line);
		if (in_report_ && t.substr(0, 6) != "CPUID " &&
		    !is_fault_line(t))
			return std::nullopt;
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
	std::size_t first_ = 0;  // the first processor's number
	bool in_report_ = false; // in a section that holds no processor
};

} // namespace

std::variant<machine, error> parse_aida(
    std::string_view text, std::string_view name)
{
	return note_cut_short(read_sections(text, name, aida_grammar{}), name);
}

static bool starts_aida(std::string_view line)
{
	return aida_header(line).has_value();
}

const format aida_dumps = {
    "\"------[ Logical CPU #0 ]------\" (AIDA)", starts_aida, parse_aida};

} // namespace replay::detail
