// Telling the dump formats apart, and turning the rows of a processor into
// its leaves.
#include <algorithm>

#include "dump.h"

namespace replay
{

std::string error::what() const
{
	if (line == 0)
		return file + ": " + reason;
	return file + ":" + std::to_string(line) + ": " + reason;
}

static bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

std::variant<machine, error> parse(std::string_view text, std::string_view name)
{
	detail::line_reader lines(text);

	while (lines.next()) {
		std::string_view line = detail::trim_blanks(lines.text());
		if (line.empty())
			continue;
		if (detail::is_table_header(lines.text()))
			return detail::parse_table(text, name);
		if (starts_with(line, "------[ Logical CPU #"))
			return detail::parse_aida(text, name);
		if (line == "CPU:" || starts_with(line, "CPU "))
			return detail::parse_cpuid_raw(text, name);
		if (starts_with(line, "version="))
			return detail::parse_libcpuid(text, name);
		return error{std::string(name), lines.number(),
		    "not a CPUID dump: expected tolvi's table header, "
		    "\"------[ Logical CPU #0 ]------\" (AIDA), \"CPU 0:\" "
		    "(cpuid -r) or \"version=\" (cpuid_tool --save)"};
	}
	if (!lines.reason().empty())
		return error{std::string(name), lines.number(), lines.reason()};
	return error{std::string(name), 0, "empty dump: no processors"};
}

const processor *find_cpu(const machine &m, unsigned number)
{
	auto it = std::lower_bound(m.cpus.begin(), m.cpus.end(), number,
	    [](const processor &p, unsigned n) { return p.number < n; });
	if (it == m.cpus.end() || it->number != number)
		return nullptr;
	return &*it;
}

namespace detail
{

std::vector<leaf> make_leaves(const std::vector<row> &rows)
{
	std::vector<leaf> leaves;

	for (const row &r : rows) {
		if (leaves.empty() || leaves.back().number != r.leaf)
			leaves.push_back(leaf{r.leaf, false, {}});
		leaf &l = leaves.back();
		l.subleaves.push_back(subleaf{r.subleaf, r.r});
		if (r.noted || l.subleaves.size() > 1)
			l.by_subleaf = true;
	}
	return leaves;
}

processor make_processor(unsigned number, std::vector<row> rows, faults f)
{
	// The sort is stable: the first row of a repeated sub-leaf is the
	// first of its run.
	std::stable_sort(
	    rows.begin(), rows.end(), [](const row &a, const row &b) {
		    return a.leaf < b.leaf ||
		           (a.leaf == b.leaf && a.subleaf < b.subleaf);
	    });
	std::vector<row> kept;
	kept.reserve(rows.size());
	for (const row &r : rows) {
		if (!kept.empty() && kept.back().leaf == r.leaf &&
		    kept.back().subleaf == r.subleaf) {
			kept.back().noted = kept.back().noted || r.noted;
			continue;
		}
		kept.push_back(r);
	}

	processor p;
	p.number = number;
	p.leaves = make_leaves(kept);
	p.fault = std::move(f);
	sort_faults(p.fault);
	return p;
}

std::optional<std::string> too_many_cpus(const machine &m)
{
	if (m.cpus.size() < max_cpus)
		return std::nullopt;
	return "more than " + std::to_string(max_cpus) + " processors";
}

std::optional<std::string> out_of_turn(const machine &m, std::size_t n)
{
	if (n != m.cpus.size())
		return "Logical CPU #" + std::to_string(n) +
		       " out of order: expected #" +
		       std::to_string(m.cpus.size());
	return too_many_cpus(m);
}

} // namespace detail
} // namespace replay
