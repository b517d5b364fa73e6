#include "run.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server.h"
#include "unique_fd.h"

static bool fail(const char *what, const std::string &path = "")
{
	if (path.empty())
		std::fprintf(
		    stderr, "cpuidfs: %s: %s\n", what, std::strerror(errno));
	else
		std::fprintf(stderr, "cpuidfs: %s %s: %s\n", what, path.c_str(),
		    std::strerror(errno));
	return false;
}

// Puts at new_dev/name what old_dev/name is: the same symlink, or a bind
// mount of the same node, directory or file, with whatever is mounted below
// it.  An entry gone in the meantime is left out.
static bool carry_over(int old_dev, int new_dev, const char *name)
{
	struct stat st;
	std::string path = std::string("/dev/") + name;

	if (fstatat(old_dev, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT || fail("stat", path);
	if (S_ISLNK(st.st_mode)) {
		char target[PATH_MAX];
		ssize_t len =
		    readlinkat(old_dev, name, target, sizeof(target) - 1);
		if (len < 0)
			return fail("readlink", path);
		target[len] = '\0';
		if (symlinkat(target, new_dev, name) != 0)
			return fail("symlink", path);
		return true;
	}
	if (S_ISDIR(st.st_mode)) {
		if (mkdirat(new_dev, name, 0755) != 0)
			return fail("create", path);
	} else if (!unique_fd(openat(new_dev, name,
	               O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600))) {
		return fail("create", path);
	}
	unique_fd tree(open_tree(old_dev, name,
	    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
	        AT_SYMLINK_NOFOLLOW));
	if (!tree || move_mount(tree.get(), "", new_dev, name,
	                 MOVE_MOUNT_F_EMPTY_PATH) != 0)
		return fail("bind", path);
	return true;
}

// Gives this namespace a /dev/cpu directory without touching the host's
// /dev.  Creating the directory in /dev itself would show on the host, since
// the namespace still shares the file system below its mounts; mounting a
// tmpfs on /dev alone would hide /dev/null, /dev/fuse, the terminals...  So
// /dev is covered by a tmpfs into which every original entry is carried
// over, by bind mounts that keep each node and each mount below /dev as it
// was, and cpu/ is a new, empty directory there: an existing /dev/cpu is
// hidden in the namespace, as the device served replaces it.
static bool make_dev_cpu()
{
	unique_fd old_dev(open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!old_dev)
		return fail("open", "/dev");
	unique_fd listing(dup(old_dev.get()));
	DIR *entries = listing ? fdopendir(listing.get()) : nullptr;
	if (!entries)
		return fail("open", "/dev");
	std::unique_ptr<DIR, int (*)(DIR *)> closer(entries, closedir);
	listing.release();

	if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1M") !=
	    0)
		return fail("mount a tmpfs on", "/dev");
	unique_fd new_dev(open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!new_dev)
		return fail("open", "/dev");
	while (dirent *e = readdir(entries)) {
		if (std::strcmp(e->d_name, ".") == 0 ||
		    std::strcmp(e->d_name, "..") == 0 ||
		    std::strcmp(e->d_name, "cpu") == 0)
			continue;
		if (!carry_over(old_dev.get(), new_dev.get(), e->d_name))
			return false;
	}
	if (mkdirat(new_dev.get(), "cpu", 0755) != 0)
		return fail("create", "/dev/cpu");
	return true;
}

static int spawn(char *const argv[], const sigset_t &child_mask, pid_t &pid)
{
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
	posix_spawnattr_setsigmask(&attr, &child_mask);
	int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	return err;
}

// Waits for the command, passing on the signals meant to end it.
static int wait_for(pid_t pid, int signal_fd)
{
	for (;;) {
		signalfd_siginfo si;
		if (read(signal_fd, &si, sizeof(si)) != sizeof(si)) {
			if (errno == EINTR)
				continue;
			fail("read signals");
			return run_failed;
		}
		// One from the terminal went to the command's process group,
		// so the command has it already.
		if (si.ssi_signo != SIGCHLD) {
			if (si.ssi_code != SI_KERNEL)
				kill(pid, static_cast<int>(si.ssi_signo));
			continue;
		}
		int status;
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid && WIFEXITED(status))
			return WEXITSTATUS(status);
		if (done == pid && WIFSIGNALED(status))
			return 128 + WTERMSIG(status);
	}
}

int run_command(const source &s, char *const argv[], int signal_fd,
    const sigset_t &child_mask)
{
	// Nothing mounted from here on reaches the host's namespace.
	if (unshare(CLONE_NEWNS) != 0) {
		fail("unshare");
		return run_failed;
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		fail("make the mounts private");
		return run_failed;
	}
	if (!make_dev_cpu())
		return run_failed;
	std::unique_ptr<server> srv = server::start(s, "/dev/cpu");
	if (!srv)
		return run_failed;

	pid_t pid;
	if (int err = spawn(argv, child_mask, pid)) {
		std::fprintf(
		    stderr, "cpuidfs: %s: %s\n", argv[0], std::strerror(err));
		return err == ENOENT ? run_not_found : run_cannot_exec;
	}
	return wait_for(pid, signal_fd);
}
