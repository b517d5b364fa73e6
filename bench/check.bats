#!/usr/bin/env bats
# The benchmark's own faults: a figure never fails it, and a study that is
# stopped half-way leaves nothing running.  BUILD names the build directory;
# the stopped studies need root and /dev/fuse, as the studies do.
# shellcheck disable=SC2016 # scripts quoted for bash -c

bats_require_minimum_version 1.5.0

bench=$BATS_TEST_DIRNAME

# The rows' helpers of bench/common.sh, in a shell of their own (it sets
# traps on being sourced).
helpers() {
	build=$BUILD bash -c '. "$0/common.sh"; "$@"' "$bench" "$@"
}

@test "a figure below zero, beside a base not above zero, or missing is shown as it is, with no ratio" {
	local a b want
	while read -r a b want; do
		run -0 helpers ratio "$a" "$b" %.2f
		[ "$output" = "$want" ] || {
			echo "ratio $a $b: $output, not $want"
			return 1
		}
	done <<-EOF
		-1520044224 500000000 -3.04
		1520044224 -500000000 -
		1520044224 0 -
		-5 0 -
		none 500000000 -
		3 2 1.50
	EOF
	run -0 helpers median_of "$BATS_TEST_TMPDIR/no-such-figures"
	[ "$output" = none ]
	run -0 helpers goal - '<=' 1.1
	[ "$output" = "<= 1.1  no ratio" ]
	run -0 helpers goal -3.04 '<=' 1.1
	[ "$output" = "<= 1.1" ]
	run -0 helpers number -1520044224
	run -1 helpers number failed
}

# The processes of session SID, as "pid command" lines.
session() {
	ps -s "$1" -o pid= -o comm= || true
}

# Starts bench/run -q with a study in a session of its own, waits until a
# process named WAIT runs in it, stops bench/run with SIGTERM, and expects
# every process of the session to have ended within ten seconds: none of
# the study's cpuidfs, spinners or launchers left, and with them the mount
# namespace that held its mounts.
#   stop_study STUDY WAIT
stop_study() {
	local study=$1 wait=$2 sid pid status=0
	setsid "$bench/run" -q -s "$study" "$BUILD" "$bench/tiny.txt" \
		>"$BATS_TEST_TMPDIR/$study.out" 2>&1 &
	pid=$!
	# Its own session once setsid has run.
	for _ in $(seq 100); do
		sid=$(ps -o sid= -p "$pid" | tr -d ' ')
		[ "$sid" != "$(ps -o sid= -p $$ | tr -d ' ')" ] && break
		sleep 0.01
	done
	for _ in $(seq 600); do
		session "$sid" | grep -qw -- "$wait" && break
		kill -0 "$sid" 2>/dev/null || {
			cat "$BATS_TEST_TMPDIR/$study.out"
			echo "$study ended before $wait ran"
			return 1
		}
		sleep 0.1
	done
	session "$sid" | grep -qw -- "$wait" || {
		echo "$study: no $wait within a minute"
		return 1
	}
	kill -TERM "$pid"
	wait "$pid" || status=$?
	[ "$status" = 143 ] || {
		cat "$BATS_TEST_TMPDIR/$study.out"
		echo "$study: bench/run ended with $status"
		return 1
	}
	for _ in $(seq 100); do
		[ -z "$(session "$sid")" ] && return 0
		sleep 0.1
	done
	echo "$study: left running after SIGTERM:"
	session "$sid"
	return 1
}

@test "a study stopped half-way leaves no cpuidfs, spinner or mount" {
	[ "$(id -u)" = 0 ] && [ -c /dev/fuse ] ||
		skip "the studies through cpuidfs need root and /dev/fuse"
	local before
	before=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
	# Stopped while cpuidfs replays the dump, while spinners load a
	# processor beside cpuidfs live, and while cpuidfs run serves them all.
	stop_study fuse cpuidfs
	stop_study live tolvi-bench-spi
	stop_study parallel cpuidfs
	[ "$(cut -d' ' -f5 /proc/self/mountinfo | sort)" = "$before" ]
}
