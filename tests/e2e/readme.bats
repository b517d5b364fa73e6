#!/usr/bin/env bats
# What the README tells a user to run does what it says.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

SOURCE=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)

# A PATH on which the commands that would install packages or load modules
# on the host are stubs that fail.
stubbed_path() {
	local stubs=$BATS_TEST_TMPDIR/stubs tool
	mkdir -p "$stubs"
	for tool in apt-get modprobe; do
		printf '#!/bin/sh\necho "%s: not run by the tests" >&2\nexit 1\n' \
		    "$tool" >"$stubs/$tool"
		chmod +x "$stubs/$tool"
	done
	echo "$stubs:$PATH"
}

# The tracked files of the source tree in $1, as a clone has them.
clone_into() {
	git -C "$SOURCE" ls-files -z >"$BATS_TEST_TMPDIR/files" 2>/dev/null ||
	    skip "needs the source tree as a git checkout"
	mkdir "$1"
	tar -C "$SOURCE" --null -T "$BATS_TEST_TMPDIR/files" -cf - | tar -x -C "$1"
}

@test "quickstart run prints CPU 0's table alone and leaves a configured build as it was" {
	local tree=$BATS_TEST_TMPDIR/tree
	clone_into "$tree"
	# build/ as quickstart test configures it, its tests included.
	cmake -S "$tree" -B "$tree/build" -DTOLVI_BENCH=ON >/dev/null
	cp "$tree/build/CMakeCache.txt" "$BATS_TEST_TMPDIR/cache.before"
	run -0 --separate-stderr env PATH="$(stubbed_path)" \
	    timeout -k 5 600 "$tree/scripts/quickstart" run
	expect_equal "${lines[0]}" "$HEADER"
	[ "${#lines[@]}" -gt 1 ]
	diff "$BATS_TEST_TMPDIR/cache.before" "$tree/build/CMakeCache.txt"
}

# The lines from the line $1 to the end of its block: the README's fenced
# code, or tolvi(1)'s example as man shows it.
readme_block() {
	awk -v first="$1" '
	    inside && /^```/ { exit }
	    $0 == first { inside = 1 }
	    inside' "$SOURCE/README.md"
}
man_block() {
	LC_ALL=C MANWIDTH=200 man -l "$SOURCE/man/tolvi.1" 2>/dev/null |
	    sed 's/^       //' | awk -v first="$1" '
	    inside && /^$/ { exit }
	    $0 == first { inside = 1 }
	    inside'
}

@test "the every-processor script, in the README and tolvi(1), keeps whole tables only and names the processors that failed" {
	local script line n dir=$BATS_TEST_TMPDIR/tables
	script=$(readme_block "pids=")
	[ -n "$script" ]
	if command -v man >/dev/null; then
		expect_equal "$(man_block "pids=")" "$script"
	fi
	mkdir -p "$dir/live" "$dir/replayed" "$BATS_TEST_TMPDIR/bin"
	ln -s "$TOLVI" "$BATS_TEST_TMPDIR/bin/tolvi"
	echo "$script" >"$dir/live/all-cpus.sh"
	echo "$script" >"$dir/replayed/all-cpus.sh"
	# As the README runs it where the kernel has no driver, as this one,
	# on every processor here; cpuidfs is the helper, bounded in time.
	line=$(readme_block "sh all-cpus.sh" | grep '^cpuidfs run')
	expect_equal "$line" "cpuidfs run -- sh all-cpus.sh"
	(cd "$dir/live" && PATH=$BATS_TEST_TMPDIR/bin:$PATH eval "$line")
	for n in $(cpuidfs run -- ls /dev/cpu); do
		[ "$(head -n 1 "$dir/live/cpu$n.txt")" = "$HEADER" ]
		[ "$(wc -l <"$dir/live/cpu$n.txt")" -gt 1 ]
	done
	# CPUs 0 and 1 answer; 2 to 6 fail each its own way.
	run -1 --separate-stderr cpuidfs run --replay "$FIXTURES/faults.txt" -- \
	    sh -c 'PATH=$1:$PATH; cd "$0" && sh all-cpus.sh' \
	    "$dir/replayed" "$BATS_TEST_TMPDIR/bin"
	expect_equal "${stderr_lines[-1]}" "tolvi failed on CPU 2 3 4 5 6"
	expect_equal "$(ls "$dir/replayed")" "all-cpus.sh
cpu0.txt
cpu1.txt"
	cpuidfs run --replay "$FIXTURES/faults.txt" -- "$TOLVI" 1 |
	    cmp - "$dir/replayed/cpu1.txt"
}
