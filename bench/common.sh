# shellcheck shell=bash
# What bench/run and its studies share: where the programs are, figures as
# text, the table's rows with their goals, the launcher, and the private
# /dev that the studies through FUSE mount on.  Sourced with $build set to
# the build directory.
# shellcheck disable=SC2034 # the paths are for the scripts that source this

: "${build:?}"
bin=$build/bench
tolvi=$build/src/tolvi
cpuidfs=$build/cpuidfs/cpuidfs
dev_cpu=/dev/cpu

die() {
	echo "bench: $*" >&2
	exit 1
}

# --- ending what was started -------------------------------------------------

# The processes that this shell started and that still run, with what they
# started in turn, one a line; from one snapshot of the process table, so
# that the snapshot's own processes, gone by then, are the only strays.
own_processes() {
	local table
	table=$(ps -e -o pid= -o ppid=)
	awk -v root=$$ '{ parent[$1] = $2 }
		END {
			for (p in parent)
				for (q = parent[p]; q in parent; q = parent[q])
					if (q == root) {
						print p
						break
					}
		}' <<<"$table"
}

# Whether process PID runs (a zombie has ended).
running() {
	local stat
	read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
	stat=${stat##*) }
	[ "${stat%% *}" != Z ]
}

# However the script ends, it ends what it started: cpuidfs, spinners,
# launchers, a guest, a study.  Each is asked to stop (cpuidfs unmounts
# itself then), and killed after five seconds.  Whatever is still mounted
# at /dev/cpu then is in the study's own mount namespace, and goes with it.
end_started() {
	local pids p left=
	pids=$(own_processes)
	[ -n "$pids" ] || return 0
	# shellcheck disable=SC2086 # a list of numbers
	kill -TERM $pids 2>/dev/null || true
	for _ in $(seq 100); do
		left=
		for p in $pids; do
			if running "$p"; then left+=" $p"; fi
		done
		[ -n "$left" ] || break
		sleep 0.05
	done
	# shellcheck disable=SC2086
	[ -z "$left" ] || kill -KILL $left 2>/dev/null || true
	wait 2>/dev/null || true
}

# bash runs a trap only between commands: whatever may run long runs in the
# background and is waited for, so that a signal ends it at once.
#   waited CMD [ARG...]
waited() {
	"$@" &
	wait $!
}

trap end_started EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Thousands separated by commas, the rest as given.
commas() {
	echo "$1" | sed -e ':a' -e 's/^\([^.]*[0-9]\)\([0-9]\{3\}\)/\1,\2/;ta'
}

calc() {
	awk "BEGIN { printf \"$1\", $2 }"
}

median() {
	sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The median of the figures in FILE, or "none" where a study has none: the
# spinners' lost work, say, when their time ran out before the runs did.
median_of() {
	if [ -s "$1" ]; then median <"$1"; else echo none; fi
}

# The fastest of several runs: the machine's noise only ever adds time.
best() {
	sort -n | awk 'NR == 1'
}

# One line of the table: figure, measured, baseline, ratio, goal; a heading
# when there is only the figure.
row() {
	local line
	line=$(printf '  %-48s %14s %14s %7s  %s' "$1" "${2:-}" "${3:-}" \
		"${4:-}" "${5:-}")
	echo "${line%"${line##*[! ]}"}"
}

# Whether the argument is a figure: a number, with its sign.
number() {
	[[ $1 =~ ^-?[0-9]+(\.[0-9]+)?$ ]]
}

# A / B in FORMAT, or "-" where B is not above zero or either is no
# number.  A figure that goes below zero, such as the spinners' work that a
# run takes when they did more beside it than alone, is printed with its
# sign and has no ratio to it.
#   ratio A B FORMAT
ratio() {
	if ! number "$1" || ! number "$2"; then
		printf -
		return
	fi
	awk -v a="$1" -v b="$2" -v format="$3" 'BEGIN {
		if (b + 0 > 0)
			printf format, a / b
		else
			printf "-" }'
}

# The goal column of a row: the goal, followed by "missed" when VALUE
# misses it, or by "no ratio" when VALUE is "-".  OP is < or <=; SHOWN is
# the goal as printed, "OP LIMIT" by default.
#   goal VALUE OP LIMIT [SHOWN]
goal() {
	awk -v v="$1" -v op="$2" -v limit="$3" -v shown="${4:-$2 $3}" 'BEGIN {
		met = op == "<" ? v + 0 < limit + 0 : v + 0 <= limit + 0
		printf "%s%s", shown, v == "-" ? "  no ratio" : met ? "" : "  missed" }'
}

# The processors of a kernel CPU list ("0,2-5"), one a line.
cpu_list() {
	tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

# A dump of COUNT processors made of DUMP's, in turn: a replayed machine
# larger than any recorded one.
#   widen DUMP COUNT
widen() {
	awk -v n="$2" '/^------\[ Logical CPU #/ { c++ } { block[c] = block[c] $0 "\n" }
	    END { for (i = 0; i < n; i++) { b = block[i % c + 1]
	        sub(/#[0-9]+ /, "#" i " ", b); printf "%s", b } }' "$1"
}

# The CPUs this process may run on, one a line.
allowed_cpus() {
	taskset -pc $$ | sed 's/.*: //' | cpu_list
}

# Runs a command through tolvi-bench-launch (its arguments after LIST),
# adding its wall time in ns to the file LIST and its peak resident memory
# in KiB to LIST.rss; the command must exit 0.
#   launch LIST [-c CPU [-a CPU]] OUT CMD [ARG...]
launch() {
	local list=$1 wall rss status
	shift
	read -r wall rss status < <("$bin/tolvi-bench-launch" "$@")
	[ "${status:-}" = 0 ] || die "$*: exited with status ${status:-?}"
	echo "$wall" >>"$list"
	echo "$rss" >>"$list.rss"
}

# --- the studies that mount: bench/fuse and bench/live -----------------------

# They mount over /dev, so they run in a mount namespace of their own, as
# bench/run starts them (unshare -m --propagation private); started from a
# shell, they would change its /dev.
private_mounts_only() {
	[ "$(readlink /proc/self/ns/mnt)" != "$(readlink "/proc/$PPID/ns/mnt")" ] ||
		die "$(basename "$0") mounts over /dev: bench/run starts it" \
			"in a mount namespace of its own"
}

# A /dev of this namespace's own with the nodes the benchmark uses and an
# empty cpu/ to mount on; the host's /dev stays as it is.  The old /dev is
# bound at $1/old-dev only until its nodes are bound in the new one, so that
# nothing under $1 leads to the host's /dev afterwards (rm -r included).
private_dev() {
	local old=$1/old-dev n
	mkdir -p "$old"
	mount --rbind /dev "$old"
	mount -t tmpfs -o mode=755,size=1m tolvi-bench /dev
	for n in null zero full random urandom tty fuse; do
		[ -e "$old/$n" ] || continue
		: >"/dev/$n"
		mount --bind "$old/$n" "/dev/$n"
	done
	umount -l "$old"
	ln -s /proc/self/fd /dev/fd
	ln -s fd/0 /dev/stdin
	ln -s fd/1 /dev/stdout
	ln -s fd/2 /dev/stderr
	mkdir $dev_cpu
}

# Starts a file system on /dev/cpu, whose command is the arguments after
# OUT (with the mount point last) and whose standard output goes to OUT,
# and waits until FILE is there.  Its pid is $fs_pid.
#   mount_fs FILE OUT CMD [ARG...]
mount_fs() {
	local file=$1 out=$2
	shift 2
	"$@" >"$out" &
	fs_pid=$!
	for _ in $(seq 1000); do
		[ -e "$file" ] && return 0
		kill -0 "$fs_pid" 2>/dev/null || break
		sleep 0.01
	done
	die "$* did not mount"
}

unmount_fs() {
	# cpuidfs's processors' mounts with its own.
	umount -R $dev_cpu
	wait "$fs_pid"
}

# The options of the mount at /dev/cpu, its own and its file system's, as
# the mount table has them.
mount_options() {
	awk -v at=$dev_cpu '$5 == at {
		for (i = 7; $i != "-"; i++)
			;
		print $6, $(i + 3) }' /proc/self/mountinfo
}
