/* The command line and the walk over every leaf range of one processor. */
#ifndef TOLVI_MAIN_H
#define TOLVI_MAIN_H

/* Writes the usage text to standard error. */
void usage(void);

#endif
