// cpuidfs run: a command with the device at /dev/cpu, in a mount namespace
// of its own.
#pragma once

#include <csignal>

#include "source.h"

// Exit statuses of run other than the command's own.
constexpr int run_failed = 125;      // cpuidfs itself failed
constexpr int run_cannot_exec = 126; // COMMAND found but not executable
constexpr int run_not_found = 127;   // COMMAND not found

// Runs argv (argv[0] searched in PATH) with the device of s at /dev/cpu and
// returns its exit status, 128 + S when it was killed by signal S.  The
// caller has blocked the signals that signal_fd reports (SIGCHLD and the
// terminating ones); the command starts with child_mask.
int run_command(const source &s, char *const argv[], int signal_fd,
    const sigset_t &child_mask);
