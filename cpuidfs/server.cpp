#include "server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "fs.h"

// Enough for a few readers at a time; one reader is served by one thread
// at a time however many there are.
static constexpr int worker_count = 4;

// The mount behaves as the kernel's device files do: read-only, checked
// against their owner and mode for every user.
static std::string mount_options()
{
	return "ro,allow_other,default_permissions,fsname=cpuidfs,"
	       "subtype=cpuidfs,max_read=" +
	       std::to_string(max_read);
}

std::unique_ptr<server> server::start(const source &s, const std::string &dir)
{
	std::string options = mount_options();
	char name[] = "cpuidfs", dash_o[] = "-o";
	char *argv[] = {name, dash_o, options.data(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, argv);

	unique_fd stop_fd(eventfd(0, EFD_CLOEXEC));
	if (!stop_fd) {
		std::fprintf(
		    stderr, "cpuidfs: eventfd: %s\n", std::strerror(errno));
		return nullptr;
	}
	std::unique_ptr<server> srv(new server(s, std::move(stop_fd)));
	fuse_session *se =
	    fuse_session_new(&args, &device_ops, sizeof(device_ops), &srv->dev);
	// Parsing may have copied the arguments; the session keeps none.
	fuse_opt_free_args(&args);
	if (!se)
		return nullptr;
	if (fuse_session_mount(se, dir.c_str()) != 0) {
		fuse_session_destroy(se);
		return nullptr;
	}
	srv->se = se;
	// Workers wait in epoll and take a request only when one is there,
	// so that stop() can end them; a second worker woken for the same
	// request must find the device empty rather than block on it.
	int fd = fuse_session_fd(se);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

	for (int i = 0; i < worker_count; i++)
		srv->workers.emplace_back(&server::serve, srv.get());
	return srv;
}

server::server(const source &s, unique_fd stop_fd)
    : dev(s), stop_fd(std::move(stop_fd))
{
}

server::~server()
{
	stop();
	for (std::thread &t : workers)
		t.join();
	if (se) {
		fuse_session_unmount(se);
		fuse_session_destroy(se);
	}
}

void server::stop()
{
	std::uint64_t one = 1;

	// The counter is never read, so the descriptor stays readable for
	// every worker; a write fails only when the counter is already huge.
	ssize_t n = write(stop_fd.get(), &one, sizeof(one));
	(void)n;
}

// Serves requests until stop() or the end of the mount, and then makes the
// other workers stop too.
void server::serve()
{
	unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
	// Exclusive: a request wakes one idle worker, not all of them.
	epoll_event device = {
	    EPOLLIN | EPOLLEXCLUSIVE, {.fd = fuse_session_fd(se)}};
	epoll_event stopping = {EPOLLIN, {.fd = stop_fd.get()}};
	fuse_buf buf = {};

	if (!ep ||
	    epoll_ctl(ep.get(), EPOLL_CTL_ADD, device.data.fd, &device) ||
	    epoll_ctl(ep.get(), EPOLL_CTL_ADD, stopping.data.fd, &stopping)) {
		std::fprintf(
		    stderr, "cpuidfs: epoll: %s\n", std::strerror(errno));
		stop();
		return;
	}
	for (;;) {
		epoll_event ready[2];
		int n = epoll_wait(ep.get(), ready, 2, -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || ready[0].data.fd == stop_fd.get() ||
		    (n == 2 && ready[1].data.fd == stop_fd.get()))
			break;

		int res = fuse_session_receive_buf(se, &buf);
		if (res == -EINTR || res == -EAGAIN)
			continue;
		// 0: unmounted, or the connection was aborted.
		if (res <= 0)
			break;
		fuse_session_process_buf(se, &buf);
	}
	std::free(buf.mem);
	stop();
}
