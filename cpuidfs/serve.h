// The device mounted and served: one FUSE session, served on the calling
// thread in one loop that also takes the process's signals.
#pragma once

#include <functional>
#include <memory>

#include <sys/signalfd.h>

#include "fs.h"
#include "mountpoint.h"
#include "source.h"

struct fuse_session;

// Why serving ended.
enum class served {
	stopped,   // on_signal said so
	unmounted, // the file system was unmounted
	failed,    // told on standard error
};

class mounted_device
{
public:
	// Mounts the device files of s on mp.  On failure the reason has
	// been told.
	static std::unique_ptr<mounted_device> mount(
	    const source &s, mount_point mp);

	// Unmounts the device, when it is still mounted, and ends the
	// session.
	~mounted_device();

	mounted_device(const mounted_device &) = delete;
	mounted_device &operator=(const mounted_device &) = delete;

	// Serves requests and hands each signal read from signal_fd to
	// on_signal, until on_signal returns false, the file system is
	// unmounted or serving fails.  Once unmounted, it only takes
	// signals.
	served serve(int signal_fd,
	    const std::function<bool(const signalfd_siginfo &)> &on_signal);

private:
	mounted_device(const source &s, mount_point mp);

	device dev;
	mount_point where;
	fuse_session *se = nullptr;
	bool gone = false; // unmounted: nothing more to serve
};
