// cpuidfs mount as a daemon: it returns once the device serves, and goes on
// serving in the background; and systemd is told when the device serves.
#pragma once

#include <optional>

// Closes every descriptor the caller left open but standard input, output
// and error: kept by the daemon, one would stay held for as long as it
// serves (a lock taken with flock(1), a pipe whose reader waits for its
// end).  Called before cpuidfs opens anything of its own.
void close_callers_fds();

// Forks.  In the caller's process, waits until the child serves or ends and
// returns the status to exit with: 0 once it serves, else the child's own.
// In the child, which has left the caller's session, returns nothing.
std::optional<int> go_to_background();

// Tells who waits that the device serves: systemd, when it started cpuidfs
// (READY=1 on $NOTIFY_SOCKET), and the caller, in the background; from then
// on there, standard input, output and error are /dev/null and messages go
// to syslog.
void tell_ready();
