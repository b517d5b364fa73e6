// The device mounted and served: the tree of directories, served on the
// calling thread in one loop that also takes the process's signals, and a
// mount of each processor's file served by a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// The tree mounted, each processor's file mounted over its place in it, and
// the threads that serve them.
class mounted_tree
{
public:
	// Mounts the device files of s on mp, and returns once each
	// processor's file is served.  On failure the reason has been told.
	static std::unique_ptr<mounted_tree> mount(
	    const source &s, mount_point mp);

	// Unmounts the device, when it is still mounted, and ends the
	// sessions.
	~mounted_tree();

	mounted_tree(const mounted_tree &) = delete;
	mounted_tree &operator=(const mounted_tree &) = delete;

	// Serves requests and hands each signal read from signal_fd to
	// on_signal, until on_signal returns false, the file system is
	// unmounted or serving fails.  Once unmounted, it only takes
	// signals.
	served serve(int signal_fd,
	    const std::function<bool(const signalfd_siginfo &)> &on_signal);

private:
	mounted_tree(const source &s, mount_point mp);

	using signal_handler = std::function<bool(const signalfd_siginfo &)>;
	std::optional<served> loop(
	    int signal_fd, const signal_handler *on_signal);
	std::optional<served> take_tree();
	void answer_tree_awhile();
	void start(const listing &now);
	void looked_up(std::size_t index, bool found, bool renamed = false);
	void watch_online();
	void hand(const handed_request &r);

	served_fs fs; // the tree's
	mount_point where;
	std::unique_ptr<session> tree;
	fuse_buf buf = {};
	enum class tree_state {
		starting,    // until every first mount is tried
		serving,     // mounted
		gone_untold, // unmounted while starting
		gone,        // unmounted: nothing more to serve
	} state = tree_state::starting;
	// The mounts to make before mount returns.
	std::size_t first_mounts = 0;
	// Live, by index: whether the processor was online at the last look.
	std::vector<bool> online;
	std::chrono::steady_clock::time_point next_look;
	server_pool pool;
};
