/*
 * tolvi: print every CPUID leaf and sub-leaf that one logical processor
 * answers.  All 65,536 leaf ranges are probed; a range is shown when its base
 * leaf reports a highest leaf inside the range and, past range 0, differs
 * from what the processor answers to an unsupported leaf.  Each leaf's
 * sub-leaves follow its rule in leaf_rules.h.
 *
 * tolvi_main returns 0 for the whole table and 1 when it is not the whole
 * table (a failed write or read), and exits with 127 on a usage error.  The
 * statuses of a device that can't be opened, 2, 3 and 127, are decided where
 * it is opened, in cpuid_device.cpp.
 */
#include "tolvi_main.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu_limits.h"
#include "cpuid_device.h"
#include "leaf_rules.h"
#include "table.h"

/*
 * The reply to the first leaf past the basic range: what "unsupported" looks
 * like.
 */
static struct cpuid_regs invalid_leaf;

/*
 * The first failed read, and how many failed: the walk skips past them, but
 * the table is then not the whole table.
 */
static struct {
	uint32_t leaf, subleaf;
	int error; /* errno, 0 for a short read */
	unsigned long count;
} failed_reads;

static void usage(void)
{
	fputs("Usage: tolvi [processor # (default 0)]\n", stderr);
}

static void usage_error(void)
{
	usage();
	exit(127);
}

/* A failed write to standard output must not pass for a complete table. */
static void check_output(void)
{
	if (ferror(stdout)) {
		fprintf(stderr, "tolvi: write error: %s\n", strerror(errno));
		exit(1);
	}
}

/*
 * The CPU number as strtoul reads it (blanks, a sign, a base prefix), taken
 * whole: it must lie in [INT_MIN, highest_cpu] before any narrowing, so that
 * 4294967296 is refused rather than read as CPU 0.
 */
static int parse_cpu(const char *arg)
{
	const char *p = arg;
	char *end;
	unsigned long value;
	bool negative;

	while (isspace((unsigned char)*p))
		p++;
	negative = *p == '-';

	errno = 0;
	value = strtoul(arg, &end, 0);
	if (*end != '\0' || errno == ERANGE)
		usage_error();
	/*
	 * strtoul hands a negative number back negated, modulo 2^64; "-0" is
	 * 0, which the first test keeps.
	 */
	/* cppcheck-suppress redundantCondition ; "-0" needs value != 0 */
	if (negative ? value != 0 && value < 0 - 0x80000000UL
	             : value > highest_cpu)
		usage_error();
	return (int)(long)value;
}

static bool same(const struct cpuid_regs *a, const struct cpuid_regs *b)
{
	return memcmp(a, b, sizeof(*a)) == 0;
}

static bool all_zero(const struct cpuid_regs *r)
{
	return (r->eax | r->ebx | r->ecx | r->edx) == 0;
}

/*
 * One reply read through cpuid(), remembering a failure.  Every failure counts:
 * no leaf is read past sub-leaf 0x1000, far below sub-leaf 0x80000000, where
 * the file position turns negative and reads fail by design.
 */
static int read_reply(
    int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs)
{
	if (cpuid(cpu, leaf, subleaf, regs) == 0)
		return 0;
	if (failed_reads.count++ == 0) {
		failed_reads.leaf = leaf;
		failed_reads.subleaf = subleaf;
		failed_reads.error = errno;
	}
	return -1;
}

/*
 * Whether sub-leaf k is shown and the walk goes on, by rule (leaf_rules.h).
 * Last is the sub-leaf shown just before.
 */
static bool goes_on(enum walk_rule rule, uint32_t k,
    const struct cpuid_regs *r0, const struct cpuid_regs *last,
    const struct cpuid_regs *r)
{
	switch (rule) {
	case rule_cache:
		return (r->eax & 0x1f) != 0 && !same(r, last);
	case rule_counted:
		return k <= r0->eax;
	case rule_topology:
		return (r->ecx & 0xffffff00) != 0 && !same(r, r0);
	case rule_general:
	case rule_bitmap: /* below the bitmap's first bit */
		break;
	}
	return !all_zero(r) && !same(r, r0);
}

static void print_row(
    uint32_t leaf, uint32_t subleaf, const struct cpuid_regs *regs)
{
	print_cpuid_level(leaf, subleaf, regs);
	check_output();
}

