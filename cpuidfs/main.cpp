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

#include <err.h>
#include <fcntl.h>
#include <fuse_log.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "background.h"
#include "mountpoint.h"
#include "run.h"
#include "serve.h"
#include "source.h"
#include "unique_fd.h"

// Exit statuses of mount's failures and of a bad command line.
constexpr int mount_failed = 1;
constexpr int bad_usage = 2;

static const char usage_text[] =
    "usage: cpuidfs mount [-f] [--replay DUMP] DIR\n"
    "       cpuidfs run [--replay DUMP] [--] COMMAND [ARG...]\n"
    "       cpuidfs -h | --help | --version\n";

struct command_line {
	enum { mount, run } command;
	const char *replay = nullptr;
	bool foreground = false; // mount: serve without going to the background
	char **operands = nullptr; // DIR, or COMMAND and its arguments
};

static int usage(FILE *f, int status)
{
	std::fputs(usage_text, f);
	return status;
}

static const char help_text[] =
    "\n"
    "Serves the CPUID device files N/cpuid, as /dev/cpu/N/cpuid has them,\n"
    "from this machine's processors or from a dump (--replay).\n"
    "\n"
    "  mount DIR      serve at DIR until unmounted or signalled; returns\n"
    "                 once it serves, serving on in the background\n"
    "  run COMMAND    run COMMAND with the files at /dev/cpu, in a mount\n"
    "                 namespace of its own\n"
    "  -f, --foreground\n"
    "                 mount: serve in the foreground\n"
    "  --replay DUMP  answer as the processors recorded in DUMP: a file, a\n"
    "                 directory of cpuN.txt or hwloc-gather-cpuid's, or -\n"
    "                 for standard input\n"
    "  -h, --help     print this help\n"
    "  --version      print the version\n"
    "\n"
    "See cpuidfs(1).\n";

static int help()
{
	std::fputs(usage_text, stdout);
	std::fputs(help_text, stdout);
	return 0;
}

// libfuse's messages, on one line each, as cpuidfs's own.
static void log_fuse(fuse_log_level level, const char *fmt, va_list ap)
{
	char msg[1024];

	if (level > FUSE_LOG_WARNING)
		return;
	std::vsnprintf(msg, sizeof(msg), fmt, ap);
	std::size_t len = std::strlen(msg);
	if (len > 0 && msg[len - 1] == '\n')
		msg[len - 1] = '\0';
	warnx("%s", std::strncmp(msg, "fuse: ", 6) == 0 ? msg + 6 : msg);
}

// What is wrong with the command line, told before the usage.
[[gnu::format(printf, 1, 2)]] static std::nullopt_t bad(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vwarnx(fmt, ap);
	va_end(ap);
	return std::nullopt;
}

