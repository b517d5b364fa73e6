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
// A slot of a leaf past the highest leaf its range reports is no record:
// the tool fills the arrays to their length whatever the processor has.
#include <array>

#include "dump.h"

namespace replay::detail
{

namespace
{

// An array of slots: slot i is sub-leaf i of leaf, or else leaf + i at
// sub-leaf 0.
struct slot_array {
	std::string_view name;
	std::uint32_t leaf;
	bool by_subleaf;
	unsigned size;
};

// The arrays cpuid_tool 0.6.2 writes, in its order.
constexpr slot_array arrays[] = {
    {"basic_cpuid", 0x0, false, 32},
    {"ext_cpuid", 0x80000000, false, 32},
    {"intel_fn4", 0x4, true, 8},
    {"intel_fn11", 0xb, true, 4},
    {"intel_fn12h", 0x12, true, 4},
    {"intel_fn14h", 0x14, true, 4},
    {"amd_fn8000001dh", 0x8000001d, true, 4},
};

constexpr unsigned slot_count = [] {
	unsigned n = 0;
	for (const slot_array &a : arrays)
		n += a.size;
	return n;
}();

// A section's slots, in the order of arrays.
struct section {
	unsigned line; // of its header
	std::array<std::optional<regs>, slot_count> slots;
	faults fault;
};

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

// "name[i]=eeeeeeee bbbbbbbb cccccccc dddddddd": the slot's index among all
// slots and its reply.
static std::optional<std::string> parse_slot_line(
    std::string_view line, unsigned &slot, regs &r)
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
		       ": not one that cpuid_tool 0.6.2 writes";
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

// The section's records: each slot of a leaf that the processor reports.
// Rows keep the order of arrays, so that where two slots hold the same
// query (basic_cpuid[4] and intel_fn4[0]) the basic one holds.
static std::variant<processor, error> finish(
    section &sec, unsigned number, std::string_view name)
{
	unsigned at = 0;
	for (const slot_array &a : arrays) {
		for (unsigned i = 0; i < a.size; i++, at++) {
			if (!sec.slots[at])
				return error{std::string(name), sec.line,
				    "Logical CPU #" + std::to_string(number) +
				        " lacks " + std::string(a.name) + "[" +
				        std::to_string(i) +
				        "]: cpuid_tool writes every slot"};
		}
	}
	const regs &basic = *sec.slots[0];
	const regs &ext = *sec.slots[arrays[0].size];

	std::vector<row> rows;
	at = 0;
	for (const slot_array &a : arrays) {
		for (unsigned i = 0; i < a.size; i++, at++) {
			std::uint32_t leaf = a.by_subleaf ? a.leaf : a.leaf + i;
			std::uint32_t sub = a.by_subleaf ? i : 0;
			if (reported(leaf < 0x80000000 ? basic : ext, leaf))
				rows.push_back(row{
				    leaf, sub, *sec.slots[at], a.by_subleaf});
		}
	}
	return make_processor(number, std::move(rows), std::move(sec.fault));
}

std::variant<machine, error> parse_libcpuid(
    std::string_view text, std::string_view name)
{
	line_reader lines(text);
	machine m;
	std::optional<section> sec;
	bool versioned = false;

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
		std::string_view line = trim_blanks(lines.text());
		if (line.empty())
			continue;
		if (!versioned) {
			if (line.substr(0, 8) != "version=" || line.size() == 8)
				return refuse("expected version=<libcpuid "
				              "version>");
			versioned = true;
			continue;
		}
		if (line.substr(0, 1) == "_") {
			std::optional<unsigned> n = section_number(line);
			if (!n)
				return refuse("bad section header: expected " +
				              std::string(section_start) +
				              "<n>" + std::string(section_end));
			if (auto e = close_section())
				return *e;
			if (auto why = out_of_turn(m, *n))
				return refuse(*why);
			sec.emplace();
			sec->line = lines.number();
			continue;
		}
		if (!sec)
			return refuse("line outside any Logical CPU section");
		if (is_fault_line(line)) {
			if (auto why = add_fault(sec->fault, line))
				return refuse(*why);
			continue;
		}
		unsigned slot = 0;
		regs r;
		if (auto why = parse_slot_line(line, slot, r))
			return refuse(*why);
		if (sec->slots[slot])
			return refuse(
			    "slot " +
			    std::string(line.substr(0, line.find('='))) +
			    " repeated");
		sec->slots[slot] = r;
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
