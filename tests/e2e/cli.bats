#!/usr/bin/env bats
# cpuidfs's own command line: usage, refusals before anything is mounted,
# and the life of a mount made with cpuidfs mount: where it goes, how it
# ends, what it leaves.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

@test "a bad command line is named, then the usage follows, with status 2" {
	local c args
	for c in "|no command" "bogus|unknown command bogus" \
	    "--bogus|unknown option --bogus" "--help x|--help takes no arguments" \
	    "mount|mount: no directory" "mount a b|mount: extra operand b" \
	    "mount --bogus a|unknown option --bogus" "run|run: no command" \
	    "run --|run: no command after --" "run --bogus -- true|unknown option --bogus" \
	    "run --replay|--replay needs a dump" "run -f -- true|unknown option -f" \
	    "mount --replay= a|--replay needs a dump"; do
		args=${c%|*}
		# shellcheck disable=SC2086 # the words of each case
		run -2 --separate-stderr cpuidfs $args
		expect_equal "$output" ""
		expect_equal "${stderr_lines[0]}" "cpuidfs: ${c#*|}"
		expect_equal "${stderr_lines[1]}" \
		    "usage: cpuidfs mount [-f] [--replay DUMP] DIR"
	done
	run -0 cpuidfs --help
	expect_equal "${lines[0]}" "usage: cpuidfs mount [-f] [--replay DUMP] DIR"
	run -0 cpuidfs --version
	[[ "$output" =~ ^cpuidfs\ [0-9]+\.[0-9]+\.[0-9]+$ ]]
}

@test "a malformed dump is refused with its file and line, before mounting" {
	local dump="$BATS_TEST_TMPDIR/bad.txt"
	printf '%s\n' '------[ Logical CPU #0 ]------' \
	    'CPUID 00000000: 00000001-756E6547-6C65746E-49656E69' \
	    'CPUID 00000001: 000906EA-0010080-7FFAFBBF-BFEBFBFF' >"$dump"
	mkdir "$BATS_TEST_TMPDIR/mnt"

	run -1 --separate-stderr cpuidfs mount --replay "$dump" "$BATS_TEST_TMPDIR/mnt"
	[[ "$stderr" == "cpuidfs: $dump:3: "* ]]
	expect_equal "${#stderr_lines[@]}" 1

	run -125 --separate-stderr cpuidfs run --replay "$dump" -- touch "$BATS_TEST_TMPDIR/ran"
	[[ "$stderr" == "cpuidfs: $dump:3: "* ]]
	[ ! -e "$BATS_TEST_TMPDIR/ran" ]

	run -125 --separate-stderr cpuidfs run --replay "$BATS_TEST_TMPDIR/none" -- true
	[[ "$stderr" == "cpuidfs: $BATS_TEST_TMPDIR/none:"* ]]
}

# Runs a command in a mount namespace of its own whose /dev/fuse is a node of
# the test's own, with mode $1: the host's node is left as it is.
with_fuse_node() {
	unshare --mount --propagation private sh -c '
		node=$(mktemp -d) && mount -t tmpfs -o mode=755 fuse-node "$node" &&
		mknod -m "$0" "$node/fuse" c $((0x$(stat -c %t /dev/fuse))) \
		    $((0x$(stat -c %T /dev/fuse))) &&
		mount --bind "$node/fuse" /dev/fuse && exec "$@"' "$@"
}

NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

@test "what can't work is told on one line: not root, no /dev/fuse" {
	run -1 --separate-stderr "${NOBODY[@]}" "$CPUIDFS" mount /tmp
	expect_equal "$stderr" "cpuidfs: must be run as root"
	# run needs no root, but /dev/fuse open to the user.
	run -125 --separate-stderr with_fuse_node 600 "${NOBODY[@]}" "$CPUIDFS" run -- true
	expect_equal "$stderr" "cpuidfs: /dev/fuse: Permission denied"

	# In a namespace of its own, with an empty /dev.
	run -125 --separate-stderr unshare --mount --propagation private \
	    sh -c 'mount -t tmpfs none /dev && exec "$0" run -- true' "$CPUIDFS"
	expect_equal "$stderr" "cpuidfs: /dev/fuse: No such file or directory"
}

