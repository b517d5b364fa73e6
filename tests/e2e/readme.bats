#!/usr/bin/env bats
# What the README tells a user to run does what it says.
# shellcheck disable=SC2154 # bats sets $stderr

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
