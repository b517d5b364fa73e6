// The pieces the dump readers share: lines, words, hex fields, the rows of
// one processor and its fault directives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replay.h"

namespace replay::detail
{

// Hands out the lines of a dump one by one, refusing what no dump holds:
// bytes other than printable ASCII and tabs, over-long lines, and text
// past max_dump_bytes.  A line's "\n" or "\r\n" is not part of it.
class line_reader
{
public:
	explicit line_reader(std::string_view text) : rest_(text) {}

	// Moves to the next line: false at the end of the text, or on a
	// refused line, when reason() says why.
	bool next();

	std::string_view text() const { return line_; }
	unsigned number() const { return number_; }
	const std::string &reason() const { return reason_; }

private:
	std::string_view rest_;
	std::string_view line_;
	std::size_t offset_ = 0;
	unsigned number_ = 0;
	std::string reason_;
};

bool is_blank_line(std::string_view line);
std::string_view trim_blanks(std::string_view s);

// The line's words, split at blanks.
std::vector<std::string_view> words(std::string_view s);

// A decimal number of at most max, without a sign or a leading zero.
std::optional<unsigned> parse_decimal(std::string_view s, unsigned max);

// A hex field of min to max digits, either case, and nothing else.
std::optional<std::uint32_t> parse_hex(
    std::string_view s, std::size_t min, std::size_t max);

// v in eight hex digits, as refusals name leaves.
std::string hex8(std::uint32_t v);

// One reply as a dump lists it.  noted: the line gave its sub-leaf.
struct row {
	std::uint32_t leaf;
	std::uint32_t subleaf;
	regs r;
	bool noted = false;
};

// Groups rows sorted by (leaf, subleaf), without repeats, into leaves.  A
// leaf is by_subleaf when it has several rows or a noted one.
std::vector<leaf> make_leaves(const std::vector<row> &rows);

// The processor that rows in any order list, with its faults.  Where a
// sub-leaf is listed twice the first row holds; it is noted if either was.
processor make_processor(unsigned number, std::vector<row> rows, faults f);

// A range whose base leaf reports a highest leaf that the processor
// doesn't list: what a dump cut short inside the range lacks.
struct missing_leaf {
	std::uint32_t base, highest;
};

// The first such range of p, if there is one.
std::optional<missing_leaf> missing_top_leaf(const processor &p);

// The reason a processor's missing top leaf gives.
std::string lacks(const missing_leaf &miss);

// m, noting if its last processor looks cut short: it lacks the highest
// leaf of a range that it reports, and a processor before it lists that
// leaf (a dumper that skips a leaf skips it on every processor).
std::variant<machine, error> note_cut_short(
    std::variant<machine, error> v, std::string_view name);

// Why m can take no further processor, if it can't: it has max_cpus.
std::optional<std::string> too_many_cpus(const machine &m);

// Why a "Logical CPU #n" section can't come next in m, if it can't: its
// number must be the next one, counted from first, and m must have room for
// it.
std::optional<std::string> out_of_turn(
    const machine &m, std::size_t n, std::size_t first = 0);

// Whether the line is meant as a FAULT directive.
bool is_fault_line(std::string_view line);

// Adds the directive on line to f; returns why it is refused, if it is.
std::optional<std::string> add_fault(faults &f, std::string_view line);

// Puts f.reads in the order read_fails() searches.
void sort_faults(faults &f);

// A line that starts a section of a dump.
struct header {
	enum kind {
		processor, // a processor's section
		other,     // a section that holds no processor: skipped
		bad,       // meant as a header, but malformed
	} kind = processor;
	// The number the line gives, if any.
	std::optional<std::size_t> number;
	std::string reason; // why a bad header is refused
	// The number is the processor's, the N of /dev/cpu/N.  Otherwise it
	// only orders the sections, and processors are numbered from 0 in
	// file order.
	bool names = false;
};

// A processor's section while it is read.
struct section {
	unsigned number;
	unsigned line;       // of its header, 0 for a file without one
	bool filled = false; // it holds lines or directives
	faults fault;
};

// How the lines of a processor's section read.  A grammar keeps the state
// of the section being read.
class section_grammar
{
public:
	virtual ~section_grammar() = default;

	// Reads a line of the open section that is neither a header nor a
	// directive; returns why it is refused, if it is.  number is the
	// line's.
	virtual std::optional<std::string> read_line(
	    std::string_view line, unsigned number) = 0;

	// The processor of the section that ends, made from the lines read
	// since it began; the grammar is then ready for the next section.
	virtual std::variant<processor, error> finish(
	    section &s, std::string_view name) = 0;
};

// How the lines of one dump format read: sections that headers start.
// read_sections() runs the loop that every format shares: blank lines,
// section headers, the order of processors, FAULT directives, lines outside
// any section, and the end of the dump.
class grammar : public section_grammar
{
public:
	// The section the line starts, or nothing when it starts none.
	virtual std::optional<header> read_header(std::string_view line) = 0;

	// Why a processor's section can't come next in m, if it can't.
	virtual std::optional<std::string> admit(
	    const machine &m, const header &h) = 0;

	// Why a line outside any processor's section is refused, or nothing
	// when the format skips it.
	virtual std::optional<std::string> outside(std::string_view line) = 0;
};

std::variant<machine, error> read_sections(
    std::string_view text, std::string_view name, grammar &&g);

// The same loop over a file that is one processor's section without a
// header, the processor that its name numbers.
std::variant<processor, error> read_sections(std::string_view text,
    std::string_view name, unsigned number, section_grammar &&g);

// A dump format: how its first non-blank line looks, and its reader.
struct format {
	// What the format's first line is, as a refusal names it.
	std::string_view expected;
	bool (*starts)(std::string_view first_line);
	std::variant<machine, error> (*read)(
	    std::string_view text, std::string_view name);
};

extern const format table_dumps, aida_dumps, cpuid_raw_dumps, libcpuid_dumps;

std::variant<machine, error> parse_aida(
    std::string_view text, std::string_view name);
std::variant<machine, error> parse_table(
    std::string_view text, std::string_view name);
std::variant<machine, error> parse_cpuid_raw(
    std::string_view text, std::string_view name);
std::variant<machine, error> parse_libcpuid(
    std::string_view text, std::string_view name);
// An hwloc directory's puN file, as processor number; and its
// hwloc-cpuid-info, refused unless it is an x86 processor's.
std::variant<processor, error> parse_hwloc(
    std::string_view text, std::string_view name, unsigned number);
std::optional<error> check_hwloc_info(
    std::string_view text, std::string_view name);

} // namespace replay::detail