@test "run without root: in a user namespace of the user's own, where /dev/fuse is open to all" {
	"${NOBODY[@]}" unshare --user true 2>/dev/null ||
	    skip "this kernel allows no user namespace to an unprivileged user"
	# A build under a directory only root may enter (root's home, a
	# mktemp -d) is out of that user's reach.
	"${NOBODY[@]}" test -x "$DEVREAD" ||
	    skip "the build is out of an unprivileged user's reach: $DEVREAD"
	# As root of its own namespace only: /dev/cpu served there, and the
	# host's mounts as they were.
	local before
	before=$(mount_points)
	run -0 --separate-stderr with_fuse_node 666 "${NOBODY[@]}" timeout -k 5 60 \
	    "$CPUIDFS" run --replay "$FAULTS" -- sh -c \
	    'id -u; "$0" /dev/cpu/1/cpuid 1:16; touch /dev/cpu/x 2>/dev/null || echo read-only' \
	    "$DEVREAD"
	expect_equal "$stderr" ""
	expect_equal "${lines[0]}" 0
	expect_equal "${lines[2]}" "  000906ea 01100800 7ffafbbf bfebfbff"
	expect_equal "${lines[3]}" read-only
	expect_equal "$(mount_points)" "$before"
}

# Starts cpuidfs mount at $BATS_TEST_TMPDIR/mnt in the background, with
# the default action for SIGINT, and waits for its files.
start_mount() {
	MNT="$BATS_TEST_TMPDIR/mnt"
	mkdir -p "$MNT"
	env --default-signal=INT timeout -k 5 60 "$CPUIDFS" mount -f --replay "$FAULTS" "$MNT" &
	MOUNT_PID=$!
	wait_for test -e "$MNT/0/cpuid"
	# With the mount of each of the fixture's 7 processors, whether this
	# host has a processor of the same number or not.
	wait_for mounted_times "$MNT" 8
}

# Whether $2 mounts are at $1 and below it.
mounted_times() {
	[ "$(findmnt -Rlno TARGET "$1" | wc -l)" = "$2" ]
}

# The mount points at or below $1.
mounts_at() {
	mount_points | grep -Fx -e "$1" -e "$1/*" || true
}

