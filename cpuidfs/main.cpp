/*
 * cpuidfs: the kernel's CPUID device files served from user space, for
 * kernels built without them.  Each N/cpuid answers reads as the device
 * does, from this machine's processor N or from a recorded processor.
 */
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <fcntl.h>
#include <fuse_log.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"
#include "server.h"
#include "source.h"
#include "unique_fd.h"

// Exit statuses of mount's failures and of a bad command line.
constexpr int mount_failed = 1;
constexpr int bad_usage = 2;

static const char usage_text[] =
    "usage: cpuidfs mount [--replay FILE] DIR\n"
    "       cpuidfs run [--replay FILE] [--] COMMAND [ARG...]\n";

struct command_line {
	enum { mount, run } command;
	const char *replay = nullptr;
	char **operands = nullptr; // DIR, or COMMAND and its arguments
};

static int usage(FILE *f, int status)
{
	std::fputs(usage_text, f);
	return status;
}

// libfuse's messages, on one line each, as cpuidfs's own.
static void log_fuse(fuse_log_level level, const char *fmt, va_list ap)
{
	char msg[1024];

	if (level > FUSE_LOG_WARNING)
		return;
	std::vsnprintf(msg, sizeof(msg), fmt, ap);
	const char *text = std::strncmp(msg, "fuse: ", 6) == 0 ? msg + 6 : msg;
	std::fprintf(stderr, "cpuidfs: %s%s", text,
	    text[0] && text[std::strlen(text) - 1] == '\n' ? "" : "\n");
}

static std::optional<command_line> parse(int argc, char **argv)
{
	command_line cl;
	int i = 2;

	if (argc < 2)
		return std::nullopt;
	if (std::strcmp(argv[1], "mount") == 0)
		cl.command = command_line::mount;
	else if (std::strcmp(argv[1], "run") == 0)
		cl.command = command_line::run;
	else
		return std::nullopt;

	for (; i < argc && argv[i][0] == '-'; i++) {
		if (std::strcmp(argv[i], "--") == 0) {
			i++;
			break;
		}
		if (std::strcmp(argv[i], "--replay") == 0 && i + 1 < argc)
			cl.replay = argv[++i];
		else if (std::strncmp(argv[i], "--replay=", 9) == 0)
			cl.replay = argv[i] + 9;
		else
			return std::nullopt;
	}
	int operands = argc - i;
	if (cl.command == command_line::mount ? operands != 1 : operands < 1)
		return std::nullopt;
	if (cl.replay && !*cl.replay)
		return std::nullopt;
	cl.operands = argv + i;
	return cl;
}

// A standard descriptor the caller closed stays closed for the command:
// its number is held by a close-on-exec placeholder, so that nothing opened
// here takes it (libfuse would fill it with /dev/null).
static void hold_closed_std_fds()
{
	// Each open takes the lowest free number: fd.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/dev/null", O_RDWR | O_CLOEXEC);
}

// What makes mounting impossible, told before anything is done.
static bool can_mount()
{
	if (geteuid() != 0) {
		std::fputs("cpuidfs: must be run as root\n", stderr);
		return false;
	}
	unique_fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
	if (!fuse) {
		std::fprintf(
		    stderr, "cpuidfs: /dev/fuse: %s\n", std::strerror(errno));
		return false;
	}
	return true;
}

static std::optional<source> load_source(const char *replay_file)
{
	if (!replay_file) {
		std::optional<source> s = live_source();
		if (!s)
			std::fputs("cpuidfs: /sys/devices/system/cpu/possible: "
			           "no list of processors\n",
			    stderr);
		return s;
	}
	std::variant<replay::machine, replay::error> dump =
	    replay::load(replay_file);
	if (auto *e = std::get_if<replay::error>(&dump)) {
		std::fprintf(stderr, "cpuidfs: %s\n", e->what().c_str());
		return std::nullopt;
	}
	return replay_source(std::move(std::get<replay::machine>(dump)));
}

// The mount point must be a directory with nothing mounted on it yet.
static bool good_mount_point(const char *dir)
{
	struct statx stx;

	if (statx(AT_FDCWD, dir, 0, STATX_TYPE, &stx) != 0) {
		std::fprintf(
		    stderr, "cpuidfs: %s: %s\n", dir, std::strerror(errno));
		return false;
	}
	if (!S_ISDIR(stx.stx_mode)) {
		std::fprintf(
		    stderr, "cpuidfs: %s: %s\n", dir, std::strerror(ENOTDIR));
		return false;
	}
	if (stx.stx_attributes_mask & stx.stx_attributes &
	    STATX_ATTR_MOUNT_ROOT) {
		std::fprintf(
		    stderr, "cpuidfs: %s: busy: already a mount point\n", dir);
		return false;
	}
	return true;
}

// Serves at dir until a signal in signal_fd, or until unmounted from
// outside; both end with the file system unmounted.
static int mount_command(const source &s, const char *dir, int signal_fd)
{
	if (!good_mount_point(dir))
		return mount_failed;
	std::unique_ptr<server> srv = server::start(s, dir);
	if (!srv)
		return mount_failed;

	pollfd ends[] = {{signal_fd, POLLIN, 0}, {srv->ended_fd(), POLLIN, 0}};
	while (poll(ends, 2, -1) < 0 && errno == EINTR)
		;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 ||
	                     std::strcmp(argv[1], "--help") == 0))
		return usage(stdout, 0);
	std::optional<command_line> cl = parse(argc, argv);
	if (!cl)
		return usage(stderr, bad_usage);
	hold_closed_std_fds();
	int failed =
	    cl->command == command_line::run ? run_failed : mount_failed;

	fuse_set_log_func(log_fuse);
	if (!can_mount())
		return failed;
	std::optional<source> s = load_source(cl->replay);
	if (!s)
		return failed;

	// Signals are taken from a descriptor, by the main thread alone:
	// blocked here, before any thread starts, they stay blocked in all.
	sigset_t handled, old_mask;
	sigemptyset(&handled);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&handled, sig);
	if (cl->command == command_line::run) {
		// Ignored, SIGCHLD would leave the command's status untold.
		signal(SIGCHLD, SIG_DFL);
		sigaddset(&handled, SIGCHLD);
	}
	sigprocmask(SIG_BLOCK, &handled, &old_mask);
	unique_fd signal_fd(signalfd(-1, &handled, SFD_CLOEXEC));
	if (!signal_fd) {
		std::fprintf(
		    stderr, "cpuidfs: signalfd: %s\n", std::strerror(errno));
		return failed;
	}

	if (cl->command == command_line::mount)
		return mount_command(*s, cl->operands[0], signal_fd.get());
	return run_command(*s, cl->operands, signal_fd.get(), old_mask);
}
