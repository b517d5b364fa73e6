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
#include <cstdio>

#include "dump.h"
#include "table_format.h"

namespace replay::detail
{

bool is_table_header(std::string_view line)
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

static std::string hex(std::uint32_t v)
{
	char buf[9];
	std::snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

static void finish(machine &m, std::vector<row> &rows, faults &f)
{
	m.cpus.push_back(make_processor(static_cast<unsigned>(m.cpus.size()),
	    std::move(rows), std::move(f)));
	rows.clear();
	f = faults{};
}

std::variant<machine, error> parse_table(
    std::string_view text, std::string_view name)
{
	line_reader lines(text);
	machine m;
	std::vector<row> rows;
	faults f;
	bool open = false;
	// A table with neither rows nor directives is what a failed run of
	// tolvi leaves: not a processor that answers zeros.
	bool filled = false;
	unsigned header_line = 0;
	auto unfilled = [&] {
		return error{std::string(name), header_line,
		    "table header without rows"};
	};

	auto refuse = [&](std::string reason) {
		return error{
		    std::string(name), lines.number(), std::move(reason)};
	};

	while (lines.next()) {
		std::string_view line = lines.text();
		if (is_blank_line(line))
			continue;
		if (is_table_header(line)) {
			if (open && !filled)
				return unfilled();
			if (open)
				finish(m, rows, f);
			if (auto why = too_many_cpus(m))
				return refuse(*why);
			open = true;
			filled = false;
			header_line = lines.number();
			continue;
		}
		if (!open)
			return refuse("line before tolvi's table header");
		if (is_fault_line(line)) {
			if (auto why = add_fault(f, line))
				return refuse(*why);
			filled = true;
			continue;
		}
		row r;
		if (auto why = parse_row(line, r))
			return refuse(*why);
		bool new_leaf = rows.empty() || r.leaf != rows.back().leaf;
		if (!rows.empty() &&
		    (r.leaf < rows.back().leaf ||
		        (!new_leaf && r.subleaf <= rows.back().subleaf)))
			return refuse("row " + hex(r.leaf) + " " +
			              hex(r.subleaf) + " out of order: after " +
			              hex(rows.back().leaf) + " " +
			              hex(rows.back().subleaf));
		if (new_leaf && r.subleaf != 0)
			return refuse("leaf " + hex(r.leaf) +
			              " starts at sub-leaf " + hex(r.subleaf) +
			              ": expected 00000000");
		rows.push_back(r);
		filled = true;
	}
	if (!lines.reason().empty())
		return refuse(lines.reason());
	if (!open)
		return error{std::string(name), 0, "empty dump: no processors"};
	if (!filled)
		return unfilled();
	finish(m, rows, f);
	return m;
}

} // namespace replay::detail