static uint32_t word(const struct cpuid_regs *r, enum reply_word w)
{
	switch (w) {
	case word_eax:
		return r->eax;
	case word_ebx:
		return r->ebx;
	case word_ecx:
		return r->ecx;
	case word_edx:
		return r->edx;
	case word_none:
		break;
	}
	return 0;
}

/* The sub-leaves that r names in bitmap b, from sub-leaf first up. */
static uint64_t named_in(
    const struct cpuid_regs *r, struct reply_bitmap b, uint32_t first)
{
	uint64_t bits = (uint64_t)word(r, b.high) << 32 | word(r, b.low);

	return bits & ~(uint64_t)0 << first;
}

/*
 * The sub-leaves of a bitmap leaf (rule_bitmap): those below the bitmap's
 * first bit by the general rule, then each named one in ascending order.
 */
static void walk_named(int cpu, uint32_t leaf, const struct named_subleaves *n,
    const struct cpuid_regs *r0)
{
	uint64_t named = named_in(r0, n->names, n->first);
	struct cpuid_regs r;
	uint32_t k;

	for (k = 1; k < n->first; k++) {
		if (read_reply(cpu, leaf, k, &r) < 0)
			return;
		if (goes_on(rule_general, k, r0, r0, &r)) {
			print_row(leaf, k, &r);
			named |= named_in(&r, n->more, n->first);
		}
	}
	for (; k < 64; k++) {
		if ((named >> k & 1) == 0)
			continue;
		if (read_reply(cpu, leaf, k, &r) < 0 || same(&r, r0))
			return;
		print_row(leaf, k, &r);
	}
}

/*
 * Real processors end every leaf within a few dozen sub-leaves; a hypervisor
 * that answers garbage can make a leaf go on for ever.  A leaf shows at most
 * this many, and reading one more tells whether anything was cut.
 */
static const uint32_t max_subleaves = 0x1000;

static void walk_ruled(
    int cpu, uint32_t leaf, enum walk_rule rule, const struct cpuid_regs *r0)
{
	struct cpuid_regs last = *r0, r;

	for (uint32_t k = 1;; k++) {
		if (read_reply(cpu, leaf, k, &r) < 0 ||
		    !goes_on(rule, k, r0, &last, &r))
			return;
		if (k == max_subleaves) {
			fprintf(stderr,
			    "tolvi: leaf %08x goes on past sub-leaf %08x; "
			    "the rest of it is not shown\n",
			    leaf, max_subleaves - 1);
			return;
		}
		print_row(leaf, k, &r);
		last = r;
	}
}

static void walk_leaf(int cpu, uint32_t leaf)
{
	const struct leaf_rule *rule = leaf_rule_of(leaf);
	struct cpuid_regs r0;

	if (read_reply(cpu, leaf, 0, &r0) < 0)
		return;
	print_row(leaf, 0, &r0);
	if (rule->rule == rule_bitmap)
		walk_named(cpu, leaf, &rule->named, &r0);
	else
		walk_ruled(cpu, leaf, rule->rule, &r0);
}

static void walk_range(int cpu, uint32_t range)
{
	uint32_t base = range << 16;
	struct cpuid_regs b;

	if (read_reply(cpu, base, 0, &b) < 0)
		return;
	if (range == 0)
		read_reply(cpu, b.eax + 1, 0, &invalid_leaf);
	else if (same(&b, &invalid_leaf))
		return;
	if ((b.eax & 0xffff0000) != base)
		return;
	for (uint32_t leaf = base;; leaf++) {
		walk_leaf(cpu, leaf);
		if (leaf == b.eax)
			break;
	}
}

int tolvi_main(int argc, char **argv)
{
	int cpu = 0;

	if (argc > 2)
		usage_error();
	if (argc == 2)
		cpu = parse_cpu(argv[1]);

	puts(table_header);
	check_output();
	for (uint32_t range = 0; range <= 0xffff; range++)
		walk_range(cpu, range);
	if (fflush(stdout) == EOF)
		check_output();
	if (failed_reads.count > 0) {
		fprintf(stderr,
		    "tolvi: read error at leaf %08x sub-leaf %08x: %s; "
		    "failed reads: %lu\n",
		    failed_reads.leaf, failed_reads.subleaf,
		    failed_reads.error != 0 ? strerror(failed_reads.error)
		                            : "short read",
		    failed_reads.count);
		return 1;
	}
	return 0;
}
