#!/usr/bin/env bats
# cpuidfs run: the command's streams and status pass through, the device
# is at /dev/cpu in its namespace only, and every way it ends cleans up.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

@test "the command's exit status passes through, 128 + S when killed by signal S" {
	local c script want
	for c in "exit 0|0" "exit 3|3" "kill -TERM \$\$|143" "kill -KILL \$\$|137"; do
		script=${c%|*} want=${c#*|}
		run "-$want" cpuidfs run --replay "$FAULTS" -- sh -c "$script"
	done
	# Also for a caller that ignores SIGCHLD, which cpuidfs must not.
	run -3 timeout -k 5 60 bash -c 'trap "" CHLD; exec "$0" run -- sh -c "exit 3"' \
	    "$CPUIDFS"
	run -127 --separate-stderr cpuidfs run -- "$BATS_TEST_TMPDIR/none"
	expect_equal "$stderr" "cpuidfs: $BATS_TEST_TMPDIR/none: No such file or directory"
	run -126 --separate-stderr cpuidfs run -- "$FAULTS"
	expect_equal "$stderr" "cpuidfs: $FAULTS: Permission denied"
}

@test "the command gets the caller's stdin, stdout and stderr" {
	run -0 --separate-stderr cpuidfs run -- sh -c 'cat; echo to stderr >&2' <<<"from stdin"
	expect_equal "$output" "from stdin"
	expect_equal "$stderr" "to stderr"
}

@test "/dev keeps all its entries, terminals included, and gains cpu, in the command's namespace only" {
	local had_cpu=no
	[ -e /dev/cpu ] && had_cpu=yes
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c '
		ls -A /dev
		echo x > /dev/null && head -c 4 /dev/zero | wc -c
		test -c /dev/fuse && echo fuse
		mountpoint -q /dev/pts && echo pts
		script -qec "echo terminal" /dev/null | tr -d "\r"'
	local outside
	outside=$( (ls -A /dev; echo cpu) | sort -u)
	expect_equal "$(head -n -4 <<<"$output" | sort)" "$outside"
	expect_equal "$(tail -n 4 <<<"$output" | tr '\n' ' ')" "4 fuse pts terminal "
	[ "$had_cpu" = yes ] || [ ! -e /dev/cpu ]
}

@test "a command killed from outside ends cpuidfs with its status" {
	local marker="$BATS_TEST_TMPDIR/started"
	# The command killed from outside.
	cpuidfs run --replay "$FAULTS" -- sh -c 'echo $$ > "$0"; exec sleep 60' "$marker" &
	local pid=$!
	wait_for test -s "$marker"
	kill -KILL "$(cat "$marker")"
	local status=0
	wait "$pid" || status=$?
	expect_equal "$status" 137
}

# The command is never left behind with a device nobody serves.
@test "a signal to cpuidfs is the command's, and cpuidfs gone, the command goes" {
	local marker="$BATS_TEST_TMPDIR/started"
	local c how want message pid command server status
	for c in "-TERM|143" "-INT|130" "-HUP|129" "-QUIT|131" "-USR1|138" \
	    "-ALRM|142" "-KILL|137" "abort|125|cpuidfs: /dev/cpu: connection aborted"; do
		how=${c%%|*} c=${c#*|} want=${c%%|*} message=
		[[ "$c" == *"|"* ]] && message=${c#*|}
		rm -f "$marker"
		env --default-signal=INT timeout -k 5 60 "$CPUIDFS" run --replay "$FAULTS" -- \
		    sh -c 'echo $$ > "$0"; exec sleep 60' "$marker" 2>"$BATS_TEST_TMPDIR/err" &
		pid=$!
		wait_for test -s "$marker"
		command=$(cat "$marker")
		server=$(ps -o ppid= "$command")
		if [ "$how" = abort ]; then
			abort_connection "/proc/$command/root/dev/cpu"
		else
			kill "$how" "$server"
		fi
		status=0
		wait "$pid" || status=$?
		expect_equal "$status" "$want"
		expect_equal "$(cat "$BATS_TEST_TMPDIR/err")" "$message"
		wait_for gone "$command"
	done
}

@test "a process left holding the device does not keep cpuidfs waiting" {
	local pidfile="$BATS_TEST_TMPDIR/holder"
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c \
	    'sleep 60 < /dev/cpu/0/cpuid > /dev/null 2>&1 & echo $! > "$0"' "$pidfile"
	kill "$(cat "$pidfile")"
}
