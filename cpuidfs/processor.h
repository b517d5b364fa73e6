// Processors' cpuid files, each mounted alone over its place in the tree so
// that the kernel hands that processor's requests to one thread and no
// other, and the threads that serve them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "mount_state.h"
#include "mountpoint.h"
#include "session.h"
#include "source.h"
#include "unique_fd.h"

class server_thread;

// One processor's file and its mount.
struct processor_mount {
	processor_mount(const source &s, std::size_t index,
	    const mount_point &tree, mount_state first);

	served_fs fs; // the mount's, and the files the tree handed over
	std::size_t index;
	unsigned cpu;
	std::string path; // the file's, for messages
	// Replayed, and numbered like none of the processors served here:
	// served by the thread on the processor that its reader runs on.
	bool follows_reader = false;

	// The owning thread's alone.
	std::unique_ptr<session> file;   // the mount's session, while mounted
	std::optional<mount_point> made; // the file's mount, descriptors closed
	bool first_tried = false;        // its first mount tried, and counted
	pid_t reader_seen = 0;           // when it was last followed
	std::uint64_t reads_seen = 0;

	std::mutex lock;
	mount_state state;    // under lock
	bool renamed = false; // under lock: the kernel is to forget its name
	std::atomic<server_thread *> owner{nullptr};
};

// What the serving threads share with one another and with the tree's.
struct server_pool {
	server_pool(const source &s, const mount_point &tree);

	// The thread bound to cpu, when there is one.
	server_thread *thread_on(unsigned cpu) const;

	const source &src;
	const mount_point &tree;
	// The processors this process may run on, from the start.
	std::vector<unsigned> allowed;
	// By index in the source's list.
	std::vector<std::unique_ptr<processor_mount>> mounts;
	// Ascending by processor; made as processors are listed.
	std::vector<std::unique_ptr<server_thread>> threads;

	// Wakes the thread that serves the tree after each of these: one
	// descriptor it polls, readable until drained.
	unique_fd tree_wake;
	// Held while a handed request is answered or a name forgotten: the
	// tree's session ends under it, and takes none after.
	std::shared_mutex tree_lock;
	session *tree_session = nullptr;         // under tree_lock
	std::atomic<std::size_t> first_tried{0}; // mounts past their first try
	std::atomic<bool> failed{false};         // serving failed, told
	void wake_tree();
	void drain_tree_wake();
};

class server_thread
{
public:
	// A thread bound to cpu, which serves the mounts it is given there,
	// first those of first, whose owner it is.  Mounting, it runs on any
	// processor allowed; root, when given, is the tree's, held while the
	// first mounts are made.
	server_thread(unsigned cpu, server_pool &pool,
	    std::vector<processor_mount *> first,
	    std::shared_ptr<const unique_fd> root = nullptr);

	// Stops the thread.  Its mounts' sessions stay with the mounts.
	~server_thread();

	server_thread(const server_thread &) = delete;
	server_thread &operator=(const server_thread &) = delete;

	// From any thread: m served here from now on.
	void adopt(processor_mount &m);
	// From any thread: a request of one of the mounts served here.
	void hand(const handed_request &r);
	// From any thread: a mount served here has a new state.  Bound to its
	// processor, the thread would first wait for its turn behind that
	// processor's work: to mount, it is let go at once.
	void changed(bool to_mount);

	const unsigned cpu;

private:
	void run();
	bool take_messages(std::vector<handed_request> &taken);
	void reconcile(processor_mount &m);
	void apply(processor_mount &m, mount_event e);
	void mount_file(processor_mount &m);
	void drop(processor_mount &m);
	void forget_name(processor_mount &m);
	bool serve(processor_mount &m);
	void ended(processor_mount &m);
	void follow_reader(processor_mount &m);
	void answer(handed_request &r);

	server_pool &pool;
	std::shared_ptr<const unique_fd> root;
	std::vector<processor_mount *> owned; // the thread's alone
	fuse_buf buf = {};                    // one request, of any mount

	std::mutex lock;
	bool stop = false;                       // under lock
	std::vector<processor_mount *> incoming; // under lock
	std::vector<handed_request> requests;    // under lock
	unique_fd wake;                          // an eventfd: any of those
	unique_fd ready;                         // epoll: wake, and the mounts
	std::atomic<pid_t> tid{0};               // the thread's, once it runs
	std::atomic<bool> let_go{false};         // unbound from outside
	std::thread thread; // last: it starts once all above is made
};
