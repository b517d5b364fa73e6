#include "run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
// it.  An entry gone in the meantime is left out, as udev removes nodes at
// any time.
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
			return errno == ENOENT || fail("readlink", path);
		target[len] = '\0';
		if (symlinkat(target, new_dev, name) != 0)
			return fail("symlink", path);
		return true;
	}
	// The entry as it is now, which its new place must match.
	unique_fd tree(open_tree(old_dev, name,
	    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
	        AT_SYMLINK_NOFOLLOW));
	if (!tree)
		return errno == ENOENT || fail("bind", path);
	if (fstat(tree.get(), &st) != 0)
		return fail("stat", path);
	if (S_ISDIR(st.st_mode)) {
		if (mkdirat(new_dev, name, 0755) != 0)
			return fail("create", path);
	} else if (!unique_fd(openat(new_dev, name,
	               O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600))) {
		return fail("create", path);
	}
	if (move_mount(
	        tree.get(), "", new_dev, name, MOVE_MOUNT_F_EMPTY_PATH) == 0)
		return true;
	if (errno != ENOENT)
		return fail("bind", path);
	// Removed after all, and its place with it.
	unlinkat(new_dev, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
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

// The command started: the kernel kills it should cpuidfs die first, since
// left behind it would wait on a device that nobody serves.
struct command {
	pid_t pid = -1;
	// Where the command tells why its exec failed.  Its end closes at
	// exec; read once the command has ended, since the exec may need the
	// device served meanwhile (a COMMAND or a PATH in /dev/cpu).
	unique_fd report;
};

// Starts argv in cwd, when there is one, else where cpuidfs is.
static std::optional<command> spawn(
    char *const argv[], const sigset_t &child_mask, const char *cwd)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		fail("pipe");
		return std::nullopt;
	}
	command c{-1, unique_fd(ends[0])};
	unique_fd report_out(ends[1]);
	pid_t parent = getpid();

	c.pid = fork();
	if (c.pid < 0) {
		fail("fork");
		return std::nullopt;
	}
	if (c.pid == 0) {
		// A parent that died before the death signal was set is gone
		// already: then the signal never comes.
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
		    getppid() != parent)
			_exit(run_failed);
		sigprocmask(SIG_SETMASK, &child_mask, nullptr);
		// Entered again by its path: a working directory in /dev is
		// then the namespace's own, with cpu/ in it.  One that can't
		// be (removed, or out of reach) stays as the caller's.
		if (cwd) {
			int r = chdir(cwd);
			(void)r;
		}
		execvp(argv[0], argv);
		int err = errno;
		// The pipe holds it: a few bytes never block.
		ssize_t n = write(report_out.get(), &err, sizeof(err));
		(void)n;
		_exit(run_failed);
	}
	return c;
}

// The exit status of the command that ended with wait status ws: a failed
// exec told, as a shell tells it.
static int ended(const command &c, int ws, const char *name)
{
	int err;

	if (WIFSIGNALED(ws))
		return 128 + WTERMSIG(ws);
	if (read(c.report.get(), &err, sizeof(err)) != sizeof(err))
		return WEXITSTATUS(ws);
	errno = err;
	warn("%s", name);
	return err == ENOENT ? run_not_found : run_cannot_exec;
}

