/*
 * The command line and the walk over every leaf range of one processor, as
 * tolvi's main runs them (main.cpp).  The tests and the benchmark call it
 * against a device of their own.
 */
#ifndef TOLVI_TOLVI_MAIN_H
#define TOLVI_TOLVI_MAIN_H

int tolvi_main(int argc, char **argv);

#endif
