// Invariants of the dump readers:
//  - a refusal names a line of the input, with a reason;
//  - an accepted machine is well formed: leaves and sub-leaves ascending,
//    a leaf that ignores the sub-leaf listed once at sub-leaf 0, faults
//    sorted;
//  - it replays what it lists, and fails the reads it lists;
//  - written out again as a dump (AIDA's, and tables when it came from
//    tables; cpuid -r's, where processors keep their numbers) it parses
//    back the same.
#include "check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "dump.h"
#include "replay.h"
#include "table_format.h"

namespace
{

[[noreturn]] void broken(const char *what, std::string_view detail = {})
{
	std::fprintf(stderr, "invariant broken: %s %.*s\n", what,
	    static_cast<int>(detail.size()), detail.data());
	std::abort();
}

void append(std::string &s, const char *fmt, auto... args)
{
	char buf[128];
	std::snprintf(buf, sizeof(buf), fmt, args...);
	s += buf;
}

void append_faults(std::string &s, const replay::faults &f)
{
	static const char *const open_names[] = {"", "ENXIO", "EIO", "EACCES"};

	if (f.open != replay::open_fault::none)
		append(
		    s, "FAULT open %s\n", open_names[static_cast<int>(f.open)]);
	for (const replay::read_fault &rf : f.reads) {
		if (rf.subleaf)
			append(
			    s, "FAULT read %x [SL %x]\n", rf.leaf, *rf.subleaf);
		else
			append(s, "FAULT read %x\n", rf.leaf);
	}
	if (f.reads_before_failure)
		append(s, "FAULT reads-after %" PRIu64 "\n",
		    *f.reads_before_failure);
}

std::string as_aida(const replay::machine &m)
{
	std::string s;

	for (std::size_t i = 0; i < m.cpus.size(); i++) {
		append(s, "------[ Logical CPU #%zu ]------\n", i);
		for (const replay::leaf &l : m.cpus[i].leaves) {
			for (const replay::subleaf &sl : l.subleaves) {
				const replay::regs &r = sl.r;
				append(s, "CPUID %08X: %08X-%08X-%08X-%08X",
				    l.number, r.eax, r.ebx, r.ecx, r.edx);
				if (l.by_subleaf)
					append(s, " [SL %02X]", sl.number);
				s += '\n';
			}
		}
		append_faults(s, m.cpus[i].fault);
	}
	return s;
}

std::string as_cpuid_raw(const replay::machine &m)
{
	std::string s;

	for (const replay::processor &p : m.cpus) {
		append(s, "CPU %u:\n", p.number);
		for (const replay::leaf &l : p.leaves)
			for (const replay::subleaf &sl : l.subleaves)
				append(s,
				    "   0x%08x 0x%02x: eax=0x%08x ebx=0x%08x "
				    "ecx=0x%08x edx=0x%08x\n",
				    l.number, sl.number, sl.r.eax, sl.r.ebx,
				    sl.r.ecx, sl.r.edx);
		append_faults(s, p.fault);
	}
	return s;
}

std::string chars(std::uint32_t v)
{
	std::string s;
	for (int i = 0; i < 4; i++) {
		char c = static_cast<char>(v >> (8 * i) & 0xff);
		s += c >= 0x20 && c <= 0x7e ? c : '.';
	}
	return s;
}

std::string as_table(const replay::machine &m)
{
	std::string s;

	for (const replay::processor &p : m.cpus) {
		s += std::string(table_header) + "\n";
		for (const replay::leaf &l : p.leaves) {
			for (const replay::subleaf &sl : l.subleaves) {
				const replay::regs &r = sl.r;
				append(s, "%08x %08x:  ", l.number, sl.number);
				append(s, "%08x %s  %08x %s  ", r.eax,
				    chars(r.eax).c_str(), r.ebx,
				    chars(r.ebx).c_str());
				append(s, "%08x %s  %08x %s\n", r.ecx,
				    chars(r.ecx).c_str(), r.edx,
				    chars(r.edx).c_str());
			}
		}
		append_faults(s, p.fault);
	}
	return s;
}

void check_error(std::string_view input, const replay::error &e)
{
	std::size_t lines = static_cast<std::size_t>(
	                        std::count(input.begin(), input.end(), '\n')) +
	                    1;
	if (e.line > lines)
		broken("error past the last line:", e.what());
	if (e.reason.empty() || e.file != "fuzz")
		broken("error without a reason or a file");
}

bool fault_order(const replay::read_fault &a, const replay::read_fault &b)
{
	return a.leaf < b.leaf || (a.leaf == b.leaf && a.subleaf < b.subleaf);
}

void check_processor(const replay::processor &p)
{
	for (std::size_t i = 0; i < p.leaves.size(); i++) {
		const replay::leaf &l = p.leaves[i];
		if (i > 0 && p.leaves[i - 1].number >= l.number)
			broken("leaves out of order");
		if (l.subleaves.empty())
			broken("leaf without a reply");
		if (!l.by_subleaf &&
		    (l.subleaves.size() != 1 || l.subleaves[0].number != 0))
			broken("flat leaf with sub-leaves");
		for (std::size_t k = 0; k < l.subleaves.size(); k++) {
			const replay::subleaf &sl = l.subleaves[k];
			if (k > 0 && l.subleaves[k - 1].number >= sl.number)
				broken("sub-leaves out of order");
			if (replay::answer(p, l.number, sl.number) != sl.r)
				broken("listed reply not replayed");
		}
		if (!l.by_subleaf &&
		    replay::answer(p, l.number, 0x12345) != l.subleaves[0].r)
			broken("flat leaf answers by sub-leaf");
	}
	const std::vector<replay::read_fault> &reads = p.fault.reads;
	for (std::size_t i = 0; i < reads.size(); i++) {
		if (i > 0 && !fault_order(reads[i - 1], reads[i]))
			broken("read faults out of order");
		if (!replay::read_fails(p, reads[i].leaf,
		        reads[i].subleaf.value_or(0x54321), 0))
			broken("listed read fault doesn't fail");
	}
}

// The machine written out by write must parse back the same.
void check_rewrite(
    const replay::machine &m, std::string (*write)(const replay::machine &))
{
	std::string text = write(m);
	std::variant<replay::machine, replay::error> again =
	    replay::parse(text, "fuzz");
	if (auto *e = std::get_if<replay::error>(&again))
		broken("rewritten dump refused:", e->what());
	// Its notes may differ: the slots that libcpuid's arrays lack are
	// missing leaves in any other format.
	if (std::get<replay::machine>(again).cpus != m.cpus)
		broken("rewritten dump differs");
}

void check_result(std::string_view input,
    const std::variant<replay::machine, replay::error> &result,
    std::optional<dump_format> from)
{
	if (auto *e = std::get_if<replay::error>(&result)) {
		check_error(input, *e);
		return;
	}
	const replay::machine &m = std::get<replay::machine>(result);
	if (m.cpus.empty() || m.cpus.size() > replay::max_cpus)
		broken("processor count out of bounds");
	for (std::size_t i = 0; i < m.cpus.size(); i++) {
		const replay::processor &p = m.cpus[i];
		if ((i > 0 && m.cpus[i - 1].number >= p.number) ||
		    p.number > replay::max_cpu_number)
			broken("processor numbers out of order");
		if (replay::find_cpu(m, p.number) != &p)
			broken("processor not found by its number");
		check_processor(p);
	}
	if (m.cpus.back().number + 1 == m.cpus.size())
		check_rewrite(m, as_aida);
	if (from == dump_format::table)
		check_rewrite(m, as_table);
	// A leaf by sub-leaf at sub-leaf 0 alone reads back as one that
	// ignores it: only cpuid -r's own machines have none.  (libcpuid's
	// fixed slots of leaves 7 and 0xD are such leaves.)
	if (from == dump_format::cpuid_raw)
		check_rewrite(m, as_cpuid_raw);
}

} // namespace

void check_input(std::string_view input, dump_format format)
{
	static std::variant<replay::machine, replay::error> (*const readers[])(
	    std::string_view, std::string_view) = {replay::detail::parse_aida,
	    replay::detail::parse_table, replay::detail::parse_cpuid_raw,
	    replay::detail::parse_libcpuid};
	std::variant<replay::machine, replay::error> own =
	    readers[static_cast<int>(format)](input, "fuzz");
	check_result(input, own, format);
	// parse() may take the input for another format.
	std::variant<replay::machine, replay::error> any =
	    replay::parse(input, "fuzz");
	auto *a = std::get_if<replay::machine>(&any);
	auto *o = std::get_if<replay::machine>(&own);
	check_result(input, any,
	    a && o && *a == *o ? std::optional(format) : std::nullopt);
}