@test "mount refuses where it can't mount, and a replay file that isn't a dump" {
	local dir="$BATS_TEST_TMPDIR"
	touch "$dir/file"
	mkdir -p "$dir/busy" "$dir/target/sub" "$dir/ok" "$dir/notes"
	touch "$dir/notes/notes.txt"
	mount -t tmpfs none "$dir/busy"
	ln -s target "$dir/link"
	mkfifo "$dir/fifo"
	start_mount

	local c args want
	for c in "$dir/missing|$dir/missing: No such file or directory" \
	    "$dir/file|$dir/file: Not a directory" \
	    "$dir/link|$dir/link: is a symbolic link" \
	    "$dir/link/|$dir/link/: is a symbolic link" \
	    "$dir/link/.|$dir/link/.: ends in . or .." \
	    "$dir/link/sub|$dir/link/sub: $dir/link is a symbolic link" \
	    "$dir/ok/.|$dir/ok/.: ends in . or .." \
	    "$dir/ok/sub/..|$dir/ok/sub/..: ends in . or .." \
	    "/|/: busy: already a mount point" \
	    "$dir/busy|$dir/busy: busy: already a mount point" \
	    "$MNT|$MNT: busy: already a mount point" \
	    "--replay $dir/fifo $dir/ok|$dir/fifo: not a regular file" \
	    "--replay $dir/notes $dir/ok|$dir/notes/notes.txt: not a processor's table: expected cpuN.txt, N from 0 to 65535"; do
		args=${c%%|*} want=${c#*|}
		# shellcheck disable=SC2086 # the words of each case
		run -1 --separate-stderr cpuidfs mount $args
		expect_equal "$stderr" "cpuidfs: $want"
	done
	run -125 --separate-stderr cpuidfs run --replay "$dir/fifo" -- true
	expect_equal "$stderr" "cpuidfs: $dir/fifo: not a regular file"
	expect_equal "$(mounts_at "$dir/target")$(mounts_at "$dir/ok")" ""

	kill "$MOUNT_PID"
	wait "$MOUNT_PID"
	umount "$dir/busy"
}

# cpuidfs itself, timeout's child: timeout would take some signals for
# itself.
server_of() {
	ps -o pid= --ppid "$1"
}

# A signal to the server.
signal() {
	kill "$1" "$(server_of "$2")"
}

# SIGPIPE is ignored: the mount goes on serving.
pipe_then_term() {
	signal -PIPE "$1"
	"$DEVREAD" "$MNT/1/cpuid" 1:16 >/dev/null
	signal -TERM "$1"
}

@test "how a mount ends: its status and message, and nothing left mounted" {
	local c how want message
	for c in "signal -INT|0|" "signal -TERM|0|" "signal -USR1|138|" \
	    "signal -ALRM|142|" "signal -XCPU|152|" "pipe_then_term|0|" "umount -R|0|"\
	    "umount -l|0|" \
	    "abort_connection|1|cpuidfs: $BATS_TEST_TMPDIR/mnt: connection aborted"; do
		how=${c%%|*} c=${c#*|} want=${c%%|*} message=${c#*|}
		start_mount 2>"$BATS_TEST_TMPDIR/err"
		run -0 "$DEVREAD" "$MNT/1/cpuid" 1:16
		expect_equal "${lines[1]}" "  000906ea 01100800 7ffafbbf bfebfbff"
		case $how in
		signal* | pipe*) $how "$MOUNT_PID" ;;
		*) $how "$MNT" ;;
		esac
		local status=0
		wait "$MOUNT_PID" || status=$?
		expect_equal "$status" "$want"
		expect_equal "$(cat "$BATS_TEST_TMPDIR/err")" "$message"
		expect_equal "$(mounts_at "$MNT")" ""
	done
}

# A server that doesn't answer (stopped, or wedged), or another cpuidfs
# stopped while it mounts, is neither waited for nor taken for dead.
@test "mount says busy at once where another cpuidfs doesn't answer" {
	start_mount
	signal -STOP "$MOUNT_PID"
	run -1 --separate-stderr timeout 10 "$CPUIDFS" mount --replay "$FAULTS" "$MNT"
	expect_equal "$stderr" \
	    "cpuidfs: $MNT: busy: a cpuidfs mount whose server does not answer"
	signal -CONT "$MOUNT_PID"
	run -0 "$DEVREAD" "$MNT/1/cpuid" 1:16
	kill "$MOUNT_PID"
	wait "$MOUNT_PID"

	# The lock that a cpuidfs holds while it mounts, held on.
	(flock 9 && exec sleep 60) 9<"$MNT" &
	local holder=$!
	wait_for not flock -n "$MNT" true
	run -1 --separate-stderr timeout 10 "$CPUIDFS" mount --replay "$FAULTS" "$MNT"
	expect_equal "$stderr" "cpuidfs: $MNT: busy: another mount under way"
	kill "$holder"
	wait "$holder" || true
}

# Whether the command $@ fails.
not() {
	! "$@"
}

