// The device mounted and served: the tree of directories, served on the
// calling thread in one loop that also takes the process's signals, and a
// mount of each processor's file served by a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <sys/signalfd.h>

#include "fs.h"
#include "mountpoint.h"
#include "processor.h"
#include "session.h"
#include "source.h"

// Why serving ended.
enum class served {
	stopped,   // on_signal said so
	unmounted, // the file system was unmounted
	failed,    // told on standard error
};

class mounted_device
{
public:
	// Mounts the device files of s on mp, and returns once each
	// processor's file is served.  On failure the reason has been told.
	static std::unique_ptr<mounted_device> mount(
	    const source &s, mount_point mp);

	// Unmounts the device, when it is still mounted, and ends the
	// sessions.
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

	using signal_handler = std::function<bool(const signalfd_siginfo &)>;
	served loop(int signal_fd, const signal_handler *on_signal);
	bool serves_alone(std::size_t index) const;
	void start_server(std::size_t index);
	void looked_up(std::size_t index, bool there);

	device dev;
	mount_point where;
	std::unique_ptr<session> tree;
	bool gone = false;      // unmounted: nothing more to serve
	bool told_gone = false; // serve has said so
	// The processors this process may run on, from the start.
	std::vector<unsigned> allowed;
	server_events events;
	// Until every one has started, mount serves the tree alone.
	std::size_t starting = 0;
	// By index in the source's list; made as processors are listed.
	std::vector<std::unique_ptr<processor_server>> servers;
};
