// fifo_spin CPU: spins on processor CPU at SCHED_FIFO priority 1 until
// killed, as a poll-mode real-time task does.
#include <cstdio>

#include <sched.h>

#include "pin.h"

int main(int argc, char **argv)
{
	pin_to_argument(argc, argv, "fifo_spin", "CPU");
	struct sched_param param = {};
	param.sched_priority = 1;
	if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
		std::perror("fifo_spin: sched_setscheduler");
		return 1;
	}
	for (;;)
		asm volatile("" ::: "memory");
}