// The stops a terminal sends to a whole process group: SIGTSTP (Ctrl-Z) to
// the one in the foreground, SIGTTIN and SIGTTOU to one in the background
// that reads or writes it.
static bool terminal_stop(int sig)
{
	return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Takes the terminal's stops that wait, blocked for the signal descriptor,
// and says whether there was one: from the kernel, since anyone else's
// signal came to the command alone.  Left waiting, one would stop cpuidfs
// a second time once it stops itself.
static bool took_terminal_stop()
{
	sigset_t stops;
	siginfo_t si;
	timespec now = {};
	bool told = false;

	sigemptyset(&stops);
	for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
		sigaddset(&stops, sig);
	while (sigtimedwait(&stops, &si, &now) > 0)
		told = told || si.si_code == SI_KERNEL;
	return told;
}

// Stops cpuidfs with the signal that stopped the command, as a shell's
// child stops, so that the shell waiting for it takes the terminal back;
// continued, it continues the command.
static void stop_as(const command &c, int sig)
{
	sigset_t one;

	sigemptyset(&one);
	sigaddset(&one, sig);
	sigprocmask(SIG_UNBLOCK, &one, nullptr);
	kill(getpid(), sig);
	sigprocmask(SIG_BLOCK, &one, nullptr);
	kill(c.pid, SIGCONT);
}

// Writes text to one of this process's files in /proc.
static bool write_proc(const char *name, const std::string &text)
{
	std::string path = std::string("/proc/self/") + name;
	unique_fd f(open(path.c_str(), O_WRONLY | O_CLOEXEC));

	if (!f || write(f.get(), text.data(), text.size()) !=
	              static_cast<ssize_t>(text.size()))
		return fail("write", path);
	return true;
}

// A mount namespace of its own, and for a user without root a user
// namespace too, owned by that user, in which the user is root: its mounts
// are then the namespace's, and its privileges end at the namespace.
static bool own_namespaces()
{
	if (geteuid() == 0)
		return unshare(CLONE_NEWNS) == 0 || fail("unshare");
	std::string uid = std::to_string(geteuid()),
	            gid = std::to_string(getegid());
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return fail("not root, and no user namespace can be made");
	// setgroups denied first, as the kernel asks of a user's own map:
	// dropping a group inside could pass a mode that denies that group.
	return write_proc("uid_map", "0 " + uid + " 1\n") &&
	       write_proc("setgroups", "deny") &&
	       write_proc("gid_map", "0 " + gid + " 1\n");
}

int run_command(const source &s, char *const argv[], int signal_fd,
    const sigset_t &child_mask)
{
	std::unique_ptr<char, void (*)(void *)> cwd(getcwd(nullptr, 0), free);
	// Nothing mounted from here on reaches the host's namespace, while
	// what the host mounts later still reaches the command's.
	if (!own_namespaces())
		return run_failed;
	if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
		fail("make the mounts slaves of the host's");
		return run_failed;
	}
	if (!make_dev_cpu())
		return run_failed;
	std::optional<mount_point> mp = open_mount_point("/dev/cpu");
	std::unique_ptr<mounted_tree> tree =
	    mp ? mounted_tree::mount(s, std::move(*mp)) : nullptr;
	if (!tree)
		return run_failed;

	std::optional<command> c = spawn(argv, child_mask, cwd.get());
	if (!c)
		return run_failed;

	// Every signal sent to cpuidfs is the command's, but one from the
	// terminal, which its process group has had already, and one that
	// cpuidfs caused itself (SIGPIPE, writing to a closed pipe).
	// cpuidfs stops with the command only when the terminal stopped
	// them: stopped by anyone else, the command may be continued by
	// them alone, and would then wait for a device nobody serves.
	int status = run_failed;
	bool command_stopped = false;
	bool terminal_stopped = false; // and the command is yet to stop
	auto on_signal = [&](const signalfd_siginfo &si) {
		int sig = static_cast<int>(si.ssi_signo);
		if (sig != SIGCHLD) {
			if (si.ssi_code != SI_KERNEL) {
				if (static_cast<pid_t>(si.ssi_pid) != getpid())
					kill(c->pid, sig);
			} else if (terminal_stop(sig)) {
				// Stopped by someone else already, the
				// command won't stop again: the shell is to
				// see the job stopped all the same.
				if (command_stopped)
					stop_as(*c, sig);
				else
					terminal_stopped = true;
			}
			return true;
		}
		// Signals merge: every change of the command's state since.
		int ws;
		while (waitpid(c->pid, &ws, WNOHANG | WUNTRACED | WCONTINUED) ==
		       c->pid) {
			if (WIFSTOPPED(ws)) {
				command_stopped = true;
				bool by_terminal =
				    std::exchange(terminal_stopped, false);
				if (took_terminal_stop() || by_terminal)
					stop_as(*c, WSTOPSIG(ws));
			} else if (WIFCONTINUED(ws)) {
				command_stopped = false;
			} else {
				status = ended(*c, ws, argv[0]);
				return false;
			}
		}
		return true;
	};
	// A command that unmounts the device goes on without it.
	served end;
	while ((end = tree->serve(signal_fd, on_signal)) == served::unmounted)
		;
	if (end == served::failed) {
		kill(c->pid, SIGKILL);
		waitpid(c->pid, nullptr, 0);
		return run_failed;
	}
	return status;
}
