/*
 * Starts binaries as children, collects what they print in anonymous files, bounds their time by
 * polling, and reads /proc for children, read counts and mount points. A whole run goes from
 * output_file() through spawn() and wait_for() to contents(). A mount object keeps its daemon's
 * pid and, once that is reaped, how it ended, so that stop() and the destructor don't signal a pid
 * already given back. Cleaning up goes by the mount table, and cannot_mount() has to come before
 * any mount that the rest of the system mustn't see.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace support
{

[[noreturn]] static void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

fd &fd::operator=(fd &&o) noexcept
{
	// Moving onto itself would otherwise close the descriptor and then forget it. The source is
	// left at -1, so just one owner closes the number.
	if (this != &o) {
		if (n >= 0)
			close(n);
		n = o.n;
		o.n = -1;
	}
	return *this;
}

fd::~fd()
{
	if (n >= 0)
		close(n);
}

static std::optional<std::string> enter_private_mounts()
{
	if (geteuid() != 0)
		return "needs root to mount a FUSE file system";
	int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (dev < 0)
		return std::string("no /dev/fuse: ") + std::strerror(errno);
	close(dev);
	// Done last, as it changes the process for good. A new namespace keeps the propagation of the
	// old one, so without MS_PRIVATE on the whole tree a mount under a shared one would still show
	// outside.
	if (unshare(CLONE_NEWNS) != 0 ||
	    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("no private mount namespace: ") +
		       std::strerror(errno);
	return std::nullopt;
}

std::optional<std::string> cannot_mount()
{
	// A static, so that later calls repeat the first answer instead of entering yet another
	// namespace.
	static const std::optional<std::string> why = enter_private_mounts();
	return why;
}

fd output_file()
{
	fd f(memfd_create("test-output", MFD_CLOEXEC));
	if (f.get() < 0)
		fail("memfd_create");
	return f;
}

std::string contents(int file)
{
	std::string s;
	char buf[65536];
	ssize_t got;

	// The child's descriptor shares this file's offset; pread leaves it alone, so reading while a
	// daemon still writes doesn't move where its next line goes.
	for (off_t at = 0; (got = pread(file, buf, sizeof(buf), at)) > 0;
	     at += got)
		s.append(buf, static_cast<std::size_t>(got));
	return s;
}

std::string ending::what() const
{
	// Tested first: after a timeout wait_for() leaves status and signal at their defaults, which
	// would read as "exit status -1".
	if (timed_out)
		return "killed for taking too long";
	if (signal)
		return std::string("killed by ") + strsignal(signal);
	return "exit status " + std::to_string(status);
}

// In the child: puts from on to, or closes to; from may equal to.
static void place(int from, int to)
{
	// dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, hence the
	// fcntl; a real dup2 clears the flag on the copy.
	if (from < 0)
		close(to);
	else if (from == to)
		fcntl(to, F_SETFD, 0);
	else
		dup2(from, to);
}

pid_t spawn(const std::vector<std::string> &argv, stdio io)
{
	// Built before the fork, as allocating in the child could deadlock on a lock that another
	// thread held. argv[0] must be a path: execv doesn't search PATH.
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (null < 0)
		fail("/dev/null");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		// Streams placed high first, so that one dup2 can't close
		// another's source.
		int src[3] = {io.in < 0 ? null : io.in, io.out, io.err};
		// With out 2 and err 1, say, placing 2 on 1 directly would destroy the source of err. The
		// copies are numbered 10 or higher and vanish at execv.
		for (int &s : src)
			if (s >= 0)
				s = fcntl(s, F_DUPFD_CLOEXEC, 10);
		for (int i = 0; i < 3; i++)
			place(src[i], i);
		// An ignored signal stays ignored across execv, so the child mustn't inherit that from the
		// test program.
		signal(SIGPIPE, SIG_DFL);
		execv(args[0], args.data());
		// Not exit(), which would flush the parent's copied stdio buffers and run its exit
		// handlers. The parent sees a failed execv just as status 127.
		_exit(127);
	}
	close(null);
	return pid;
}

ending wait_for(pid_t pid, std::chrono::milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	ending e;
	int status;

	for (;;) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		// An interrupted call falls through to the next poll.
		if (done < 0 && errno != EINTR)
			fail("waitpid");
		if (done == pid)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			// Until it is waited for, the pid can't be reused, so the signal can't hit a stranger;
			// the blocking wait then reaps the child.
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			e.timed_out = true;
			return e;
		}
		std::this_thread::sleep_for(2ms);
	}
	if (WIFEXITED(status))
		e.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		e.signal = WTERMSIG(status);
	return e;
}

result run(
    const std::vector<std::string> &argv, std::chrono::milliseconds limit)
{
	fd out = output_file(), err = output_file();
	result r;
	// Files, not pipes: the child can't block on a full pipe while nobody reads until it has
	// ended.
	r.end = wait_for(spawn(argv, {-1, out.get(), err.get()}), limit);
	r.out = contents(out.get());
	r.err = contents(err.get());
	return r;
}

void adopt_orphans()
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		fail("PR_SET_CHILD_SUBREAPER");
}

std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> kids;
	std::error_code ec;
	fs::path tasks = "/proc/" + std::to_string(pid) + "/task";

	// Each thread lists just the children it forked, so all threads are visited. With ec, a
	// process already gone gives an empty list instead of an exception.
	for (const fs::directory_entry &t : fs::directory_iterator(tasks, ec)) {
		std::ifstream in(t.path() / "children");
		for (pid_t k; in >> k;)
			kids.push_back(k);
	}
	return kids;
}

std::optional<std::uint64_t> reads_made(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/io");
	for (std::string key; in >> key;) {
		std::uint64_t n;
		if (!(in >> n))
			break;
		if (key == "syscr:")
			return n;
	}
	return std::nullopt;
}

std::vector<std::string> with_dev(
    const fs::path &dev, const std::vector<std::string> &argv)
{
	// The shell gets dev as $0 and the command as $@, so neither needs quoting. Through the execs
	// the command keeps the pid that spawn() returned, and signals reach it directly.
	std::vector<std::string> v = {"/usr/bin/unshare", "--mount",
	    "--propagation", "private", "--", "/bin/sh", "-c",
	    "mount --rbind \"$0\" /dev && exec \"$@\"", dev.string()};
	v.insert(v.end(), argv.begin(), argv.end());
	return v;
}

// The mount points of this namespace, in the order they were mounted.
// Field 5 of a line is the mount point, with blanks and the like
// octal-escaped; test folders have none.
static std::vector<std::string> mount_points()
{
	std::ifstream in("/proc/self/mountinfo");
	std::vector<std::string> points;

	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string f[5];
		for (std::string &x : f)
			fields >> x;
		points.push_back(f[4]);
	}
	return points;
}

static std::string normal(const fs::path &p)
{
	// Works on the text alone, without asking the file system, so a mount whose daemon is dead can
	// still be looked up. Links aren't resolved.
	return fs::absolute(p).lexically_normal().string();
}

bool mounted(const fs::path &dir)
{
	std::vector<std::string> points = mount_points();
	return std::find(points.begin(), points.end(), normal(dir)) !=
	       points.end();
}

std::vector<std::string> mounts_under(const fs::path &dir)
{
	std::string top = normal(dir);
	std::vector<std::string> under;
	// The added slash keeps /tmp/ab from counting as under /tmp/a.
	for (const std::string &p : mount_points())
		if (p == top || p.starts_with(top + "/"))
			under.push_back(p);
	return under;
}

temp_dir::temp_dir()
{
	std::string tmpl = (fs::temp_directory_path() / "tolvi-test.XXXXXX");
	if (!mkdtemp(tmpl.data()))
		fail("mkdtemp");
	p = tmpl;
}

temp_dir::~temp_dir()
{
	// Newest first, so that a mount inside another goes before it.
	std::vector<std::string> points = mounts_under(p);
	for (auto it = points.rbegin(); it != points.rend(); ++it)
		umount2(it->c_str(), MNT_DETACH);
	// A destructor mustn't throw, so errors are dropped. Removal follows the unmounting, or it
	// would descend into the mounted files.
	std::error_code ec;
	fs::remove_all(p, ec);
}

fs::path temp_dir::write(const std::string &name, const std::string &text) const
{
	fs::path f = p / name;
	std::ofstream out(f, std::ios::binary);
	out << text;
	// Flushed here because an error at the implicit close would go unnoticed; a failed open shows
	// up in this test too.
	if (!out.flush())
		fail("write " + f.string());
	return f;
}

mount::mount(const fs::path &dir, const std::string &dump,
    const std::vector<std::string> &wrapper)
    : dir(dir), err(output_file())
{
	std::vector<std::string> argv = wrapper;
	argv.push_back(cpuidfs);
	argv.push_back("mount");
	argv.push_back("--foreground");
	if (!dump.empty()) {
		argv.push_back("--replay");
		argv.push_back(dump);
	}
	argv.push_back(dir.string());
	// Both streams share one file and one offset, so neither overwrites the other. The daemon has
	// merely been started: call ready() before using dir.
	daemon = spawn(argv, {-1, err.get(), err.get()});
}

bool mount::ready(std::chrono::milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	std::error_code ec;

	// A line in the mount table doesn't show that the daemon answers, so a file is looked up as
	// well.
	while (!mounted(dir) || !fs::exists(dir / "0", ec)) {
		int status;
		if (waitpid(daemon, &status, WNOHANG) == daemon) {
			// This waitpid has reaped the daemon, so its end is kept for stop(). On a timeout
			// ended stays empty and the daemon runs on.
			ended = ending{};
			if (WIFEXITED(status))
				ended->status = WEXITSTATUS(status);
			else
				ended->signal = WTERMSIG(status);
			return false;
		}
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

ending mount::stop(int signal, std::chrono::milliseconds limit)
{
	if (!ended) {
		kill(daemon, signal);
		ended = wait_for(daemon, limit);
	}
	return *ended;
}

mount::~mount()
{
	stop(SIGTERM);
	if (mounted(dir))
		umount2(dir.c_str(), MNT_DETACH);
}

} // namespace support
