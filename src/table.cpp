/* The register table: one row per reply shown, laid out by table_format.h. */
#include "table.h"

#include <cstdio>

static char string_buf[5];

const char *make_string(uint32_t value)
{
	register_chars(value, string_buf);
	return string_buf;
}

void print_cpuid_level(
    uint32_t leaf, uint32_t subleaf, const struct cpuid_regs *regs)
{
	printf(ROW_KEYS, leaf, subleaf);
	printf(ROW_REGISTER ROW_GAP, regs->eax, make_string(regs->eax));
	printf(ROW_REGISTER ROW_GAP, regs->ebx, make_string(regs->ebx));
	printf(ROW_REGISTER ROW_GAP, regs->ecx, make_string(regs->ecx));
	printf(ROW_REGISTER "\n", regs->edx, make_string(regs->edx));
}
