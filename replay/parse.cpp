// Telling the dump formats apart, and turning the rows of a processor into
// its leaves.
#include <algorithm>

#include "dump.h"

namespace replay
{

// Picks the reader for a dump by its first line that isn't blank, and holds the steps that readers
// share to build and check processors. Rows go to make_processor(), which sorts them, drops
// repeats and has make_leaves() group them; find_leaf() relies on that order for its binary
// search. missing_top_leaf() then looks for a sign of truncation: the table reader refuses a dump
// for it, while note_cut_short() only adds a note.
std::string error::what() const
{
	if (line == 0)
		return file + ": " + reason;
	return file + ":" + std::to_string(line) + ": " + reason;
}

// Every format, in the order the first line is tried against them.
static const detail::format *const formats[] = {&detail::table_dumps,
    &detail::aida_dumps, &detail::cpuid_raw_dumps, &detail::libcpuid_dumps};

// "not a CPUID dump: expected A, B or C", each format's first line.
static std::string no_format()
{
	std::string s = "not a CPUID dump: expected ";
	for (std::size_t i = 0; i < std::size(formats); i++) {
		// Four formats read as "A, B, C or D".
		if (i > 0)
			s += i + 1 < std::size(formats) ? ", " : " or ";
		s += formats[i]->expected;
	}
	return s;
}

std::variant<machine, error> parse(std::string_view text, std::string_view name)
{
	detail::line_reader lines(text);

	while (lines.next()) {
		if (detail::is_blank_line(lines.text()))
			continue;
		// The reader gets the whole text again, not the rest of it, so its line numbers count from
		// the first line.
		for (const detail::format *f : formats)
			if (f->starts(lines.text()))
				return f->read(text, name);
		return error{std::string(name), lines.number(), no_format()};
	}
	// The loop also ends when a line is refused before any content was found, which is not an
	// empty dump.
	if (!lines.reason().empty())
		return error{std::string(name), lines.number(), lines.reason()};
	return error{std::string(name), 0, "empty dump: no processors"};
}

const processor *find_cpu(const machine &m, unsigned number)
{
	// The binary search needs cpus ascending by number.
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
		// Compares with the last leaf only, so rows must arrive sorted, or a leaf would be listed
		// twice.
		if (leaves.empty() || leaves.back().number != r.leaf)
			leaves.push_back(leaf{r.leaf, false, {}});
		leaf &l = leaves.back();
		l.subleaves.push_back(subleaf{r.subleaf, r.r});
		// Rows (4, 0) and (4, 1) set the flag; a lone row without a note leaves it false, and its
		// reply then serves every sub-leaf.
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
			// A repeat's registers are dropped but its note is kept, since make_leaves() never
			// sees the dropped row.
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

static const leaf *find_leaf(const processor &p, std::uint32_t number)
{
	auto it = std::lower_bound(p.leaves.begin(), p.leaves.end(), number,
	    [](const leaf &l, std::uint32_t n) { return l.number < n; });
	return it != p.leaves.end() && it->number == number ? &*it : nullptr;
}

std::optional<missing_leaf> missing_top_leaf(const processor &p)
{
	for (const leaf &l : p.leaves) {
		if ((l.number & 0xffff) != 0 || l.subleaves.front().number != 0)
			continue;
		std::uint32_t highest = l.subleaves.front().r.eax;
		// Leaf 80000000 with EAX 80000008 requires leaf 80000008. An EAX outside the leaf's own
		// range, such as 0 there, is not taken as a highest leaf.
		if ((highest & 0xffff0000) == l.number &&
		    !find_leaf(p, highest))
			return missing_leaf{l.number, highest};
	}
	return std::nullopt;
}

std::string lacks(const missing_leaf &miss)
{
	return "lacks leaf " + hex8(miss.highest) + ", the highest that leaf " +
	       hex8(miss.base) + " reports";
}

std::variant<machine, error> note_cut_short(
    std::variant<machine, error> v, std::string_view name)
{
	machine *m = std::get_if<machine>(&v);
	if (!m)
		return v;
	// A machine must have a processor here. Only the last one is examined, as a cut loses the end
	// of the dump.
	const processor &last = m->cpus.back();
	std::optional<missing_leaf> miss = missing_top_leaf(last);
	if (!miss)
		return v;
	// A lone processor has nothing to be compared with, so it is noted at once. Among several, an
	// earlier one must list the leaf; otherwise its absence is common to them all and no sign of a
	// cut.
	bool listed_before = m->cpus.size() == 1;
	for (std::size_t i = 0; i + 1 < m->cpus.size(); i++)
		listed_before =
		    listed_before || find_leaf(m->cpus[i], miss->highest);
	if (listed_before)
		m->notes.push_back(std::string(name) + ": processor " +
		                   std::to_string(last.number) + " " +
		                   lacks(*miss) +
		                   ": the dump may be cut short");
	return v;
}

std::optional<std::string> too_many_cpus(const machine &m)
{
	// Asked before a processor is added: with 4096 held, the next is refused.
	if (m.cpus.size() < max_cpus)
		return std::nullopt;
	return "more than " + std::to_string(max_cpus) + " processors";
}

std::optional<std::string> out_of_turn(
    const machine &m, std::size_t n, std::size_t first)
{
	// With first 1 and two processors held, only #3 is accepted; repeats and gaps are refused.
	if (n != first + m.cpus.size())
		return "Logical CPU #" + std::to_string(n) +
		       " out of order: expected #" +
		       std::to_string(first + m.cpus.size());
	return too_many_cpus(m);
}

} // namespace detail
} // namespace replay
