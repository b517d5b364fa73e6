#include "serve.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "live.h"
#include "unique_fd.h"

// Every processor answers its own readers, as with the kernel's driver.  A
// FUSE connection has one queue of requests, and a thread reading it can't
// choose which it takes: a request for processor 5 handed from the thread
// that took it to one bound to processor 5 costs a second wake-up on every
// read, and the one thread that all requests pass through would hold up
// readers in parallel.  So each processor's file
// is a FUSE mount of its own, over the tree's file, and one thread at a
// time reads that mount's requests.
mounted_tree::mounted_tree(const source &s, mount_point mp)
    : fs(s), where(std::move(mp)), pool(s, where)
{
}

std::unique_ptr<mounted_tree> mounted_tree::mount(
    const source &s, mount_point mp)
{
	// Any user's requests come to the tree: it never runs at a
	// real-time priority, whatever this process was started with.
	live::leave_real_time();
	std::unique_ptr<mounted_tree> m(new mounted_tree(s, std::move(mp)));
	if (!m->pool.tree_wake)
		return nullptr;
	m->tree = session::mount(m->fs, m->where);
	if (!m->tree)
		return nullptr;
	m->pool.tree_session = m->tree.get();

	// Each processor's thread mounts its file through the tree, which
	// is served meanwhile.  A program that opens a file before its mount
	// is made has its requests handed to that thread.
	m->start(listing(s));
	if (m->loop(-1, nullptr) == served::failed)
		return nullptr;
	return m;
}

mounted_tree::~mounted_tree()
{
	unmount(where);
	// A processor's thread may be waiting on the tree, to mount: ended,
	// the tree fails that.  One that is forgetting a name waits for the
	// lookups in flight in the tree, and they wait for this thread, so
	// they are answered until that thread lets the tree go.
	while (!pool.tree_lock.try_lock())
		answer_tree_awhile();
	pool.tree_session = nullptr;
	tree.reset();
	pool.tree_lock.unlock();
	pool.threads.clear();
	std::free(buf.mem);
}

// libfuse takes one of the process's 1024 thread-specific keys for each
// session, and each holds a descriptor, within the usual limit of 1024: past
// this many processors, the rest have no mount of their own, and their
// requests come through the tree to the threads.
static constexpr std::size_t most_mounts = 512;

// Live, each processor that this process may run on has a thread of its
// own, bound there; any other gets one when a lookup finds it, as when it
// comes online.  Replayed, a processor numbered like one of those keeps
// the thread bound there, so that a reader that moves to the processor it
// reads meets it there; the others are shared among as many threads as
// this process may run on, one bound to each, and move to the thread where
// their reader runs.
void mounted_tree::start(const listing &now)
{
	const source &s = fs.src;
	const std::vector<unsigned> &allowed = pool.allowed;
	std::vector<std::vector<processor_mount *>> first(allowed.size());
	std::size_t shared = 0, matched = 0;

	auto own = [&](unsigned cpu) {
		return std::binary_search(allowed.begin(), allowed.end(), cpu);
	};
	for (unsigned cpu : s.cpus)
		matched += own(cpu);
	for (std::size_t i = 0; i < s.cpus.size(); i++) {
		unsigned cpu = s.cpus[i];
		online.push_back(now.has(cpu));
		bool served = now.has(cpu) && (own(cpu) || s.recorded) &&
		              !allowed.empty();
		bool mounted =
		    own(cpu) || (served && matched + shared < most_mounts);
		mount_state first_state = !served   ? mount_state::absent
		                          : mounted ? mount_state::to_mount
		                                    : mount_state::retired;
		pool.mounts.push_back(std::make_unique<processor_mount>(
		    s, i, where, first_state));
		if (!served)
			continue;
		processor_mount &m = *pool.mounts.back();
		m.follows_reader = !own(cpu) && mounted;
		first_mounts++;
		auto at = std::lower_bound(allowed.begin(), allowed.end(), cpu);
		first[own(cpu) ? static_cast<std::size_t>(at - allowed.begin())
		               : shared++ % allowed.size()]
		    .push_back(&m);
	}
	// The tree's root, opened once for all: each look at the mount table
	// reads all of it.
	auto root = std::make_shared<const unique_fd>(open_mount(where));
	for (std::size_t k = 0; k < allowed.size(); k++) {
		if (first[k].empty() && shared == 0)
			continue;
		pool.threads.push_back(std::make_unique<server_thread>(
		    allowed[k], pool, first[k], root));
	}
}

