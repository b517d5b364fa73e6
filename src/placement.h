/* Where tolvi runs while it reads one processor's CPUID device. */
#ifndef TOLVI_PLACEMENT_H
#define TOLVI_PLACEMENT_H

/* Called once the device of processor cpu is open, before its first read. */
void placement_begin(int cpu);

/* Called after every read of that device, whatever the read returned. */
void placement_after_read(void);

#endif
