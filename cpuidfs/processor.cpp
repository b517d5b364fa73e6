#include "processor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <err.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live.h"

// How many reads of one reader pass before the thread looks again at where
// that reader runs.
static constexpr std::uint64_t follow_reads = 256;

// Makes an eventfd readable.  A counter that only overflows after 2^64 - 1
// events: never blocks.
static void poke(int event_fd)
{
	std::uint64_t one = 1;
	ssize_t n = write(event_fd, &one, sizeof(one));
	(void)n;
}

static void drain(int event_fd)
{
	std::uint64_t n;
	ssize_t got = read(event_fd, &n, sizeof(n));
	(void)got;
}

processor_mount::processor_mount(const source &s, std::size_t index,
    const mount_point &tree, mount_state first)
    : fs(s, index), index(index), cpu(s.cpus[index]),
      path(tree.path + "/" + std::to_string(cpu) + "/cpuid"), state(first)
{
}

server_pool::server_pool(const source &s, const mount_point &tree)
    : src(s), tree(tree), allowed(live::allowed_cpus()),
      tree_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

server_thread *server_pool::thread_on(unsigned cpu) const
{
	auto it = std::lower_bound(threads.begin(), threads.end(), cpu,
	    [](const auto &t, unsigned c) { return t->cpu < c; });
	return it != threads.end() && (*it)->cpu == cpu ? it->get() : nullptr;
}

void server_pool::wake_tree()
{
	poke(tree_wake.get());
}

void server_pool::drain_tree_wake()
{
	drain(tree_wake.get());
}

// The mounts given, theirs from the first.
static std::vector<processor_mount *> claim(
    std::vector<processor_mount *> mounts, server_thread *owner)
{
	for (processor_mount *m : mounts)
		m->owner = owner;
	return mounts;
}

server_thread::server_thread(unsigned cpu, server_pool &pool,
    std::vector<processor_mount *> first, std::shared_ptr<const unique_fd> root)
    : cpu(cpu), pool(pool), root(std::move(root)),
      owned(claim(std::move(first), this)),
      wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ready(epoll_create1(EPOLL_CLOEXEC)), thread(&server_thread::run, this)
{
}

server_thread::~server_thread()
{
	{
		std::lock_guard<std::mutex> hold(lock);
		stop = true;
	}
	changed(true);
	thread.join();
	std::free(buf.mem);
}

void server_thread::adopt(processor_mount &m)
{
	{
		std::lock_guard<std::mutex> hold(lock);
		incoming.push_back(&m);
	}
	poke(wake.get());
}

void server_thread::hand(const handed_request &r)
{
	{
		std::lock_guard<std::mutex> hold(lock);
		requests.push_back(r);
	}
	poke(wake.get());
}

// This file's functions are the only ones that bind a thread or let it go.
void server_thread::changed(bool to_mount)
{
	if (pid_t t = tid.load(); t && to_mount) {
		let_go = true;
		live::unpin_thread(t, pool.allowed);
	}
	poke(wake.get());
}

static void watch(int epoll_fd, int op, int fd, std::uint64_t key)
{
	epoll_event e = {};

	e.events = EPOLLIN;
	e.data.u64 = key;
	epoll_ctl(epoll_fd, op, fd, &e);
}

// The mounts' keys in the thread's epoll: 0 is its wake-up.
static std::uint64_t key_of(const processor_mount &m)
{
	return m.index + 1;
}

void server_thread::apply(processor_mount &m, mount_event e)
{
	{
		std::lock_guard<std::mutex> hold(m.lock);
		m.state = next_state(m.state, e);
	}
	if (e == mount_event::aborted) {
		warnx("%s: connection aborted", m.path.c_str());
		pool.failed = true;
		pool.wake_tree();
	}
}

// The entry named in dir, not followed if a symbolic link, or what is
// mounted on it.
static unique_fd open_entry(int dir, const char *name, int flags = 0)
{
	return unique_fd(
	    openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
}

static bool is_mount_root(int fd)
{
	struct statx stx;

	return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE,
	           &stx) == 0 &&
	       (stx.stx_attributes_mask & stx.stx_attributes &
	           STATX_ATTR_MOUNT_ROOT);
}

