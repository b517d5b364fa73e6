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
	# An exec that looks in the device is served meanwhile.
	run -126 --separate-stderr cpuidfs run --replay "$FAULTS" -- /dev/cpu/0/cpuid
	expect_equal "$stderr" "cpuidfs: /dev/cpu/0/cpuid: Permission denied"
	run -0 env PATH="/dev/cpu/0:$PATH" timeout -k 5 60 "$CPUIDFS" run --replay "$FAULTS" -- true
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
	    "-ALRM|142" "-PIPE|141" "-KILL|137" \
	    "abort|125|cpuidfs: /dev/cpu: connection aborted"; do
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

# Whether process $1 is stopped.
stopped() {
	[ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = T ]
}

# Stopped and continued by someone other than a terminal, as by a debugger
# or a script, the command goes on to read the device: cpuidfs went on
# serving meanwhile.
@test "a stop that isn't the terminal's leaves cpuidfs serving" {
	local marker="$BATS_TEST_TMPDIR/started" go="$BATS_TEST_TMPDIR/go"
	local sig _ pid command server status
	for sig in STOP TSTP TTIN; do
		rm -f "$marker" "$go"
		timeout -k 5 20 "$CPUIDFS" run --replay "$FAULTS" -- sh -c '
			echo $$ > "$0"; until [ -e "$1" ]; do sleep 0.1; done
			exec "$2" /dev/cpu/1/cpuid 1:16' "$marker" "$go" "$DEVREAD" \
		    >"$BATS_TEST_TMPDIR/out" &
		pid=$!
		wait_for test -s "$marker"
		command=$(cat "$marker")
		server=$(ps -o ppid= "$command" | tr -d ' ')
		kill "-$sig" "$command"
		wait_for stopped "$command"
		# Time for a cpuidfs that followed the command to stop.
		for _ in $(seq 5); do
			stopped "$server" && break
			sleep 0.1
		done
		touch "$go"
		kill -CONT "$command"
		status=0
		wait "$pid" || status=$?
		expect_equal "$sig $status" "$sig 0"
		expect_equal "$(tail -n 1 "$BATS_TEST_TMPDIR/out")" \
		    "  000906ea 01100800 7ffafbbf bfebfbff"
	done
}

# Runs the shell script $1 in a mount namespace of its own whose /dev is a
# tmpfs holding null, zero and fuse: whatever it does to /dev stays there.
with_own_dev() {
	unshare --mount --propagation private sh -c '
		dev=$(mktemp -d) && mount -t tmpfs -o mode=755 own-dev "$dev" || exit 1
		for n in null zero fuse; do
			: >"$dev/$n" && mount --bind "/dev/$n" "$dev/$n" || exit 1
		done
		mount --rbind "$dev" /dev && exec bash -c "$0" "$@"' "$@"
}

@test "a working directory in /dev is the namespace's /dev" {
	run -0 with_own_dev 'cd /dev && "$0" run --replay "$1" -- sh -c "touch ./x && ls -d cpu" &&
		! test -e /dev/x' "$CPUIDFS" "$FAULTS"
	expect_equal "$output" cpu
}

@test "entries of /dev that come and go meanwhile are left out" {
	# As udev creates and removes nodes.
	run -0 with_own_dev '
		while :; do touch /dev/churn{1..50}; rm -f /dev/churn{1..50}; done &
		trap "kill $!" EXIT
		for i in $(seq 30); do "$0" run --replay "$1" -- true || exit 1; done' \
	    "$CPUIDFS" "$FAULTS"
}

@test "host mounts made later reach the command; its own stay in its namespace" {
	local dir=$BATS_TEST_TMPDIR
	mkdir "$dir/later"
	# The host's mounts shared, as systemd makes them.
	run -0 unshare --mount --propagation shared bash -c '
		before=$(wc -l </proc/self/mountinfo)
		timeout -k 5 60 "$0" run --replay "$1" -- sh -c "touch \"\$0/started\"
		    until mountpoint -q \"\$0/later\"; do sleep 0.1; done; echo seen" "$2" &
		until [ -e "$2/started" ] || ! kill -0 $! 2>/dev/null; do sleep 0.1; done
		[ "$(wc -l </proc/self/mountinfo)" = "$before" ] || echo leaked
		mount -t tmpfs later "$2/later"
		wait $!' "$CPUIDFS" "$FAULTS" "$dir"
	expect_equal "$output" seen
}

# The terminal's next line of output that holds $1, within 20 s.
await_output() {
	local line
	while IFS= read -r -t 20 line <&"${TERMINAL[0]}"; do
		[[ "$line" == *"$1"* ]] && return 0
	done
	echo "no output holding: $1"
	return 1
}

# The interactive shell's input: typed, each line echoed.  The markers
# waited for are computed, so that the echo of a line never holds them.
type_in() {
	printf '%s' "$1" >&"${TERMINAL[1]}"
}

@test "job control: Ctrl-Z stops cpuidfs with its command, fg continues both, Ctrl-C ends both" {
	command -v script >/dev/null || skip "needs script (util-linux)"
	local job="$BATS_TEST_TMPDIR/job" pid="$BATS_TEST_TMPDIR/pid"
	# Continued, the command reads the device.
	cat >"$job" <<-'EOF'
	trap '"$0" /dev/cpu/1/cpuid 1:16 >/dev/null; echo continued-$((1+1))' CONT
	echo $$ >"$1"
	echo started-$((1+1))
	while :; do sleep 0.1; done
	EOF
	coproc TERMINAL { timeout -k 5 60 script -qfec 'bash --norc --noprofile --noediting -i' /dev/null 2>&1; }
	type_in "$CPUIDFS run --replay $FAULTS -- sh -c '. $job' $DEVREAD $pid"$'\n'
	await_output started-2
	type_in $'\x1a'
	await_output Stopped
	type_in $'echo prompt-$((1+1))\n'
	await_output prompt-2
	type_in $'fg\n'
	await_output continued-2
	# In the foreground, stopped and continued by someone else: the
	# terminal's job runs on.
	kill -TSTP "$(cat "$pid")"
	wait_for stopped "$(cat "$pid")"
	kill -CONT "$(cat "$pid")"
	await_output continued-2
	# Stopped by someone else, then by the terminal: the job stops.
	kill -STOP "$(cat "$pid")"
	wait_for stopped "$(cat "$pid")"
	type_in $'\x1a'
	await_output Stopped
	type_in $'fg\n'
	await_output continued-2
	type_in $'\x03'
	type_in $'echo status-$((1+1)) $?\n'
	await_output "status-2 130"
	type_in $'exit\n'
	wait "$TERMINAL_PID"
}

@test "a process left holding the device does not keep cpuidfs waiting" {
	local pidfile="$BATS_TEST_TMPDIR/holder"
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c \
	    'sleep 60 < /dev/cpu/0/cpuid > /dev/null 2>&1 & echo $! > "$0"' "$pidfile"
	kill "$(cat "$pidfile")"
}
