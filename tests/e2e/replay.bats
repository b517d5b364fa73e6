#!/usr/bin/env bats
# Recorded processors replayed through cpuidfs: tolvi prints exactly the
# expected table of each CPU asked for, and replaying its own tables gives
# them back byte for byte.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

DUMPS="$SHARED/cpuid-dumps"
EXPECTED="$SHARED/cpuid-expected"

# Runs tolvi for each CPU of the dump (a path below cpuid-dumps, without
# .txt) and compares each table with the expected one.
expect_tables() {
	local dump=$1 cpu
	shift
	cpuidfs run --replay "$DUMPS/$dump.txt" -- sh -c \
	    'out=$1 tolvi=$2; shift 2; for c; do "$tolvi" "$c" > "$out.$c"; done' \
	    _ "$BATS_TEST_TMPDIR/table" "$TOLVI" "$@"
	for cpu; do
		cmp "$EXPECTED/$dump/cpu$cpu.txt" "$BATS_TEST_TMPDIR/table.$cpu"
	done
}

@test "a hybrid Intel processor: a P-core and an E-core CPU" {
	local dump=intel/x86-64/golden-cove/intel-pentium-gold-8505
	# Leaf 0x1A tells the core type: they differ.
	run ! cmp -s <(grep '^0000001a' "$EXPECTED/$dump/cpu0.txt") \
	    <(grep '^0000001a' "$EXPECTED/$dump/cpu2.txt")
	expect_tables "$dump" 0 2
}

@test "an AMD Zen 4, whose leaf 0x80000026 ends after its levels" {
	local dump=amd/zen4/amd-ryzen-5-7600x-6-core-processor
	grep -q '^80000026 00000001' "$EXPECTED/$dump/cpu1.txt"
	expect_tables "$dump" 0 1
}

@test "an Intel processor whose leaf 0x1F ends after its levels" {
	local dump=intel/x86-64/golden-cove/12th-gen-intel-core-i5-12400
	grep -q '^0000001f 00000001' "$EXPECTED/$dump/cpu1.txt"
	expect_tables "$dump" 1
}

@test "a VIA processor with its 0xC0000000 range" {
	local dump=via/isaiah/via-nano-l3050
	grep -q '^c0000000' "$EXPECTED/$dump/cpu0.txt"
	expect_tables "$dump" 0
}

@test "an old processor with a basic range up to leaf 3 and no other" {
	local dump=intel/ia-32/p6/intel-pentium-iii-katmai-dual
	expect_tables "$dump" 0 1
}

@test "tolvi's own tables replayed give themselves back" {
	local dump=intel/x86-64/golden-cove/intel-pentium-gold-8505
	local first="$BATS_TEST_TMPDIR/first" again="$BATS_TEST_TMPDIR/again"
	# A P-core and an E-core CPU, as CPUs 0 and 1 of the tables' dump.
	cpuidfs run --replay "$DUMPS/$dump.txt" -- sh -c \
	    '"$0" 0 > "$1"; "$0" 2 >> "$1"' "$TOLVI" "$first"
	cpuidfs run --replay "$first" -- sh -c \
	    '"$0" 0 > "$1"; "$0" 1 >> "$1"' "$TOLVI" "$again"
	cmp "$first" "$again"
	[ "$(grep -c '^Leaf' "$again")" = 2 ]
}

@test "a directory of tables replays each as the processor its name says" {
	local dump=intel/x86-64/golden-cove/12th-gen-intel-core-i9-12900k
	local d="$BATS_TEST_TMPDIR"
	# A P-core and an E-core, as the README's loop saves them.
	mkdir "$d/tables"
	cpuidfs run --replay "$DUMPS/$dump.txt" -- sh -c \
	    'for c in 0 16; do "$0" $c > "$1/cpu$c.txt"; done' "$TOLVI" \
	    "$d/tables"
	run ! cmp -s "$d/tables/cpu0.txt" "$d/tables/cpu16.txt"
	cpuidfs run --replay "$d/tables" -- sh -c \
	    '"$0" 16 > "$1"; ls /dev/cpu > "$2"; "$0" 1' "$TOLVI" \
	    "$d/again.16" "$d/cpus" 2>"$d/err" && false
	cmp "$d/tables/cpu16.txt" "$d/again.16"
	expect_equal "$(cat "$d/cpus")" "$(printf '0\n16')"
	expect_equal "$(cat "$d/err")" "tolvi: open: No such file or directory"
}

@test "a dump cut short is named when cpuidfs starts, a cut table refused" {
	local dump=zhaoxin/lujiazui/zhaoxin-kaixian-kx-6640ma d="$BATS_TEST_TMPDIR"
	head -n -1 "$DUMPS/$dump.txt" >"$d/cut.txt"
	cpuidfs run --replay "$d/cut.txt" -- "$TOLVI" 3 >"$d/table" 2>"$d/err"
	expect_equal "$(cat "$d/err")" "cpuidfs: $d/cut.txt: processor 3 lacks leaf c0000004, the highest that leaf c0000000 reports: the dump may be cut short"
	head -n 8 "$d/table" >"$d/cut-table.txt"
	run cpuidfs run --replay "$d/cut-table.txt" -- "$TOLVI" 0
	[ "$status" != 0 ]
	expect_equal "$output" "cpuidfs: $d/cut-table.txt:1: table cut short: it lacks leaf 0000000d, the highest that leaf 00000000 reports"
}

# The file $1 as a stream: what a pipe gives its reader, which has no size
# and no name.
stream() {
	cat "$1"
}

