// tolvi's own output read back: one table per processor, each a header
// line and then rows in ascending (leaf, sub-leaf) order, such as
//
// clang-format off
//	0000000d 00000001:  0000000f ....  00000340 @...  00000000 ....  00000000 ....
// clang-format on
//
// The four characters after each register only have to be printable: they
// are tolvi's rendering of the value, and a hand-edited value need not
// carry them along.
//
// Editors, mail and web forms strip trailing blanks: the header's twelve,
// and a row's last ones when EDX's last characters are blanks, as in brand
// string rows.  A line is taken as long as what remains is exactly what
// tolvi wrote.
#include <algorithm>

#include "dump.h"
#include "table_format.h"

namespace replay::detail
{

// Whether line is the header as tolvi writes it, less any of its trailing
// blanks.
static bool is_table_header(std::string_view line)
{
	constexpr std::string_view header = ::table_header;

	return line.size() > header.find_last_not_of(' ') &&
	       header.starts_with(line);
}

// The hex digits of the column at s[at].
static std::optional<std::uint32_t> hex_at(std::string_view s, std::size_t at)
{
	return parse_hex(s.substr(at, row_hex_digits), 8, 8);
}

// Whether a short row lacks only blanks that tolvi wrote at its end: the
// one after EDX's hex digits, and the characters of EDX's bytes that are
// blanks (0x20), from the last one back.
static bool lacks_only_blanks(std::string_view s)
{
	const std::size_t chars_at = row_edx_at + row_chars_at;

	if (s.size() >= row_length || s.size() < row_edx_at + row_hex_digits)
		return false;
	std::optional<std::uint32_t> edx = hex_at(s, row_edx_at);
	if (!edx)
		return false;
	for (std::size_t i = std::max(s.size(), chars_at); i < row_length; i++)
		if ((*edx >> (8 * (i - chars_at)) & 0xff) != ' ')
			return false;
	return true;
}

static std::optional<std::string> parse_whole_row(std::string_view s, row &out)
{
	static const char *const names[] = {"EAX", "EBX", "ECX", "EDX"};
	std::uint32_t v[4];

	if (s.size() != row_length)
		return "table row of " + std::to_string(s.size()) +
		       " characters: expected " + std::to_string(row_length);
	std::optional<std::uint32_t> leaf = hex_at(s, 0);
	std::optional<std::uint32_t> sub = hex_at(s, row_subleaf_at);
	if (!leaf || s[row_hex_digits] != ' ')
		return "bad leaf: expected 8 hex digits and a blank";
	if (!sub || s.substr(row_subleaf_at + row_hex_digits, 3) != ":  ")
		return "bad sub-leaf: expected 8 hex digits and \":  \"";
	for (std::size_t i = 0; i < 4; i++) {
		std::size_t at = row_eax_at + row_register_width * i;
		std::optional<std::uint32_t> r = hex_at(s, at);
		if (!r || s[at + row_hex_digits] != ' ')
			return std::string("bad ") + names[i] +
			       ": expected 8 hex digits and a blank";
		for (char c : s.substr(at + row_chars_at, 4))
			if (c == '\t')
				return std::string(
				           "tab in the characters of ") +
				       names[i];
		if (i < 3 && s.substr(at + row_chars_at + 4, 2) != "  ")
			return std::string("expected two blanks after ") +
			       names[i];
		v[i] = *r;
	}
	out = row{*leaf, *sub, regs{v[0], v[1], v[2], v[3]}, false};
	return std::nullopt;
}

static std::optional<std::string> parse_row(std::string_view s, row &out)
{
	if (!lacks_only_blanks(s))
		return parse_whole_row(s, out);
	std::string whole(s);
	whole.resize(row_length, ' ');
	return parse_whole_row(whole, out);
}

namespace
{

class table_grammar : public grammar
{
public:
	std::optional<header> read_header(std::string_view line) override
	{
		if (!is_table_header(line))
			return std::nullopt;
		return header{};
	}

	std::optional<std::string> admit(
	    const machine &m, const header &) override
	{
		return too_many_cpus(m);
	}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned) override
	{
		row r;
		if (auto why = parse_row(line, r))
			return why;
		bool new_leaf = rows_.empty() || r.leaf != rows_.back().leaf;
		if (!rows_.empty() &&
		    (r.leaf < rows_.back().leaf ||
		        (!new_leaf && r.subleaf <= rows_.back().subleaf)))
			return "row " + hex8(r.leaf) + " " + hex8(r.subleaf) +
			       " out of order: after " +
			       hex8(rows_.back().leaf) + " " +
			       hex8(rows_.back().subleaf);
		if (new_leaf && r.subleaf != 0)
			return "leaf " + hex8(r.leaf) + " starts at sub-leaf " +
			       hex8(r.subleaf) + ": expected 00000000";
		rows_.push_back(r);
		return std::nullopt;
	}

	std::optional<std::string> outside(std::string_view) override
	{
		return "line before tolvi's table header";
	}

	// A table with neither rows nor directives is what a failed run of
	// tolvi leaves: not a processor that answers zeros.  tolvi shows every
	// leaf of a range it shows, up to the highest its base reports: a
	// table without that one was cut short.
	std::variant<processor, error> finish(
	    section &s, std::string_view name) override
	{
		if (!s.filled)
			return error{std::string(name), s.line,
			    "table header without rows"};
		processor p = make_processor(
		    s.number, std::move(rows_), std::move(s.fault));
		rows_.clear();
		if (std::optional<missing_leaf> miss = missing_top_leaf(p))
			return error{std::string(name), s.line,
			    "table cut short: it " + lacks(*miss)};
		return p;
	}

private:
	std::vector<row> rows_;
};

} // namespace

std::variant<machine, error> parse_table(
    std::string_view text, std::string_view name)
{
	return read_sections(text, name, table_grammar{});
}

const format table_dumps = {
    "tolvi's table header", is_table_header, parse_table};

} // namespace replay::detail
