#include "run.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mountpoint.h"
#include "serve.h"
#include "unique_fd.h"

static bool fail(const char *what, const std::string &path = "")
{
	if (path.empty())
		warn("%s", what);
	else
		warn("%s %s", what, path.c_str());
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
	// Opening ptmx, the kernel looks for the terminals' file system
	// beside the node opened, where a bind mount of the node alone has
	// none.  As in containers, ptmx is pts's own, by a symbolic link.
	if (std::strcmp(name, "ptmx") == 0 && S_ISCHR(st.st_mode) &&
	    faccessat(old_dev, "pts/ptmx", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
		if (symlinkat("pts/ptmx", new_dev, name) != 0)
			return fail("symlink", path);
		return true;
	}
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

// Starts the command, which the kernel kills should cpuidfs die first:
// left behind, it would wait on a device that nobody serves.  0, or the
// exit status of a command that could not start, told.
static int spawn(char *const argv[], const sigset_t &child_mask, pid_t &pid)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		fail("pipe");
		return run_failed;
	}
	unique_fd report_in(ends[0]), report_out(ends[1]);
	pid_t parent = getpid();

	pid = fork();
	if (pid < 0) {
		fail("fork");
		return run_failed;
	}
	if (pid == 0) {
		// A parent that died before the death signal was set is gone
		// already: then the signal never comes.
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
		    getppid() != parent)
			_exit(run_failed);
		sigprocmask(SIG_SETMASK, &child_mask, nullptr);
		execvp(argv[0], argv);
		int err = errno;
		// The pipe holds it: a few bytes never block.
		ssize_t n = write(report_out.get(), &err, sizeof(err));
		(void)n;
		_exit(run_failed);
	}
	report_out = unique_fd();

	// The report end closes at exec: nothing read then.
	int err;
	ssize_t n;
	while ((n = read(report_in.get(), &err, sizeof(err))) < 0 &&
	       errno == EINTR)
		;
	if (n != sizeof(err))
		return 0;
	waitpid(pid, nullptr, 0);
	errno = err;
	warn("%s", argv[0]);
	return err == ENOENT ? run_not_found : run_cannot_exec;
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
	std::optional<mount_point> mp = open_mount_point("/dev/cpu");
	std::unique_ptr<mounted_device> dev =
	    mp ? mounted_device::mount(s, std::move(*mp)) : nullptr;
	if (!dev)
		return run_failed;

	pid_t pid;
	if (int status = spawn(argv, child_mask, pid))
		return status;

	// Every signal sent to cpuidfs is the command's, but one from the
	// terminal, which its process group has had already.
	int status = run_failed;
	auto on_signal = [&](const signalfd_siginfo &si) {
		if (si.ssi_signo != SIGCHLD) {
			if (si.ssi_code != SI_KERNEL)
				kill(pid, static_cast<int>(si.ssi_signo));
			return true;
		}
		int ws;
		if (waitpid(pid, &ws, WNOHANG) != pid)
			return true;
		if (WIFEXITED(ws))
			status = WEXITSTATUS(ws);
		else if (WIFSIGNALED(ws))
			status = 128 + WTERMSIG(ws);
		else
			return true;
		return false;
	};
	// A command that unmounts the device goes on without it.
	served end;
	while ((end = dev->serve(signal_fd, on_signal)) == served::unmounted)
		;
	if (end == served::failed) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		return run_failed;
	}
	return status;
}
