#!/usr/bin/env bats
# This machine's own processors through cpuidfs: what tolvi prints is what
# the CPUID instruction answers on the processor asked for.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

@test "every row tolvi prints for the first and the last CPU is CPUID run there" {
	local cpu first last
	first=$(first_cpu) last=$(last_cpu)
	for cpu in "$first" "$last"; do
		cpuidfs run -- "$TOLVI" "$cpu" >"$BATS_TEST_TMPDIR/table.$cpu"
		hex_columns <"$BATS_TEST_TMPDIR/table.$cpu" >"$BATS_TEST_TMPDIR/rows.$cpu"
		"$CPUID_PROBE" "$cpu" <"$BATS_TEST_TMPDIR/table.$cpu" \
		    >"$BATS_TEST_TMPDIR/probe.$cpu"
		diff "$BATS_TEST_TMPDIR/probe.$cpu" "$BATS_TEST_TMPDIR/rows.$cpu"
		[ "$(wc -l <"$BATS_TEST_TMPDIR/rows.$cpu")" -gt 1 ]
	done
	# Their APIC IDs differ, so the answers came from the processor asked.
	if [ "$last" != "$first" ]; then
		run ! cmp -s "$BATS_TEST_TMPDIR/rows.$first" \
		    "$BATS_TEST_TMPDIR/rows.$last"
	fi
}