@test "the mount made is the one unmounted, wherever its path leads then" {
	local dir="$BATS_TEST_TMPDIR"
	mkdir -p "$dir/a/mnt" "$dir/p/d"
	env --default-signal=INT timeout -k 5 60 "$CPUIDFS" mount -f --replay "$FAULTS" "$dir/a/mnt" &
	local pid=$!
	# A namespace made before the mount, where its directory is none:
	# from there it can be renamed, and the mount goes with it.
	unshare --mount --propagation private sh -c \
	    'touch "$0/ready"; until [ -e "$0/go" ]; do sleep 0.1; done
	    mv "$0/p/d" "$0/p/x" && mkdir "$0/p/d"' "$dir" &
	local renamer=$!
	wait_for test -e "$dir/ready"
	env --default-signal=INT timeout -k 5 60 "$CPUIDFS" mount -f --replay "$FAULTS" "$dir/p/d" &
	local other=$!
	wait_for test -e "$dir/a/mnt/0/cpuid"
	wait_for test -e "$dir/p/d/0/cpuid"
	touch "$dir/go"
	wait "$renamer"
	# The path now leads to another mount.
	mv "$dir/a" "$dir/b"
	mkdir -p "$dir/a/mnt"
	mount -t tmpfs swapped "$dir/a/mnt"

	kill -TERM "$pid" "$other"
	wait "$pid"
	wait "$other"
	expect_equal "$(mounts_at "$dir/a/mnt")" "$dir/a/mnt"
	expect_equal "$(mounts_at "$dir/b/mnt")$(mounts_at "$dir/p")" ""
	umount "$dir/a/mnt"
}

@test "a directory swapped with another while mounting: the mount is at DIR or nowhere" {
	local dir="$BATS_TEST_TMPDIR" _ pid swapper status
	mkdir "$dir/d" "$dir/e"
	# renameat2(RENAME_EXCHANGE) in a loop, bounded should the test fail.
	timeout 60 perl -e 'syscall(316, -100, $ARGV[0], -100, $ARGV[1], 2) while 1' \
	    "$dir/d" "$dir/e" &
	swapper=$!
	for _ in $(seq 20); do
		timeout -k 5 60 "$CPUIDFS" mount -f --replay "$FAULTS" "$dir/d" 2>"$dir/err" &
		pid=$!
		wait_for mounted_or_gone "$dir/d" "$pid"
		expect_equal "$(mounts_at "$dir/e")" ""
		kill -TERM "$pid" 2>/dev/null || true
		status=0
		wait "$pid" || status=$?
		if [ "$status" != 0 ]; then
			expect_equal "$status" 1
			expect_equal "$(cat "$dir/err")" \
			    "cpuidfs: $dir/d: moved while being mounted"
		fi
		expect_equal "$(mounts_at "$dir/d")$(mounts_at "$dir/e")" ""
	done
	kill "$swapper"
	wait "$swapper" || true
}

# Whether DIR ($1) is served, or process $2 has ended.
mounted_or_gone() {
	[ -e "$1/0/cpuid" ] || gone "$2"
}

# The processes serving mount at $1 in the background: the child that mount
# left there.
servers_at() {
	pgrep -f -x -- "$CPUIDFS mount --replay $FAULTS $1" || true
}

# Whether none serves at $1, asked afresh each time wait_for polls.
no_server_at() {
	[ -z "$(servers_at "$1")" ]
}

# A server in the background outlives a test that fails before unmounting.
cleanup() {
	local pid
	for pid in $(servers_at "$BATS_TEST_TMPDIR/mnt"); do
		kill "$pid"
	done
}

@test "mount returns once the device serves, and serves on in the background" {
	local dir="$BATS_TEST_TMPDIR"
	mkdir "$dir/mnt"
	# Its output read to its end: the server keeps none of the caller's.
	run -0 --separate-stderr cpuidfs mount --replay "$FAULTS" "$dir/mnt"
	expect_equal "$output$stderr" ""
	run -0 "$DEVREAD" "$dir/mnt/1/cpuid" 1:16
	expect_equal "${lines[1]}" "  000906ea 01100800 7ffafbbf bfebfbff"
	[ -n "$(servers_at "$dir/mnt")" ]
	umount -R "$dir/mnt"
	wait_for no_server_at "$dir/mnt"

	# A failure before serving is the caller's, told and with its status.
	run -1 --separate-stderr cpuidfs mount --replay "$FAULTS" "$dir/none"
	expect_equal "$stderr" "cpuidfs: $dir/none: No such file or directory"
}

