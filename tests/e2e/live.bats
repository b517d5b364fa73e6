#!/usr/bin/env bats
# This machine's own processors through cpuidfs: what tolvi prints is what
# the CPUID instruction answers on the processor asked for.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

# The highest-numbered online processor.
last_cpu() {
	tr ',' '\n' </sys/devices/system/cpu/online | tail -1 | sed 's/.*-//'
}

# The hex columns of a tolvi table: leaf, sub-leaf and the four registers.
hex_columns() {
	tail -n +2 | cut -c1-28,36-43,51-58,66-73 --output-delimiter=' '
}

@test "every row tolvi prints for CPU 0 and the last CPU is CPUID run there" {
	local cpu last
	last=$(last_cpu)
	for cpu in 0 "$last"; do
		cpuidfs run -- "$TOLVI" "$cpu" >"$BATS_TEST_TMPDIR/table.$cpu"
		hex_columns <"$BATS_TEST_TMPDIR/table.$cpu" >"$BATS_TEST_TMPDIR/rows.$cpu"
		"$CPUID_PROBE" "$cpu" <"$BATS_TEST_TMPDIR/table.$cpu" \
		    >"$BATS_TEST_TMPDIR/probe.$cpu"
		diff "$BATS_TEST_TMPDIR/probe.$cpu" "$BATS_TEST_TMPDIR/rows.$cpu"
		[ "$(wc -l <"$BATS_TEST_TMPDIR/rows.$cpu")" -gt 1 ]
	done
	# Their APIC IDs differ, so the answers came from the processor asked.
	if [ "$last" != 0 ]; then
		run ! cmp -s "$BATS_TEST_TMPDIR/rows.0" "$BATS_TEST_TMPDIR/rows.$last"
	fi
}

@test "leaf 0xD shows each XSAVE component that the CPUID instruction names" {
	local sub0 sub1 named i want got
	cpuidfs run -- "$TOLVI" 0 >"$BATS_TEST_TMPDIR/table"
	# Fields: leaf, sub-leaf, EAX, EBX, ECX, EDX, as CPU 0 answers.
	read -ra sub0 < <(printf '0000000d 00000000:\n' | "$CPUID_PROBE" 0)
	read -ra sub1 < <(printf '0000000d 00000001:\n' | "$CPUID_PROBE" 0)
	named=$(( (0x${sub0[5]} << 32 | 0x${sub0[2]}) & ~3 ))
	want=00000000
	if [ "${sub1[*]:2}" != "00000000 00000000 00000000 00000000" ] &&
	    [ "${sub1[*]:2}" != "${sub0[*]:2}" ]; then
		want+=" 00000001"
		named=$(( named | ((0x${sub1[5]} << 32 | 0x${sub1[4]}) & ~3) ))
	fi
	for i in $(seq 2 63); do
		if (( named >> i & 1 )); then
			want+=" $(printf '%08x' "$i")"
		fi
	done
	got=$(awk '$1 == "0000000d" { sub(":", "", $2); print $2 }' \
	    "$BATS_TEST_TMPDIR/table" | paste -sd' ')
	expect_equal "$got" "$want"
}

@test "tolvi moves to the processor it reads only when allowed there, same table" {
	command -v strace >/dev/null || skip "needs strace"
	local last trace=$BATS_TEST_TMPDIR/trace
	last=$(last_cpu)
	[ "$last" != 0 ] || skip "needs two processors"
	# The affinity calls of tolvi alone, allowed on every processor.
	cpuidfs run -- strace -qq -e trace=sched_setaffinity -o "$trace" \
	    env ASAN_OPTIONS=detect_leaks=0 "$TOLVI" "$last" \
	    >"$BATS_TEST_TMPDIR/anywhere"
	grep -Eq "^sched_setaffinity\(0, [0-9]+, \[$last( \.\.\.)?\]\) += 0$" \
	    "$trace"
	expect_equal "$(wc -l <"$trace")" 1

	# Kept to CPU 0 by taskset, it reads from there.
	cpuidfs run -- taskset -c 0 \
	    strace -qq -e trace=sched_setaffinity -o "$trace" \
	    env ASAN_OPTIONS=detect_leaks=0 "$TOLVI" "$last" \
	    >"$BATS_TEST_TMPDIR/elsewhere"
	expect_equal "$(wc -l <"$trace")" 0
	cmp "$BATS_TEST_TMPDIR/anywhere" "$BATS_TEST_TMPDIR/elsewhere"
	[ "$(wc -l <"$BATS_TEST_TMPDIR/anywhere")" -gt 1 ]
}

@test "the possible processors are listed" {
	local want
	want=$(tr ',' '\n' </sys/devices/system/cpu/possible |
	    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
	run -0 cpuidfs run -- ls /dev/cpu
	expect_equal "$(sort -n <<<"$output")" "$want"
}

@test "readers of two processors at once each get their own processor's answers" {
	local last
	last=$(last_cpu)
	[ "$last" != 0 ] || skip "needs two processors"
	# Leaf 1 carries the APIC ID of the processor that answers.
	run -0 cpuidfs run -- "$DEVREAD" --parallel 20000 1 \
	    /dev/cpu/0/cpuid "/dev/cpu/$last/cpuid"
	local want0 want_last
	want0=$(printf '00000001 00000000:\n' | "$CPUID_PROBE" 0 | cut -c21-)
	want_last=$(printf '00000001 00000000:\n' | "$CPUID_PROBE" "$last" | cut -c21-)
	expect_equal "${lines[0]}" "/dev/cpu/0/cpuid: 0 differed from $want0"
	expect_equal "${lines[1]}" "/dev/cpu/$last/cpuid: 0 differed from $want_last"
}

@test "an offline processor is listed, and opening it fails with ENXIO" {
	# sysfs as cpuidfs sees it, in a namespace of this test's own: CPU 0
	# online, and possible ones with a gap and more than a directory
	# listing takes in one reply.
	local dir=$BATS_TEST_TMPDIR
	echo 0 >"$dir/online"
	echo 0,2-4097 >"$dir/possible"
	cat >"$dir/command" <<-EOF
	ls /dev/cpu | sort -n > "$dir/listing"
	exec "$TOLVI" 4097
	EOF
	run -2 --separate-stderr unshare --mount --propagation private sh -c '
		cd /sys/devices/system/cpu &&
		mount --bind "$0/online" online &&
		mount --bind "$0/possible" possible &&
		exec timeout -k 5 120 "$1" run -- sh "$0/command"' "$dir" "$CPUIDFS"
	expect_equal "$output" "$HEADER"
	expect_equal "$stderr" "tolvi: No CPU 4097"
	expect_equal "$(cat "$dir/listing")" "$( (echo 0; seq 2 4097) )"
}
