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

// Why m can take no further processor, if it can't: it has max_cpus.
std::optional<std::string> too_many_cpus(const machine &m);

// Why a "Logical CPU #n" section can't come next in m, if it can't: its
// number must be the next one, and m must have room for it.
std::optional<std::string> out_of_turn(const machine &m, std::size_t n);

// Whether the line is meant as a FAULT directive.
bool is_fault_line(std::string_view line);

// Adds the directive on line to f; returns why it is refused, if it is.
std::optional<std::string> add_fault(faults &f, std::string_view line);

// Puts f.reads in the order read_fails() searches.
void sort_faults(faults &f);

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

// Whether line is the header as tolvi writes it, less any of its trailing
// blanks.
bool is_table_header(std::string_view line);

} // namespace replay::detail