// A lookup's answer, taken by the thread that serves the tree once it is
// sent, or a processor seen to go offline or come back (renamed): a
// processor brought online gets its mount, and live, a thread if it had
// none.
void mounted_tree::looked_up(std::size_t index, bool found, bool renamed)
{
	processor_mount &m = *pool.mounts[index];
	mount_state was, now;
	{
		std::lock_guard<std::mutex> hold(m.lock);
		was = m.state;
		now = m.state = next_state(
		    was, found ? mount_event::found : mount_event::not_found);
		m.renamed = m.renamed || renamed;
	}
	if (now == was && !renamed)
		return;
	bool to_mount =
	    now == mount_state::to_mount || now == mount_state::to_remount;
	if (server_thread *owner = m.owner)
		return owner->changed(to_mount || renamed);
	if (!to_mount || fs.src.recorded)
		return;
	// Live: no replayed processor shares these threads, and none looks
	// them up but this one.
	auto at = std::lower_bound(pool.threads.begin(), pool.threads.end(),
	    m.cpu, [](const auto &t, unsigned c) { return t->cpu < c; });
	pool.threads.insert(at, std::make_unique<server_thread>(m.cpu, pool,
	                            std::vector<processor_mount *>{&m}));
}

// Live, how soon a processor taken offline or brought back shows.
static constexpr std::chrono::milliseconds online_look{100};

// The kernel keeps the processors' names, and their absence, for an hour:
// so that no lookup of a processor's name waits in line behind other
// users' requests to the tree, once root has opened its file.  Instead the
// online list is read every tenth of a second, and the processors that
// went or came back have their names forgotten.
void mounted_tree::watch_online()
{
	auto now = std::chrono::steady_clock::now();
	if (fs.src.recorded || now < next_look)
		return;
	next_look = now + online_look;
	listing seen(fs.src);
	for (std::size_t i = 0; i < online.size(); i++) {
		bool found = seen.has(fs.src.cpus[i]);
		if (found == online[i])
			continue;
		online[i] = found;
		looked_up(i, found, true);
	}
}

// A request for a processor's file that came to the tree, answered by the
// thread that serves the processor.
void mounted_tree::hand(const handed_request &r)
{
	if (server_thread *owner = pool.mounts[r.index]->owner)
		return owner->hand(r);
	// Live, a processor without a thread: never brought online since
	// the start.
	if (r.kind == handed_request::open)
		fuse_reply_err(r.req, ENXIO);
	else
		fuse_reply_err(r.req, r.kind == handed_request::read ? EIO : 0);
}

served mounted_tree::serve(int signal_fd, const signal_handler &on_signal)
{
	// Unmounted while mount was starting the processors' threads.
	if (state == tree_state::gone_untold) {
		state = tree_state::gone;
		return served::unmounted;
	}
	return *loop(signal_fd, &on_signal);
}

// The tree's requests for a hundredth of a second, while it ends: what
// their answers leave for others is dropped with the tree.
void mounted_tree::answer_tree_awhile()
{
	pollfd fd = {tree ? tree->fd() : -1, POLLIN, 0};
	if (poll(&fd, 1, 10) > 0)
		tree->take(where.path, buf);
	fs.lookups.clear();
	fs.handed.clear();
}

// One request of the tree, and what its answer left for others.  Nothing
// while the tree serves on.
std::optional<served> mounted_tree::take_tree()
{
	session::taken t = tree->take(where.path, buf);
	for (const lookup_seen &l : fs.lookups)
		looked_up(l.index, l.found);
	fs.lookups.clear();
	for (const handed_request &r : fs.handed)
		hand(r);
	fs.handed.clear();
	switch (t) {
	case session::taken::none:
		return std::nullopt;
	case session::taken::failed:
		return served::failed;
	case session::taken::ended:
		break;
	}
	// The kernel ended the session: the file system was unmounted, or
	// its connection aborted, which leaves a dead mount.
	if (still_mounted(where)) {
		warnx("%s: connection aborted", where.path.c_str());
		return served::failed;
	}
	bool starting = state == tree_state::starting;
	state = starting ? tree_state::gone_untold : tree_state::gone;
	if (starting)
		return std::nullopt;
	return served::unmounted;
}

// One request at a time, in the order they come: the tree's are few, a
// lookup for each program that opens a processor's file.  Without
// on_signal, until every processor's first mount is tried: nothing then.
std::optional<served> mounted_tree::loop(
    int signal_fd, const signal_handler *on_signal)
{
	for (;;) {
		if (!on_signal && pool.first_tried >= first_mounts) {
			if (state == tree_state::starting)
				state = tree_state::serving;
			return std::nullopt;
		}
		bool gone = state == tree_state::gone ||
		            state == tree_state::gone_untold;
		pollfd fds[] = {{signal_fd, POLLIN, 0},
		    {pool.tree_wake.get(), POLLIN, 0},
		    {gone ? -1 : tree->fd(), POLLIN, 0}};
		int wait = fs.src.recorded || gone
		               ? -1
		               : static_cast<int>(online_look.count());
		int n = poll(fds, 3, wait);
		if (!gone)
			watch_online();
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("poll");
			return served::failed;
		}
		if (fds[0].revents) {
			signalfd_siginfo si;
			if (read(signal_fd, &si, sizeof(si)) != sizeof(si)) {
				warn("read signals");
				return served::failed;
			}
			if (!(*on_signal)(si))
				return served::stopped;
		}
		if (fds[1].revents) {
			pool.drain_tree_wake();
			if (pool.failed)
				return served::failed;
		}
		if (fds[2].revents)
			if (std::optional<served> end = take_tree())
				return end;
	}
}