// The processor's file in the tree whose root is given, or what is mounted
// on it; nothing once the processor's directory is gone.
static unique_fd open_file(int root, unsigned cpu, unique_fd &dir)
{
	if (root < 0)
		return unique_fd();
	dir = open_entry(root, std::to_string(cpu).c_str(), O_DIRECTORY);
	if (!dir)
		return unique_fd();
	return open_entry(dir.get(), "cpuid");
}

// Mounting takes a few wake-ups of this thread, for the tree's answers and
// the new mount's first request.  Bound to its processor, the thread would
// wait for each behind whatever runs there (a real-time task, spinners at
// nice -20, another cpuidfs's reads) for as long as that runs, and a
// processor brought back online beside such work would go as long without a
// mount.  So it mounts from wherever it may run, and goes back to its
// processor to serve.
void server_thread::mount_file(processor_mount &m)
{
	live::unpin(pool.allowed);
	// Found through the mount table but while starting, when the tree's
	// root is held for all: each look at the table reads all of it.
	unique_fd found = root ? unique_fd() : open_mount(pool.tree);
	int at = root ? root->get() : found.get();
	unique_fd dir, target = open_file(at, m.cpu, dir);
	// A mount left on the file is a dead one of this tree's own, whose
	// directory was never looked up while the processor was offline.
	if (target && is_mount_root(target.get())) {
		detach(target.get());
		target = open_file(at, m.cpu, dir);
	}
	if (!target || is_mount_root(target.get()))
		return apply(m, mount_event::not_made);
	mount_point mp{m.path, std::move(dir), "cpuid", std::move(target), {}};
	m.file = session::mount(m.fs, mp);
	if (!m.file)
		return apply(m, mount_event::not_made);
	// Known by the mount table from here on: held, the tree's directory
	// and file would keep the tree busy for umount, and alive after it.
	mp.parent = unique_fd();
	mp.dir = unique_fd();
	m.made = std::move(mp);
	watch(ready.get(), EPOLL_CTL_ADD, m.file->fd(), key_of(m));
	apply(m, mount_event::made);
}

// The kernel has detached the mount, or will once its readers let it go: a
// reader that holds the file reads errors from now on, as from an offline
// processor.
void server_thread::drop(processor_mount &m)
{
	if (m.file) {
		watch(ready.get(), EPOLL_CTL_DEL, m.file->fd(), 0);
		m.file.reset();
	}
}

// Live, a processor that went offline or came back: what the kernel kept of
// its name, its directory or its absence, goes, and with the directory the
// mount on its file.
void server_thread::forget_name(processor_mount &m)
{
	{
		std::lock_guard<std::mutex> hold(m.lock);
		if (!m.renamed)
			return;
		m.renamed = false;
	}
	std::shared_lock<std::shared_mutex> hold(pool.tree_lock);
	if (pool.tree_session)
		pool.tree_session->forget_name(std::to_string(m.cpu));
}

// Brings m to a state that needs nothing more of this thread.
void server_thread::reconcile(processor_mount &m)
{
	forget_name(m);
	for (;;) {
		mount_state now;
		{
			std::lock_guard<std::mutex> hold(m.lock);
			now = m.state;
		}
		if (now == mount_state::to_mount) {
			mount_file(m);
		} else if (now == mount_state::to_drop ||
		           now == mount_state::to_remount) {
			drop(m);
			apply(m, mount_event::dropped);
		} else {
			break;
		}
	}
	if (!m.first_tried) {
		m.first_tried = true;
		pool.first_tried++;
		pool.wake_tree();
	}
}

// After the kernel ended the session: a mount whose directory went, one
// unmounted from outside, or one left there, dead (its connection aborted).
void server_thread::ended(processor_mount &m)
{
	drop(m);
	bool dir_gone;
	{
		std::lock_guard<std::mutex> hold(m.lock);
		dir_gone = m.state == mount_state::to_drop ||
		           m.state == mount_state::to_remount;
	}
	// By the mount table: a walk through the tree now could find it busy
	// for an umount -R that is unmounting it.
	if (dir_gone)
		apply(m, mount_event::dropped);
	else
		apply(m, m.made && still_mounted(*m.made)
		             ? mount_event::aborted
		             : mount_event::unmounted);
	reconcile(m);
}

