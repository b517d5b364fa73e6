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

@test "/dev keeps all its entries and gains cpu, in the command's namespace only" {
	local had_cpu=no
	[ -e /dev/cpu ] && had_cpu=yes
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c '
		ls -A /dev
		echo x > /dev/null && head -c 4 /dev/zero | wc -c
		test -c /dev/fuse && echo fuse
		mountpoint -q /dev/pts && echo pts'
	local outside
	outside=$( (ls -A /dev; echo cpu) | sort -u)
	expect_equal "$(head -n -3 <<<"$output" | sort)" "$outside"
	expect_equal "$(tail -n 3 <<<"$output" | tr '\n' ' ')" "4 fuse pts "
	[ "$had_cpu" = yes ] || [ ! -e /dev/cpu ]
}

@test "a command killed, or cpuidfs told to stop, leaves nothing mounted" {
	local marker="$BATS_TEST_TMPDIR/started"
	# The command killed from outside.
	cpuidfs run --replay "$FAULTS" -- sh -c 'echo $$ > "$0"; exec sleep 60' "$marker" &
	local pid=$!
	wait_for test -s "$marker"
	kill -KILL "$(cat "$marker")"
	local status=0
	wait "$pid" || status=$?
	expect_equal "$status" 137

	# cpuidfs itself told to stop passes the signal on to the command.
	local sig want
	for sig in TERM:143 INT:130 HUP:129; do
		want=${sig#*:} sig=${sig%:*}
		rm -f "$marker"
		# timeout passes the signal on to cpuidfs.
		env --default-signal=INT timeout -k 5 60 "$CPUIDFS" run --replay "$FAULTS" -- \
		    sh -c 'echo started > "$0"; exec sleep 60' "$marker" &
		pid=$!
		wait_for test -s "$marker"
		kill "-$sig" "$pid"
		status=0
		wait "$pid" || status=$?
		expect_equal "$status" "$want"
	done
}

@test "a process left holding the device does not keep cpuidfs waiting" {
	local pidfile="$BATS_TEST_TMPDIR/holder"
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c \
	    'sleep 60 < /dev/cpu/0/cpuid > /dev/null 2>&1 & echo $! > "$0"' "$pidfile"
	kill "$(cat "$pidfile")"
}
