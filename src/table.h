/* The register table on standard output. */
#ifndef TOLVI_TABLE_H
#define TOLVI_TABLE_H

#include <cstdint>

#include "cpuid_device.h"
#include "table_format.h"

void print_cpuid_level(
    uint32_t leaf, uint32_t subleaf, const struct cpuid_regs *regs);

/*
 * The four bytes of value as characters, lowest first; valid until the next
 * call.
 */
const char *make_string(uint32_t value);

#endif
