/*
 * How far each leaf's sub-leaves go, by the leaf's full 32-bit number: a leaf
 * of another range with the same low 16 bits takes the general rule.  The
 * walk reads past sub-leaf 0 by it, and replay answers the topology leaves'
 * unlisted sub-leaves by it.
 */
#ifndef TOLVI_LEAF_RULES_H
#define TOLVI_LEAF_RULES_H

#include <cstdint>

enum walk_rule {
	/* Ends on all zeros or on a repeat of sub-leaf 0. */
	rule_general,
	/*
	 * Deterministic cache parameters: ends on a null cache type in
	 * EAX[4:0] or on a repeat of the sub-leaf before.
	 */
	rule_cache,
	/* Sub-leaf 0's EAX is the highest sub-leaf. */
	rule_counted,
	/*
	 * One sub-leaf per level: ends below level 1 in ECX[15:8] or on a
	 * repeat of sub-leaf 0.  Past their last level these leaves keep
	 * answering the level number in ECX[7:0] and the x2APIC ID in EDX.
	 */
	rule_topology,
	/*
	 * Sub-leaf 0 names the sub-leaves in a bitmap, one bit each, with
	 * gaps by design: each named one is shown in ascending order, whatever
	 * it answers; one that repeats sub-leaf 0, as a processor that ignores
	 * ECX there answers, ends the leaf.
	 */
	rule_bitmap,
};

/* A register of a reply, as the word of a bitmap. */
enum reply_word { word_none, word_eax, word_ebx, word_ecx, word_edx };

/* A bitmap of up to 64 bits, in the registers high:low of a reply. */
struct reply_bitmap {
	enum reply_word low, high;
};

/*
 * The sub-leaves of a bitmap leaf: the bits of sub-leaf 0 in names, from bit
 * first up.  Sub-leaves 1 to first - 1 are none of them: they are walked by
 * the general rule, and each one shown names more in more.
 */
struct named_subleaves {
	struct reply_bitmap names;
	uint32_t first;
	struct reply_bitmap more;
};

struct leaf_rule {
	uint32_t leaf;
	enum walk_rule rule;
	struct named_subleaves named; /* rule_bitmap only */
};

inline constexpr struct leaf_rule leaf_rules[] = {
    {0x4, rule_cache, {}},
    /* Structured extended features. */
    {0x7, rule_counted, {}},
    {0xb, rule_topology, {}},
    /*
     * XSAVE state components: x87 and SSE (bits 0 and 1) live in the
     * legacy area and have no sub-leaf.  Sub-leaf 1 holds the XSAVE
     * features and names the supervisor components (IA32_XSS).
     */
    {0xd, rule_bitmap, {{word_eax, word_edx}, 2, {word_ecx, word_edx}}},
    /*
     * Resource allocation: L3 cache (bit 1), L2 cache (2), memory
     * bandwidth (3), and later resources above.
     */
    {0x10, rule_bitmap, {{word_ebx, word_none}, 1, {}}},
    /* Deterministic address translation parameters. */
    {0x18, rule_counted, {}},
    /* V2 extended topology. */
    {0x1f, rule_topology, {}},
    /* Architectural performance monitoring. */
    {0x23, rule_bitmap, {{word_eax, word_none}, 1, {}}},
    /* AMD's platform QoS. */
    {0x80000020, rule_bitmap, {{word_ebx, word_none}, 1, {}}},
    /* AMD's extended CPU topology. */
    {0x80000026, rule_topology, {}},
};

/* The rule of leaf: its entry above, or the general rule. */
inline const struct leaf_rule *leaf_rule_of(uint32_t leaf)
{
	static constexpr struct leaf_rule general = {0, rule_general, {}};

	for (const struct leaf_rule &r : leaf_rules)
		if (r.leaf == leaf)
			return &r;
	return &general;
}

#endif
