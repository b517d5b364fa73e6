// Dumps of libcpuid's cpuid_tool --save: a version line, then a section per
// logical processor of fixed slots, every one of them written each time:
//
//	version=0.6.2
//
//	_________________ Logical CPU #0 _________________
//	basic_cpuid[0]=00000010 68747541 444d4163 69746e65
//	...
//	amd_fn8000001dh[3]=00038163 03c0003f 00007fff 00000001
//
// The version tells which slots a section has: 0.7.0 added four.  A slot of a
// leaf past the highest leaf its range reports is no record: the tool fills the
// arrays to their length whatever the processor has.
#include <algorithm>
#include <array>

#include "dump.h"

namespace replay::detail
{

namespace
{

// A release of libcpuid, as the version line gives it.
struct release {
	unsigned major, minor;
	friend auto operator<=>(const release &, const release &) = default;
};

// An array of slots: slot i is sub-leaf i of leaf, or else leaf + i at
// sub-leaf 0.  cpuid_tool writes it from release since on.
struct slot_array {
	std::string_view name;
	std::uint32_t leaf;
	bool by_subleaf;
	unsigned size;
	release since;
};

// The arrays cpuid_tool writes, in its order: 0.6.2's, then 0.7.0's
// AMD extended topology.
constexpr slot_array arrays[] = {
    {"basic_cpuid", 0x0, false, 32, {0, 0}},
    {"ext_cpuid", 0x80000000, false, 32, {0, 0}},
    {"intel_fn4", 0x4, true, 8, {0, 0}},
    {"intel_fn11", 0xb, true, 4, {0, 0}},
    {"intel_fn12h", 0x12, true, 4, {0, 0}},
    {"intel_fn14h", 0x14, true, 4, {0, 0}},
    {"amd_fn8000001dh", 0x8000001d, true, 4, {0, 0}},
    {"amd_fn80000026h", 0x80000026, true, 4, {0, 7}},
};

// The leaves that take a sub-leaf in ECX and have only a fixed slot,
// basic_cpuid[i], which holds sub-leaf 0: their other sub-leaves are not
// in the dump.  (Leaves 4, 0xB, 0x12, 0x14, 0x8000001D and 0x80000026
// have slots by sub-leaf as well.)
constexpr std::uint32_t subleaf_leaves[] = {
    0x7,  // structured extended features
    0xd,  // XSAVE state components
    0xf,  // resource monitoring
    0x10, // resource allocation
    0x17, // SoC vendor attributes
    0x18, // address translation parameters
    0x1b, // PCONFIG targets
    0x1d, // tile information
    0x1e, // TMUL information
    0x1f, // V2 extended topology
};

// The newest release whose slots are all known here, as refusals name it.
constexpr std::string_view newest_known = "0.7.1";

constexpr unsigned slot_count = [] {
	unsigned n = 0;
	for (const slot_array &a : arrays)
		n += a.size;
	return n;
}();

// A section's slots, in the order of arrays.
using slots = std::array<std::optional<regs>, slot_count>;

} // namespace

static const std::string_view section_start = "_________________ Logical CPU #";
static const std::string_view section_end = " _________________";

static std::optional<unsigned> section_number(std::string_view line)
{
	line = trim_blanks(line);
	if (line.size() < section_start.size() + section_end.size() ||
	    line.substr(0, section_start.size()) != section_start ||
	    line.substr(line.size() - section_end.size()) != section_end)
		return std::nullopt;
	line.remove_prefix(section_start.size());
	line.remove_suffix(section_end.size());
	return parse_decimal(line, max_cpu_number);
}

// The release a version line's value names, by its major and minor
// numbers: "0.7.1", "0.6.2-dirty".
static std::optional<release> release_of(std::string_view v)
{
	std::size_t dot = v.find('.');
	if (dot == std::string_view::npos)
		return std::nullopt;
	std::size_t end = v.find_first_not_of("0123456789", dot + 1);
	std::string_view minor = v.substr(dot + 1, end - dot - 1);
	std::optional<unsigned> a = parse_decimal(v.substr(0, dot), 999);
	std::optional<unsigned> b = parse_decimal(minor, 999);
	if (!a || !b)
		return std::nullopt;
	return release{*a, *b};
}

// "name[i]=eeeeeeee bbbbbbbb cccccccc dddddddd": the slot's index among all
// slots and its reply, in a dump of release rel.
static std::optional<std::string> parse_slot_line(
    std::string_view line, release rel, unsigned &slot, regs &r)
{
	line = trim_blanks(line);
	std::size_t open = line.find('[');
	std::size_t close = line.find("]=");
	if (open == std::string_view::npos || close == std::string_view::npos ||
	    close < open)
		return "expected a slot line: <name>[<index>]=<eax> <ebx> "
		       "<ecx> "
		       "<edx>";
	std::string_view name = line.substr(0, open);
	unsigned first = 0;
	const slot_array *a = nullptr;
	for (const slot_array &each : arrays) {
		if (each.name == name) {
			a = &each;
			break;
		}
		first += each.size;
	}
	if (!a)
		return "unknown slot " + std::string(name) +
		       ": not one that cpuid_tool " +
		       std::string(
		           rel < release{0, 7} ? "0.6.2" : newest_known) +
		       " writes";
	if (rel < a->since)
		return "slot " + std::string(name) + " of cpuid_tool " +
		       std::to_string(a->since.major) + "." +
		       std::to_string(a->since.minor) +
		       ".0 and later, in a dump of an older version";
	std::optional<unsigned> i =
	    parse_decimal(line.substr(open + 1, close - open - 1), a->size - 1);
	if (!i)
		return "bad index of " + std::string(name) +
		       ": expected 0 to " + std::to_string(a->size - 1);

	std::vector<std::string_view> w = words(line.substr(close + 2));
	std::uint32_t v[4];
	if (w.size() != 4)
		return "expected four registers of 8 hex digits after '='";
	for (std::size_t k = 0; k < 4; k++) {
		std::optional<std::uint32_t> x = parse_hex(w[k], 8, 8);
		if (!x)
			return "bad register: expected 8 hex digits";
		v[k] = *x;
	}
	slot = first + *i;
	r = regs{v[0], v[1], v[2], v[3]};
	return std::nullopt;
}

// Whether the processor reports leaf: the highest leaf of its range,
// which base gives, lies in the range and at or above it.
static bool reported(const regs &base, std::uint32_t leaf)
{
	std::uint32_t range = leaf & 0xffff0000;
	return leaf == range ||
	       ((base.eax & 0xffff0000) == range && base.eax >= leaf);
}

static bool takes_subleaf(std::uint32_t leaf)
{
	return std::find(std::begin(subleaf_leaves), std::end(subleaf_leaves),
	           leaf) != std::end(subleaf_leaves);
}

// The section's records: each slot of a leaf that the processor reports.
// A fixed slot of a leaf that takes a sub-leaf is that leaf's sub-leaf 0,
// listed by sub-leaf.  Rows keep the order of arrays, so that where two
// slots hold the same query (basic_cpuid[4] and intel_fn4[0]) the basic
// one holds.
static std::variant<processor, error> processor_of(
    const slots &got, release rel, section &s, std::string_view name)
{
	unsigned at = 0;
	for (const slot_array &a : arrays) {
		for (unsigned i = 0; i < a.size; i++, at++) {
			if (!got[at] && rel >= a.since)
				return error{std::string(name), s.line,
				    "Logical CPU #" + std::to_string(s.number) +
				        " lacks " + std::string(a.name) + "[" +
				        std::to_string(i) +
				        "]: cpuid_tool writes every slot"};
		}
	}
	const regs &basic = *got[0];
	const regs &ext = *got[arrays[0].size];

	std::vector<row> rows;
	at = 0;
	for (const slot_array &a : arrays) {
		for (unsigned i = 0; i < a.size; i++, at++) {
			if (!got[at])
				continue;
			std::uint32_t leaf = a.by_subleaf ? a.leaf : a.leaf + i;
			std::uint32_t sub = a.by_subleaf ? i : 0;
			if (reported(leaf < 0x80000000 ? basic : ext, leaf))
				rows.push_back(row{leaf, sub, *got[at],
				    a.by_subleaf || takes_subleaf(leaf)});
		}
	}
	return make_processor(s.number, std::move(rows), std::move(s.fault));
}

namespace
{

class libcpuid_grammar : public grammar
{
public:
	std::optional<header> read_header(std::string_view line) override
	{
		line = trim_blanks(line);
		if (!release_ || line.substr(0, 1) != "_")
			return std::nullopt;
		std::optional<unsigned> n = section_number(line);
		if (!n)
			return header{header::bad, {},
			    "bad section header: expected " +
			        std::string(section_start) + "<n>" +
			        std::string(section_end)};
		return header{header::processor, *n, {}};
	}