// A replayed processor numbered like none here has no processor of its own
// to be read on: its reads are answered on the one its reader runs on, by
// the thread bound there, so that each passes from the reader to the thread
// and back without waking another processor.  Looked at again when another
// reader comes, and now and then, as the scheduler moves readers.
void server_thread::follow_reader(processor_mount &m)
{
	if (m.fs.reader == m.reader_seen &&
	    m.fs.reads - m.reads_seen < follow_reads)
		return;
	m.reader_seen = m.fs.reader;
	m.reads_seen = m.fs.reads;
	int reader_cpu = live::cpu_of(m.fs.reader);
	server_thread *to =
	    reader_cpu < 0 ? nullptr
	                   : pool.thread_on(static_cast<unsigned>(reader_cpu));
	if (!to || to == this)
		return;
	if (m.file)
		watch(ready.get(), EPOLL_CTL_DEL, m.file->fd(), 0);
	owned.erase(std::find(owned.begin(), owned.end(), &m));
	m.owner = to;
	to->adopt(m);
}

// Takes one request of m's mount; false when serving failed.
bool server_thread::serve(processor_mount &m)
{
	switch (m.file->take(m.path, buf)) {
	case session::taken::none:
		if (m.follows_reader)
			follow_reader(m);
		return true;
	case session::taken::ended:
		ended(m);
		return true;
	case session::taken::failed:
		return false;
	}
	return true;
}

void server_thread::answer(handed_request &r)
{
	processor_mount &m = *pool.mounts[r.index];
	server_thread *owner = m.owner;

	// Moved on since it was handed here.
	if (owner != this)
		return owner->hand(r);
	std::shared_lock<std::shared_mutex> hold(pool.tree_lock);
	if (pool.tree_session)
		answer_handed(m.fs, r);
}

// Takes what other threads left: false once told to stop.
bool server_thread::take_messages(std::vector<handed_request> &taken)
{
	std::vector<processor_mount *> came;
	{
		std::lock_guard<std::mutex> hold(lock);
		if (stop)
			return false;
		came.swap(incoming);
		taken.swap(requests);
	}
	for (processor_mount *m : came) {
		owned.push_back(m);
		if (m->file)
			watch(ready.get(), EPOLL_CTL_ADD, m->file->fd(),
			    key_of(*m));
	}
	return true;
}

void server_thread::run()
{
	tid = gettid();
	live::shorten_slice();
	watch(ready.get(), EPOLL_CTL_ADD, wake.get(), 0);
	std::vector<handed_request> taken;
	bool woken = true;
	for (;;) {
		if (woken) {
			drain(wake.get());
			// Unbound by another thread: bound again below, as
			// the thread no longer takes itself for bound.
			if (let_go.exchange(false))
				live::unpin(pool.allowed);
			if (!take_messages(taken))
				break;
			for (processor_mount *m : owned)
				reconcile(*m);
			// The start is over for this thread.
			root.reset();
		}
		// Live, a read runs CPUID here; replayed, a reader that moves
		// to the processor it reads runs here too.  Bound once the
		// mounts are made, and again after each.
		live::pin_to(cpu);
		for (handed_request &r : taken)
			answer(r);
		taken.clear();
		epoll_event events[16];
		int n = epoll_wait(ready.get(), events, 16, -1);
		if (n < 0 && errno != EINTR) {
			warn("epoll_wait");
			pool.failed = true;
			pool.wake_tree();
			break;
		}
		woken = false;
		for (int i = 0; i < n; i++) {
			std::uint64_t key = events[i].data.u64;
			if (key == 0) {
				woken = true;
				continue;
			}
			processor_mount &m = *pool.mounts[key - 1];
			// Given away or dropped by an earlier one.
			if (m.owner != this || !m.file)
				continue;
			if (!serve(m)) {
				pool.failed = true;
				pool.wake_tree();
				return;
			}
		}
	}
}
