/*
 * The register table's text: a header line, then one row per reply, each
 * column starting under its name in the header.  tolvi prints it, and replay
 * reads it back as a dump.
 */
#ifndef TOLVI_TABLE_FORMAT_H
#define TOLVI_TABLE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "cpuid_regs.h"

/*
 * The header line, without its newline: each name over the first character
 * of its column, and twelve blanks after EDX.
 */
inline constexpr char table_header[] = "Leaf     Subleaf    EAX            "
                                       "EBX            ECX            EDX     "
                                       "       ";

/*
 * A row, as printf formats: the leaf and the sub-leaf, then each register's
 * hex digits and its four characters, lowest byte first, the registers
 * ROW_GAP apart and a newline after EDX.
 */
#define ROW_KEYS "%08x %08x:  "
#define ROW_REGISTER "%08x %s"
#define ROW_GAP "  "

/* Where the columns start in a row. */
inline constexpr std::size_t row_subleaf_at = 9;
inline constexpr std::size_t row_eax_at = 20;
/* From one register's column to the next: its text and the gap. */
inline constexpr std::size_t row_register_width = 15;
inline constexpr std::size_t row_edx_at = row_eax_at + 3 * row_register_width;
/* A register's hex digits, then a blank, then its characters. */
inline constexpr std::size_t row_hex_digits = 8;
inline constexpr std::size_t row_chars_at = row_hex_digits + 1;
/* The row without its newline: EDX has no gap after it. */
inline constexpr std::size_t row_length =
    row_edx_at + row_register_width - (sizeof(ROW_GAP) - 1);

/*
 * The four bytes of value as characters, lowest first, into text with its
 * terminating NUL.  A byte not printable in the POSIX locale (blank through
 * tilde) is a full stop.
 */
inline void register_chars(std::uint32_t value, char text[5])
{
	for (int i = 0; i < 4; i++) {
		unsigned char c = (value >> (8 * i)) & 0xff;

		text[i] = c >= 0x20 && c <= 0x7e ? (char)c : '.';
	}
	text[4] = '\0';
}

#endif
