/* The program: the walk (main.cpp) over the kernel's CPUID device. */
#include "tolvi_main.h"

int main(int argc, char **argv)
{
	return tolvi_main(argc, argv);
}
