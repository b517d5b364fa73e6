/*
 * main, as the tolvi_walk library names it: the tests and the benchmark run
 * the walk through it against a device of their own.
 */
#ifndef TOLVI_TOLVI_MAIN_H
#define TOLVI_TOLVI_MAIN_H

int tolvi_main(int argc, char **argv);

#endif