static std::optional<command_line> parse(int argc, char **argv)
{
	command_line cl;
	int i = 2;
	bool dashes = false;

	if (argc < 2)
		return bad("no command");
	if (std::strcmp(argv[1], "mount") == 0)
		cl.command = command_line::mount;
	else if (std::strcmp(argv[1], "run") == 0)
		cl.command = command_line::run;
	else if (std::strcmp(argv[1], "-h") == 0 ||
	         std::strcmp(argv[1], "--help") == 0 ||
	         std::strcmp(argv[1], "--version") == 0)
		return bad("%s takes no arguments", argv[1]);
	else if (argv[1][0] == '-')
		return bad("unknown option %s", argv[1]);
	else
		return bad("unknown command %s", argv[1]);

	for (; i < argc && argv[i][0] == '-'; i++) {
		if (std::strcmp(argv[i], "--") == 0) {
			dashes = true;
			i++;
			break;
		}
		if (cl.command == command_line::mount &&
		    (std::strcmp(argv[i], "-f") == 0 ||
		        std::strcmp(argv[i], "--foreground") == 0)) {
			cl.foreground = true;
			continue;
		}
		if (std::strcmp(argv[i], "--replay") == 0)
			cl.replay = i + 1 < argc ? argv[++i] : "";
		else if (std::strncmp(argv[i], "--replay=", 9) == 0)
			cl.replay = argv[i] + 9;
		else
			return bad("unknown option %s", argv[i]);
		if (!*cl.replay)
			return bad("--replay needs a dump");
	}
	int operands = argc - i;
	if (cl.command == command_line::run && operands < 1)
		return bad("run: no command%s", dashes ? " after --" : "");
	if (cl.command == command_line::mount && operands < 1)
		return bad("mount: no directory");
	if (cl.command == command_line::mount && operands > 1)
		return bad("mount: extra operand %s", argv[i + 1]);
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

// What makes mounting impossible, told before anything is done.  run
// needs no root: without it, it mounts in a user namespace of its own.
static bool can_mount(bool run)
{
	if (geteuid() != 0 && !run) {
		warnx("must be run as root");
		return false;
	}
	unique_fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
	if (!fuse) {
		warn("/dev/fuse");
		return false;
	}
	return true;
}

static std::optional<source> load_source(const char *replay_file)
{
	if (!replay_file) {
		std::optional<source> s = live_source();
		if (!s)
			warnx("/sys/devices/system/cpu/possible: "
			      "no list of processors");
		return s;
	}
	// "-" is standard input, as for most tools that read a file.
	std::variant<replay::machine, replay::error> dump =
	    std::strcmp(replay_file, "-") == 0
	        ? replay::load_fd(STDIN_FILENO, "(standard input)")
	        : replay::load(replay_file);
	if (auto *e = std::get_if<replay::error>(&dump)) {
		warnx("%s", e->what().c_str());
		return std::nullopt;
	}
	replay::machine &m = *std::get_if<replay::machine>(&dump);
	for (const std::string &note : m.notes)
		warnx("%s", note.c_str());
	return replay_source(std::move(m));
}

// Serves at dir until a signal in signal_fd, an unmount from outside, or a
// failure, which is told; each ends with the file system unmounted.  A
// signal that asks a daemon to stop ends it with status 0, any other with
// 128 + its number, as if it had been killed by it.
static int mount_command(const source &s, const char *dir, int signal_fd)
{
	std::optional<mount_point> mp = open_mount_point(dir);
	std::unique_ptr<mounted_tree> tree =
	    mp ? mounted_tree::mount(s, std::move(*mp)) : nullptr;
	if (!tree)
		return mount_failed;
	tell_ready();
	int status = 0;
	served end = tree->serve(signal_fd, [&](const signalfd_siginfo &si) {
		int sig = static_cast<int>(si.ssi_signo);
		if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP &&
		    sig != SIGQUIT)
			status = 128 + sig;
		return false;
	});
	return end == served::failed ? mount_failed : status;
}

// The signals cpuidfs takes from a descriptor: every one that can be caught
// but those of its own faults.  mount stops at any that would end it but
// SIGPIPE, which it ignores.  run passes each on to the command, SIGCHLD
// aside.
static sigset_t handled_signals(bool run)
{
	sigset_t set;

	sigfillset(&set);
	for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
	         SIGTRAP, SIGSYS})
		sigdelset(&set, sig);
	if (!run)
		// Those that stop it, continue it or do nothing keep their
		// defaults.
		for (int sig : {SIGPIPE, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
		         SIGTSTP, SIGTTIN, SIGTTOU})
			sigdelset(&set, sig);
	return set;
}

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 ||
	                     std::strcmp(argv[1], "--help") == 0))
		return help();
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		std::puts("cpuidfs " CPUIDFS_VERSION);
		return 0;
	}
	std::optional<command_line> cl = parse(argc, argv);
	if (!cl)
		return usage(stderr, bad_usage);
	hold_closed_std_fds();
	if (cl->command == command_line::mount && !cl->foreground)
		close_callers_fds();
	int failed =
	    cl->command == command_line::run ? run_failed : mount_failed;

	fuse_set_log_func(log_fuse);
	bool run = cl->command == command_line::run;
	if (!can_mount(run))
		return failed;
	std::optional<source> s = load_source(cl->replay);
	if (!s)
		return failed;
	if (!run && !cl->foreground)
		if (std::optional<int> status = go_to_background())
			return *status;

	// Signals are taken from a descriptor, in the serving loop; the
	// command under run starts with the caller's mask.
	if (run)
		// Ignored, SIGCHLD would leave the command's status untold.
		signal(SIGCHLD, SIG_DFL);
	else
		// A write to a closed standard error fails, and that is all.
		signal(SIGPIPE, SIG_IGN);
	sigset_t handled = handled_signals(run), old_mask;
	sigprocmask(SIG_BLOCK, &handled, &old_mask);
	unique_fd signal_fd(signalfd(-1, &handled, SFD_CLOEXEC));
	if (!signal_fd) {
		warn("signalfd");
		return failed;
	}

	if (!run)
		return mount_command(*s, cl->operands[0], signal_fd.get());
	return run_command(*s, cl->operands, signal_fd.get(), old_mask);
}
