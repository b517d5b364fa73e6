/*
 * Compares a dump with two tables of the same processor, the real one and the one replayed from
 * the dump, and returns a line of text for each disagreement. check() pairs the processors by
 * number, gets the replayed table from its caller or by running tolvi through walked(), and hands
 * each trio to departures(). The dump's records drive the comparison, so rows that only a table
 * has go unreported.
 */
#include "records.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "run.h"

namespace records
{

// The row of (leaf, subleaf) in a table read back, if the table shows it.
static const replay::regs *shown(
    const replay::processor &table, std::uint32_t leaf, std::uint32_t subleaf)
{
	// The pointer returned points into table, which must outlive it.
	for (const replay::leaf &l : table.leaves) {
		if (l.number != leaf)
			continue;
		for (const replay::subleaf &s : l.subleaves)
			if (s.number == subleaf)
				return &s.r;
	}
	return nullptr;
}

static std::string row(const char *what, std::uint32_t leaf,
    std::uint32_t subleaf, const replay::regs *r)
{
	char buf[128];
	if (!r)
		std::snprintf(buf, sizeof(buf), "%s %08x %08x: none", what,
		    leaf, subleaf);
	else
		std::snprintf(buf, sizeof(buf),
		    "%s %08x %08x: %08x %08x %08x %08x", what, leaf, subleaf,
		    r->eax, r->ebx, r->ecx, r->edx);
	return buf;
}

std::vector<std::string> departures(const replay::processor &dump,
    const replay::processor &real, const replay::processor &replayed,
    const std::vector<std::uint32_t> &skip)
{
	std::vector<std::string> out;

	for (const replay::leaf &l : dump.leaves) {
		if (std::find(skip.begin(), skip.end(), l.number) != skip.end())
			continue;
		for (const replay::subleaf &s : l.subleaves) {
			const replay::regs *want =
			    shown(real, l.number, s.number);
			const replay::regs *got =
			    shown(replayed, l.number, s.number);
			// A record that real lacks is held against replayed alone. If real shows the same
			// registers, a missing replayed row is a departure; if real shows none either, it
			// isn't. Where real differs, the record is reported even if replayed matches it.
			bool agrees = want && *want == s.r;
			if ((want && !agrees) || (got && *got != s.r) ||
			    (agrees && !got))
				out.push_back(
				    row("dump", l.number, s.number, &s.r) +
				    "; " +
				    row("real", l.number, s.number, want) +
				    "; " +
				    row("replayed", l.number, s.number, got));
		}
	}
	return out;
}

// tolvi's table of processor cpu of dump, through the device double.
static std::variant<replay::processor, std::string> walked(
    const replay::machine &dump, unsigned cpu)
{
	device_double::run_result r = device_double::run_tolvi(
	    device_double::replayed(dump), {std::to_string(cpu)});
	std::variant<replay::machine, replay::error> table =
	    replay::parse(r.out, "replayed");
	// A failed run and output that can't be parsed both come back as text, which check() reports
	// as that processor's line. One processor was asked for, so the first is taken.
	if (r.status != 0 || std::holds_alternative<replay::error>(table))
		return "tolvi's walk over the dump ended with status " +
		       std::to_string(r.status) + ": " + r.err;
	return std::get<replay::machine>(std::move(table)).cpus[0];
}

std::vector<std::string> check(const replay::machine &dump,
    const replay::machine &real, const std::vector<std::uint32_t> &skip,
    const replay::machine *replayed)
{
	std::vector<std::string> out;

	for (const replay::processor &table : real.cpus) {
		std::string cpu = "CPU " + std::to_string(table.number) + ": ";
		const replay::processor *p =
		    replay::find_cpu(dump, table.number);
		if (!p) {
			out.push_back(cpu + "not in the dump");
			continue;
		}
		std::variant<replay::processor, std::string> got =
		    replay::processor{};
		if (!replayed) {
			got = walked(dump, table.number);
		} else if (const replay::processor *r =
		               replay::find_cpu(*replayed, table.number)) {
			got = *r;
		} else {
			// The caller's tables may cover fewer processors than real; the others are passed over
			// without a line.
			continue;
		}
		if (auto *why = std::get_if<std::string>(&got)) {
			out.push_back(cpu + *why);
			continue;
		}
		for (const std::string &d : departures(
		         *p, table, std::get<replay::processor>(got), skip))
			out.push_back(cpu + d);
	}
	return out;
}

} // namespace records