	std::optional<std::string> admit(
	    const machine &m, const header &h) override
	{
		return out_of_turn(m, *h.number);
	}

	std::optional<std::string> read_line(
	    std::string_view line, unsigned) override
	{
		line = trim_blanks(line);
		unsigned slot = 0;
		regs r;
		if (auto why = parse_slot_line(line, *release_, slot, r))
			return why;
		if (slots_[slot])
			return "slot " +
			       std::string(line.substr(0, line.find('='))) +
			       " repeated";
		slots_[slot] = r;
		return std::nullopt;
	}

	// The version line comes first.
	std::optional<std::string> outside(std::string_view line) override
	{
		line = trim_blanks(line);
		if (release_)
			return "line outside any Logical CPU section";
		if (line.substr(0, 8) != "version=" || line.size() == 8)
			return "expected version=<libcpuid version>";
		release_ = release_of(line.substr(8));
		if (!release_)
			return "expected version=<major>.<minor>, as 0.6.2";
		return std::nullopt;
	}

	std::variant<processor, error> finish(
	    section &s, std::string_view name) override
	{
		std::variant<processor, error> p =
		    processor_of(slots_, *release_, s, name);
		slots_ = {};
		return p;
	}

private:
	std::optional<release> release_; // from the version line
	slots slots_;
};

bool starts_libcpuid(std::string_view line)
{
	return trim_blanks(line).substr(0, 8) == "version=";
}

} // namespace

std::variant<machine, error> parse_libcpuid(
    std::string_view text, std::string_view name)
{
	return read_sections(text, name, libcpuid_grammar{});
}

const format libcpuid_dumps = {
    "\"version=\" (cpuid_tool --save)", starts_libcpuid, parse_libcpuid};

} // namespace replay::detail
