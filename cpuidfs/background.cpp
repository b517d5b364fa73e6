#include "background.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "unique_fd.h"

// In the background, where the caller waits to hear that the device serves.
static int ready_fd = -1;

void close_callers_fds()
{
	if (close_range(3, ~0U, 0) == 0)
		return;
	// Before Linux 5.9, those that /proc lists.
	DIR *fds = opendir("/proc/self/fd");
	if (!fds)
		return;
	while (dirent *e = readdir(fds)) {
		int fd = std::atoi(e->d_name);
		if (fd > 2 && fd != dirfd(fds))
			close(fd);
	}
	closedir(fds);
}

std::optional<int> go_to_background()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		warn("pipe");
		return 1;
	}
	unique_fd in(ends[0]), out(ends[1]);
	pid_t child = fork();
	if (child < 0) {
		warn("fork");
		return 1;
	}
	if (child == 0) {
		// Out of the terminal's reach: its Ctrl-C and hang-up are
		// for the caller's session.
		setsid();
		ready_fd = out.release();
		return std::nullopt;
	}
	out = unique_fd();
	char byte;
	if (read(in.get(), &byte, 1) == 1)
		return 0;
	// It failed before serving, and told why.
	int ws;
	if (waitpid(child, &ws, 0) != child)
		return 1;
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Each line written to standard error, as a message to syslog, without the
// "cpuidfs: " that syslog's ident stands for.
static ssize_t to_syslog(void *, const char *buf, std::size_t size)
{
	std::string_view text(buf, size);

	while (!text.empty()) {
		std::size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		if (line.starts_with("cpuidfs: "))
			line.remove_prefix(9);
		if (!line.empty())
			syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()),
			    line.data());
		if (end == std::string_view::npos)
			break;
		text.remove_prefix(end + 1);
	}
	return static_cast<ssize_t>(size);
}

void tell_ready()
{
	sd_notify(0, "READY=1");
	if (ready_fd < 0)
		return;
	// The caller's output and error are let go, so that a shell reading
	// them ($(...), a pipe) sees their end.
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	for (int fd = 0; fd <= 2; fd++)
		dup3(null, fd, 0);
	if (null > 2)
		close(null);
	openlog("cpuidfs", LOG_PID, LOG_DAEMON);
	cookie_io_functions_t io = {nullptr, to_syslog, nullptr, nullptr};
	if (FILE *log = fopencookie(nullptr, "w", io)) {
		setvbuf(log, nullptr, _IOLBF, 0);
		stderr = log;
	}
	// Nothing it holds keeps a file system busy for umount.
	int r = chdir("/");
	(void)r;
	char byte = 0;
	ssize_t n = write(ready_fd, &byte, 1);
	(void)n;
	close(ready_fd);
	ready_fd = -1;
}
