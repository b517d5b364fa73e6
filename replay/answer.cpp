// What a replayed processor answers to a query the dump may not list.
// answer() runs for every one of tolvi's ~70,000 queries: binary searches
// over the sorted leaves, no allocation.
#include <algorithm>

#include "leaf_rules.h"
#include "replay.h"

namespace replay
{

static const leaf *find_leaf(const processor &p, std::uint32_t number)
{
	auto it = std::lower_bound(p.leaves.begin(), p.leaves.end(), number,
	    [](const leaf &l, std::uint32_t n) { return l.number < n; });
	if (it == p.leaves.end() || it->number != number)
		return nullptr;
	return &*it;
}

static const regs *find_subleaf(const leaf &l, std::uint32_t number)
{
	auto it =
	    std::lower_bound(l.subleaves.begin(), l.subleaves.end(), number,
	        [](const subleaf &s, std::uint32_t n) { return s.number < n; });
	if (it == l.subleaves.end() || it->number != number)
		return nullptr;
	return &it->r;
}

// The reply of a listed leaf.
static regs listed_answer(const leaf &l, std::uint32_t subleaf)
{
	if (!l.by_subleaf)
		return l.subleaves.empty() ? regs{} : l.subleaves.front().r;
	if (const regs *r = find_subleaf(l, subleaf))
		return *r;
	// Past their last level the topology leaves report an invalid level
	// whose number is the sub-leaf, with the x2APIC ID still in EDX.
	if (leaf_rule_of(l.number)->rule != rule_topology)
		return regs{};
	const regs *r0 = find_subleaf(l, 0);
	return regs{0, 0, subleaf & 0xff, r0 ? r0->edx : 0};
}

// Whether the range holding the leaf reaches it: the range's base leaf is
// listed and reports a highest leaf in the range at or above this one.
static bool in_reported_range(const processor &p, std::uint32_t number)
{
	std::uint32_t base = number & 0xffff0000;
	const leaf *b = find_leaf(p, base);
	if (!b)
		return false;
	std::uint32_t highest = listed_answer(*b, 0).eax;
	return (highest & 0xffff0000) == base && highest >= number;
}

regs answer(const processor &p, std::uint32_t leaf, std::uint32_t subleaf)
{
	if (const struct leaf *l = find_leaf(p, leaf))
		return listed_answer(*l, subleaf);
	if (in_reported_range(p, leaf))
		return regs{};

	// Intel processors answer a leaf past every range with their
	// highest basic leaf.
	const struct leaf *l0 = find_leaf(p, 0);
	if (!l0)
		return regs{};
	regs r0 = listed_answer(*l0, 0);
	if (r0.ebx != 0x756e6547 || r0.edx != 0x49656e69 ||
	    r0.ecx != 0x6c65746e)
		return regs{};
	const struct leaf *top = find_leaf(p, r0.eax);
	return top ? listed_answer(*top, subleaf) : regs{};
}

std::optional<regs> reply(const processor &p, std::uint32_t leaf,
    std::uint32_t subleaf, std::uint64_t reads_before)
{
	if (read_fails(p, leaf, subleaf, reads_before))
		return std::nullopt;
	return answer(p, leaf, subleaf);
}

} // namespace replay
