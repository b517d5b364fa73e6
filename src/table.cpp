/* The register table: a header, then one row per reply shown. */
#include "table.h"

#include <cstdio>

const char table_header[] = "Leaf     Subleaf    EAX            EBX     "
                            "       ECX            EDX            ";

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
	printf("%08x %08x:  ", leaf, subleaf);
	printf("%08x %s  ", regs->eax, make_string(regs->eax));
	printf("%08x %s  ", regs->ebx, make_string(regs->ebx));
	printf("%08x %s  ", regs->ecx, make_string(regs->ecx));
	printf("%08x %s\n", regs->edx, make_string(regs->edx));
}