@test "a dump from standard input: - and /dev/stdin, for run and mount" {
	local dump=amd/zen4/amd-ryzen-5-7600x-6-core-processor
	local d="$BATS_TEST_TMPDIR" want="$EXPECTED/$dump/cpu1.txt"
	stream "$DUMPS/$dump.txt" | cpuidfs run --replay - -- "$TOLVI" 1 >"$d/dash"
	cmp "$want" "$d/dash"
	stream "$DUMPS/$dump.txt" |
	    cpuidfs run --replay /dev/stdin -- "$TOLVI" 1 >"$d/stdin"
	cmp "$want" "$d/stdin"

	mkdir "$d/mnt"
	stream "$DUMPS/$dump.txt" | cpuidfs mount --replay - "$d/mnt"
	run "$DEVREAD" "$d/mnt/1/cpuid" 1:16
	umount -R "$d/mnt"
	[ "$status" = 0 ]
	expect_equal "${lines[1]}" \
	    "  $(awk '$1 == "00000001" { print $3, $5, $7, $9 }' "$want")"

	# A stream is read to the size cap and no further.
	run -125 cpuidfs run --replay - -- true \
	    < <(head -c 70000000 /dev/zero | tr '\0' '\n')
	expect_equal "$output" \
	    "cpuidfs: (standard input):67108865: dump larger than 64 MiB"
}

# AIDA lines of an hwloc directory's records, a section per puN file in
# order of N: a query with ECX (MASK bit 2) is its leaf's [SL] line.
hwloc_as_aida() {
	local dir=$1 n=0 f mask leaf ecx a b c d
	for f in $(find "$dir" -name 'pu[0-9]*' | sort -V); do
		echo "------[ Logical CPU #$n ]------"
		n=$((n + 1))
		while read -r mask leaf _ ecx _ _ a b c d; do
			case $mask in \#*) continue ;; esac
			printf 'CPUID %08X: %08X-%08X-%08X-%08X' \
			    "0x$leaf" "0x$a" "0x$b" "0x$c" "0x$d"
			if ((0x$mask & 4)); then printf ' [SL %02X]' "0x$ecx"; fi
			echo
		done <"$f"
	done
}

@test "an hwloc directory replays each processor as its records do as an AIDA dump" {
	local hwloc="$BATS_TEST_DIRNAME/../replay/fixtures/epyc-host/hwloc"
	local d="$BATS_TEST_TMPDIR" c
	hwloc_as_aida "$hwloc" >"$d/aida.txt"
	local each='out=$1; shift; for c in 0 1 2 3; do
	    "$0" "$c" > "$out.$c" || exit 1; done'
	cpuidfs run --replay "$hwloc" -- sh -c "$each" "$TOLVI" "$d/hwloc"
	cpuidfs run --replay "$d/aida.txt" -- sh -c "$each" "$TOLVI" "$d/aida"
	for c in 0 1 2 3; do
		cmp "$d/aida.$c" "$d/hwloc.$c"
	done
	# Not two empty tables alike: each processor's own APIC ID.
	run ! cmp -s "$d/hwloc.0" "$d/hwloc.1"
}

# Every CPU of this machine through cpuidfs live, and the peers' dumps of
# it: cpuid -k -r reading cpuidfs's device, and cpuid_tool --save and
# hwloc-gather-cpuid, which run the instruction themselves.  Each dump replayed shows every processor's
# records as the live table does: through tolvi's walk in process for
# every CPU, and through cpuidfs for the first and the last.  cpuid -k -r
# over its own dump replayed writes the dump again.
@test "the peers' dumps of this machine replayed show their records as it does" {
	command -v cpuid >/dev/null && command -v cpuid_tool >/dev/null &&
	    command -v hwloc-gather-cpuid >/dev/null ||
	    skip "needs cpuid, cpuid_tool and hwloc-gather-cpuid (Debian's" \
	    "cpuid, cpuidtool and hwloc)"
	local d="$BATS_TEST_TMPDIR" dump
	# tables DIR [CPU...]: tolvi's table of each CPU (else every one
	# there is) into DIR.
	local tables='dir=$1; shift; mkdir "$dir"
	    for c in ${*:-$(ls /dev/cpu | sort -n)}; do
	    "$0" "$c" > "$dir/cpu$c.txt" || exit 1; done'
	cpuidfs run -- sh -c "$tables"'; cpuid -k -r' "$TOLVI" "$d/live" \
	    >"$d/cpuid-r.txt"
	cpuid_tool --save="$d/cpuid_tool.txt"
	hwloc-gather-cpuid -s "$d/hwloc"
	local last
	last=$(find "$d/live" -name 'cpu*.txt' | sed 's/.*cpu//; s/.txt//' |
	    sort -n | tail -n 1)
	for dump in cpuid-r.txt cpuid_tool.txt hwloc; do
		cpuidfs run --replay "$d/$dump" -- sh -c "$tables" \
		    "$TOLVI" "$d/replayed.$dump" 0 "$last"
		run "$REPLAY_CHECK" "$d/$dump" "$d/live"
		echo "$output"
		[ "$status" = 0 ]
		run "$REPLAY_CHECK" "$d/$dump" "$d/live" "$d/replayed.$dump"
		echo "$output"
		[ "$status" = 0 ]
	done
	cpuidfs run --replay "$d/cpuid-r.txt" -- cpuid -k -r > "$d/again.txt"
	diff "$d/cpuid-r.txt" "$d/again.txt"
}
