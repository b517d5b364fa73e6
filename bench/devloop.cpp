// The minimal loop through the real device reader: the same open and the
// same preads as a tolvi run, with no walk and no table.
//
//	tolvi-bench-devloop CPU FILE
#include <cstdio>
#include <cstdlib>

#include "reads.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: tolvi-bench-devloop CPU FILE\n", stderr);
		return 2;
	}
	read_loop(atoi(argv[1]), load_reads(argv[2]));
	return 0;
}
