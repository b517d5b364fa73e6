/* The processor numbers that tolvi takes and a dump may name. */
#ifndef TOLVI_CPU_LIMITS_H
#define TOLVI_CPU_LIMITS_H

inline constexpr unsigned highest_cpu = 65535;

#endif