@test "the server in the background keeps none of the caller's descriptors" {
	local dir="$BATS_TEST_TMPDIR" status=0
	mkdir "$dir/mnt"
	# On 9 a lock the caller holds, on 8 a pipe whose reader waits for
	# its end: kept by the server, the lock stays held, the reader waits.
	( flock 9; "$CPUIDFS" mount --replay "$FAULTS" "$dir/mnt" 8>&1 ) 9>"$dir/lock" |
	    timeout 20 cat || status=$?
	expect_equal "$status" 0
	[ -n "$(servers_at "$dir/mnt")" ]
	run -0 flock -n "$dir/lock" true
	umount -R "$dir/mnt"
	wait_for no_server_at "$dir/mnt"
}

@test "two mounts at one DIR at once: one serves, the other says busy" {
	local dir="$BATS_TEST_TMPDIR/mnt" err="$BATS_TEST_TMPDIR/err" _ a b sa sb
	mkdir "$dir"
	for _ in $(seq 30); do
		timeout -k 5 20 "$CPUIDFS" mount --replay "$FAULTS" "$dir" 2>"$err.a" &
		a=$!
		timeout -k 5 20 "$CPUIDFS" mount --replay "$FAULTS" "$dir" 2>"$err.b" &
		b=$!
		sa=0 sb=0
		wait "$a" || sa=$?
		wait "$b" || sb=$?
		case $sa$sb in
		01) [[ "$(cat "$err.b")" == "cpuidfs: $dir: busy: "* ]] ;;
		10) [[ "$(cat "$err.a")" == "cpuidfs: $dir: busy: "* ]] ;;
		*) expect_equal "$sa $sb: $(cat "$err.a" "$err.b")" "0 and 1" ;;
		esac
		# One mount at DIR, not two stacked, and its one server.
		expect_equal "$(findmnt -Rlno TARGET "$dir" | grep -cFx "$dir")" 1
		expect_equal "$(servers_at "$dir" | wc -l)" 1
		run -0 "$DEVREAD" "$dir/1/cpuid" 1:16
		umount -R "$dir"
		wait_for no_server_at "$dir"
	done
}

# Whether process $1's standard input is the file $2.
holds() {
	[ "$(readlink "/proc/$1/fd/0")" = "$2" ]
}

@test "a dead cpuidfs mount, its server killed, is detached and mounted over" {
	local holder
	start_mount
	# A reader holding a file keeps the dead mount busy for umount.
	# shellcheck disable=SC2217 # the file is held, not read
	sleep 60 <"$MNT/0/cpuid" &
	holder=$!
	wait_for holds "$holder" "$MNT/0/cpuid"
	signal -KILL "$MOUNT_PID"
	wait "$MOUNT_PID" || true
	run ! umount "$MNT"
	run ! "$DEVREAD" "$MNT/1/cpuid" 1:16

	# The dead mount's names are cached, so its files seem there at once:
	# served means read.
	start_mount 2>"$BATS_TEST_TMPDIR/err"
	wait_for "$DEVREAD" "$MNT/1/cpuid" 1:16 >/dev/null 2>&1
	expect_equal "$(cat "$BATS_TEST_TMPDIR/err")" \
	    "cpuidfs: $MNT: detached a dead cpuidfs mount"
	run -0 "$DEVREAD" "$MNT/1/cpuid" 1:16
	expect_equal "${lines[1]}" "  000906ea 01100800 7ffafbbf bfebfbff"
	kill -TERM "$MOUNT_PID"
	wait "$MOUNT_PID"
	kill "$holder"
	wait "$holder" || true
}
