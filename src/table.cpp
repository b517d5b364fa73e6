/* The register table: one row per reply shown, laid out by table_format.h. */
#include "table.h"

#include <cstdio>

static char string_buf[5];

const char *make_string(uint32_t value)
{
	for (int i = 0; i < 4; i++) {
		unsigned char c = (value >> (8 * i)) & 0xff;

		/* Printable in the POSIX locale: blank through tilde. */
		string_buf[i] = c >= 0x20 && c <= 0x7e ? (char)c : '.';
	}
	string_buf[4] = '\0';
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