@test "leaf 0xD shows each XSAVE component that the CPUID instruction names" {
	local cpu sub0 sub1 named i want got
	cpu=$(first_cpu)
	cpuidfs run -- "$TOLVI" "$cpu" >"$BATS_TEST_TMPDIR/table"
	# Fields: leaf, sub-leaf, EAX, EBX, ECX, EDX, as the CPU answers.
	read -ra sub0 < <(printf '0000000d 00000000:\n' | "$CPUID_PROBE" "$cpu")
	read -ra sub1 < <(printf '0000000d 00000001:\n' | "$CPUID_PROBE" "$cpu")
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

# The CPU sets of tolvi's own sched_setaffinity calls, one a line, traced
# into $1 while it reads processor $2 through cpuidfs, its table in $3, run
# under the command that follows, if any.  The trace stops at these calls
# alone, so the reads keep their pace.
affinity_calls() {
	local trace=$1 cpu=$2 table=$3
	shift 3
	cpuidfs run -- "$@" strace -f -qq --seccomp-bpf \
	    -e trace=sched_setaffinity -o "$trace" \
	    env ASAN_OPTIONS=detect_leaks=0 "$TOLVI" "$cpu" >"$table"
	affinity_sets <"$trace"
	[ "$(wc -l <"$table")" -gt 1 ]
}

# The CPU sets of the sched_setaffinity calls that succeeded in a trace.
affinity_sets() {
	sed -n 's/^[0-9]* *sched_setaffinity(0, [0-9]*, \[\([0-9 ]*\)\( \.\.\.\)\?\]) *= 0$/\1/p'
}

# The CPU sets of tolvi's calls after those of its stay on processor $1,
# where it started: after the first, when that first is $1.
after_start_there() {
	local first
	read -r first || return 0
	[ "$first" = "$1" ] || echo "$first"
	cat
}

# Runs a command while four processes spin on CPU $1 at nice -20, each for
# two minutes at most, and ends them once the command has ended.
with_spinners() {
	local cpu=$1 pids='' i status=0
	shift
	for i in 1 2 3 4; do
		timeout 120 nice -n -20 taskset -c "$cpu" sh -c 'while :; do :; done' &
		pids+=" $!"
	done
	"$@" || status=$?
	# shellcheck disable=SC2086 # one word per pid
	kill $pids 2>/dev/null || true
	# shellcheck disable=SC2086
	wait $pids 2>/dev/null || true
	return "$status"
}

@test "tolvi reads from the processor it reads only when allowed there, same table" {
	command -v strace >/dev/null || skip "needs strace"
	local first last sets calls dir=$BATS_TEST_TMPDIR
	first=$(first_cpu) last=$(last_cpu)
	[ "$last" != "$first" ] || skip "needs two processors to run on"
	# Its first reads from the other processors, then from $last; should
	# this machine keep $last busy meanwhile, it goes back to the others.
	# Started on $last, it stays there, or leaves to sample the others.
	sets=$(affinity_calls "$dir/trace" "$last" "$dir/anywhere")
	mapfile -t calls < <(after_start_there "$last" <<<"$sets")
	if [ "${#calls[@]}" -gt 0 ]; then
		[[ " ${calls[0]} " != *" $last "* ]]
		expect_equal "${calls[1]}" "$last"
		[ "${#calls[@]}" = 2 ] || expect_equal "${calls[*]:2}" "${calls[0]}"
	fi

	# Kept to the first by taskset, it reads from there.
	sets=$(affinity_calls "$dir/trace" "$last" "$dir/elsewhere" \
	    taskset -c "$first")
	expect_equal "$sets" ""
	cmp "$dir/anywhere" "$dir/elsewhere"
}

@test "a run kept waiting behind the processor's own work goes back to the others, same table" {
	command -v strace >/dev/null || skip "needs strace"
	local first last sets calls dir=$BATS_TEST_TMPDIR
	first=$(first_cpu) last=$(last_cpu)
	[ "$last" != "$first" ] || skip "needs two processors to run on"
	cpuidfs run -- "$TOLVI" "$last" >"$dir/idle"
	# There tolvi gets some 0.3% of the processor: its reads are slower
	# than from elsewhere, where cpuidfs serves them at a real-time
	# priority.
	sets=$(with_spinners "$last" affinity_calls "$dir/trace" "$last" "$dir/busy")
	mapfile -t calls < <(after_start_there "$last" <<<"$sets")
	[ "${#calls[@]}" = 3 ]
	[[ " ${calls[0]} " != *" $last "* ]]
	expect_equal "${calls[1]}" "$last"
	expect_equal "${calls[2]}" "${calls[0]}"
	cmp "$dir/idle" "$dir/busy"
}

@test "an administrator's taskset during a run is kept" {
	command -v strace >/dev/null || skip "needs strace"
	local first last dir=$BATS_TEST_TMPDIR pid kept
	first=$(first_cpu) last=$(last_cpu)
	[ "$last" != "$first" ] || skip "needs two processors to run on"
	# The move to $last returns a second late, which makes the reads there
	# dear enough to go back; meanwhile the administrator sets $first and
	# $last, a set that tolvi never makes itself.  Started on $last, tolvi
	# is bound there at once, and its late move is the one to sample the
	# others, if it makes one.
	cpuidfs run -- strace -f -qq -ttt -e trace=sched_setaffinity \
	    -e inject=sched_setaffinity:delay_exit=1000000:when=2 \
	    -o "$dir/trace" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh \
	    "$dir/pid" env ASAN_OPTIONS=detect_leaks=0 "$TOLVI" "$last" \
	    >"$dir/table" &
	wait_for test -s "$dir/pid"
	pid=$(cat "$dir/pid")
	allowed_only_last() {
		grep -qx "Cpus_allowed_list:[[:space:]]*$last" "/proc/$pid/status"
	}
	wait_for allowed_only_last
	taskset -pc "$first,$last" "$pid" >/dev/null
	kept=$(date +%s.%N)
	wait $!
	# No call of its own begins after that; one under way may end later.
	grep -q 'sched_setaffinity(' "$dir/trace"
	expect_equal "$(awk -v kept="$kept" \
	    '$2 > kept && $3 ~ /^sched_setaffinity\(/' "$dir/trace")" ""
	[ "$(wc -l <"$dir/table")" -gt 1 ]
}

@test "the online processors are listed" {
	local want
	want=$(cpu_list </sys/devices/system/cpu/online)
	run -0 cpuidfs run -- ls /dev/cpu
	expect_equal "$(sort -n <<<"$output")" "$want"
}

@test "readers of two processors at once each get their own processor's answers" {
	local first last
	first=$(first_cpu) last=$(last_cpu)
	[ "$last" != "$first" ] || skip "needs two processors to run on"
	# Leaf 1 carries the APIC ID of the processor that answers.
	run -0 cpuidfs run -- "$DEVREAD" --parallel 20000 1 \
	    "/dev/cpu/$first/cpuid" "/dev/cpu/$last/cpuid"
	local want_first want_last
	want_first=$(printf '00000001 00000000:\n' | "$CPUID_PROBE" "$first" | cut -c21-)
	want_last=$(printf '00000001 00000000:\n' | "$CPUID_PROBE" "$last" | cut -c21-)
	expect_equal "${lines[0]}" "/dev/cpu/$first/cpuid: 0 differed from $want_first"
	expect_equal "${lines[1]}" "/dev/cpu/$last/cpuid: 0 differed from $want_last"
}

@test "an offline processor has no directory; one cpuidfs can't run on fails with ENXIO" {
	# sysfs as cpuidfs sees it, in a namespace of this test's own: CPU 0
	# and 2 to 4097 online, with a gap and more than a directory listing
	# takes in one reply, 4098 offline.  This process can't run on 4097.
	local dir=$BATS_TEST_TMPDIR
	echo 0,2-4097 >"$dir/online"
	echo 0,2-4098 >"$dir/possible"
	cat >"$dir/command" <<-EOF
	ls /dev/cpu | sort -n > "$dir/listing"
	"$TOLVI" 4098 >"$dir/offline.out" 2>"$dir/offline.err"
	echo \$? >"$dir/offline.status"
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
	expect_equal "$(cat "$dir/offline.out")" "$HEADER"
	expect_equal "$(cat "$dir/offline.err")" \
	    "tolvi: open: No such file or directory"
	expect_equal "$(cat "$dir/offline.status")" 127
}

@test "a read takes SCHED_FIFO on its processor's thread until another request comes; nothing else runs at it" {
	chrt -f 1 true 2>/dev/null || skip "may not take SCHED_FIFO"
	local cpu
	cpu=$(last_cpu)
	# The policies of cpuidfs's threads, counted: a read of the
	# processor's file, then a statfs of it, which any user may make.
	run -0 cpuidfs run -- sh -c '
		policies() {
			for t in /proc/$PPID/task/*; do
				chrt -p "${t##*/}" |
				    sed -n "1s/.*policy: \([A-Z_]*\).*/\1/p"
			done | sort | uniq -c | awk "{ printf \"%s %s \", \$1, \$2 }"
		}
		echo "serving: $(policies)"
		exec 3<"/dev/cpu/$0/cpuid"
		dd bs=16 count=1 <&3 >/dev/null 2>&1
		ls /dev/cpu >/dev/null
		echo "read: $(policies)"
		stat -f "/dev/cpu/$0/cpuid" >/dev/null
		echo "statfs: $(policies)"' "$cpu"
	local threads=$(($(nproc) + 1))
	expect_equal "${lines[0]}" "serving: $threads SCHED_OTHER "
	expect_equal "${lines[1]}" "read: 1 SCHED_FIFO $((threads - 1)) SCHED_OTHER "
	expect_equal "${lines[2]}" "statfs: $threads SCHED_OTHER "
}

@test "root's opens of a processor's file, after the first, never wait on the directories' thread" {
	local cpu
	cpu=$(first_cpu)
	# Each answer of the main thread is one write to /dev/fuse.  None may
	# come for root's opens once the names are known, however far apart,
	# so that nothing other users ask of that thread keeps them waiting.
	run -0 cpuidfs run -- sh -c '
		devread=$0 cpu=$1
		answers() { awk "\$1 == \"syscw:\" { print \$2 }" "/proc/$PPID/task/$PPID/io"; }
		"$devread" "/dev/cpu/$cpu/cpuid" 0:16 > /dev/null
		before=$(answers)
		for i in 1 2 3 4 5; do
			sleep 0.2
			"$devread" "/dev/cpu/$cpu/cpuid" 0:16 > /dev/null
		done
		echo $(($(answers) - before))' "$DEVREAD" "$cpu"
	expect_equal "$output" 0
}
