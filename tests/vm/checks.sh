# shellcheck shell=dash
# The guest's tests, run by busybox sh in /tolvi, as root, with the kernel's
# cpuid and fuse modules loaded: tolvi through the kernel's own driver
# against the CPUID instruction, through cpuidfs against the driver, the
# driver's open failures, and the device contract of the driver's file beside
# cpuidfs's.  Prints TAP; exits 1 when a test fails.
#
# The programs added to the guest are called by their full paths: busybox sh
# would run its own applets first.
set -u

bin=/tolvi
tmp=/tmp/checks
mkdir -p $tmp
count=0
failed=0
last_cpu=$(($(nproc) - 1))

# result NAME STATUS: one TAP line; a failing test's details, collected in
# $tmp/why, follow it as comments.
result() {
	count=$((count + 1))
	if [ "$2" = 0 ]; then
		echo "ok $count - $1"
	else
		echo "not ok $count - $1"
		sed 's/^/# /' $tmp/why
		failed=1
	fi
	: >$tmp/why
}

why() {
	echo "$*" >>$tmp/why
}

# expect WHAT GOT WANTED
expect() {
	[ "$2" = "$3" ] && return 0
	why "$1: got '$2', wanted '$3'"
	return 1
}

# QEMU 7.2's TCG answers leaf 0x1C with whatever the registers held before,
# once the processor's highest basic leaf reaches it (dies in -smp raise it
# to 0x1F): its rows differ from read to read, so they are left out of every
# comparison here, and only the bound that tolvi sets on a leaf's sub-leaves
# is checked for it.  Prints the table FILE without them.
stable_rows() {
	grep -v '^0000001c ' "$1"
}

# The warning tolvi gives for the garbage leaf, left out of its messages.
stable_messages() {
	grep -v '^tolvi: leaf 0000001c goes on past sub-leaf 00000fff' "$1"
}

# tolvi N through the driver, and tolvi's walk over the CPUID instruction on
# CPU N: their tables, messages and statuses in $tmp/{driver,walk}.N.*.
run_both() {
	$bin/tolvi "$1" >"$tmp/driver.$1.out" 2>"$tmp/driver.$1.err"
	echo $? >"$tmp/driver.$1.status"
	$bin/cpuid_walk "$1" >"$tmp/walk.$1.out" 2>"$tmp/walk.$1.err"
	echo $? >"$tmp/walk.$1.status"
}

# same_table NAME A B: the tables and messages of runs A and B are the same
# (bar leaf 0x1C), and both ended with status 0.
same_table() {
	local ok=0
	expect "status of $2" "$(cat "$tmp/$2.status")" 0 || ok=1
	expect "status of $3" "$(cat "$tmp/$3.status")" 0 || ok=1
	stable_rows "$tmp/$2.out" >$tmp/a
	stable_rows "$tmp/$3.out" >$tmp/b
	if ! cmp -s $tmp/a $tmp/b; then
		why "the tables of $2 and $3 differ:"
		diff $tmp/a $tmp/b | head -n 40 >>$tmp/why
		ok=1
	fi
	stable_messages "$tmp/$2.err" >$tmp/a
	stable_messages "$tmp/$3.err" >$tmp/b
	if ! cmp -s $tmp/a $tmp/b || [ -s $tmp/a ]; then
		why "messages of $2: $(cat $tmp/a)"
		why "messages of $3: $(cat $tmp/b)"
		ok=1
	fi
	return $ok
}

# No leaf shows more than 4096 sub-leaves, the garbage one included.
bounded() {
	local most
	most=$(awk 'NR > 1 { rows[substr($0, 1, 8)]++ }
		END { for (l in rows) if (rows[l] > n) { n = rows[l]; w = l }
			print n + 0, w }' "$tmp/$1.out")
	[ "${most% *}" -le 4096 ] && return 0
	why "$1: leaf ${most#* } has ${most% *} rows"
	return 1
}

for cpu in 0 $last_cpu; do
	run_both "$cpu"
	same_table "CPU $cpu" "driver.$cpu" "walk.$cpu"
	result "tolvi $cpu through the driver prints the CPUID instruction's table" $?
	bounded "driver.$cpu" && bounded "walk.$cpu"
	result "tolvi $cpu shows at most 4096 sub-leaves of any leaf" $?
done

# tolvi on every processor at once, through COMMAND (cpuidfs run --) or, with
# none, the driver: the tables, messages and statuses in $tmp/NAME.N.*.
at_once() {
	local name=$1
	shift
	# shellcheck disable=SC2016 # expanded by the inner sh
	"$@" sh -c 'i=0
		while [ $i -lt "$2" ]; do
			(/tolvi/tolvi $i >"$1.$i.out" 2>"$1.$i.err"
			echo $? >"$1.$i.status") &
			i=$((i + 1))
		done
		wait' _ "$tmp/$name" "$(nproc)"
}

# Every processor at once, each served by its own thread in cpuidfs: under
# TCG a read through FUSE costs many reads through the driver, and runs side
# by side take little longer than one alone.
at_once driver.all
at_once cpuidfs.all $bin/cpuidfs run --
ok=0
cpu=0
while [ $cpu -le $last_cpu ]; do
	same_table "CPU $cpu" "driver.all.$cpu" "cpuidfs.all.$cpu" || ok=1
	cpu=$((cpu + 1))
done
result "tolvi on every processor at once, through cpuidfs, prints the driver's tables" $ok

# Under cpuidfs run: CPU $1 taken offline and back while CPU 0 is read.
cat >$tmp/hotplug.sh <<'EOF'
last=$1
listed() {
	if ls /dev/cpu | grep -qx "$last"; then echo yes; else echo no; fi
}
mounted() {
	if grep -q " /dev/cpu/$last/cpuid " /proc/self/mountinfo; then
		echo yes
	else
		echo no
	fi
}
# Waits up to ten seconds for the file and its mount to be there ($1 yes)
# or not (no).
await() {
	tries=0
	while [ $tries -lt 100 ]; do
		now=no
		[ -e /dev/cpu/$last/cpuid ] && now=yes
		[ $now = "$1" ] && [ "$(mounted)" = "$1" ] && return
		sleep 0.1
		tries=$((tries + 1))
	done
}
while [ ! -e /tmp/checks/stop ]; do
	dd if=/dev/cpu/0/cpuid of=/dev/null bs=16 count=100 2>/dev/null ||
		echo "a read of CPU 0 failed"
done &
echo 0 >/sys/devices/system/cpu/cpu$last/online
await no
/tolvi/tolvi $last >/dev/null 2>/tmp/checks/err
echo "offline: $? $(cat /tmp/checks/err), listed $(listed), mounted $(mounted)"
echo 1 >/sys/devices/system/cpu/cpu$last/online
await yes
echo "online: listed $(listed), mounted $(mounted)," \
	"read $(dd if=/dev/cpu/$last/cpuid bs=16 count=1 2>/dev/null | wc -c)"
touch /tmp/checks/stop
wait
EOF
$bin/cpuidfs run -- sh $tmp/hotplug.sh $last_cpu >$tmp/hotplug 2>&1
expect "CPU $last_cpu taken offline and back under cpuidfs" "$(cat $tmp/hotplug)" \
	"offline: 127 tolvi: open: No such file or directory, listed no, mounted no
online: listed yes, mounted yes, read 16"
result "CPU $last_cpu offline and back: its directory and mount go and come back, and CPU 0's reader sees no error" $?

# The peers' dumps of every processor, made beside tolvi through the
# driver: each replayed must show in tolvi's table, for every processor,
# each of its records that the driver's table shows, as recorded
# (tests/vm/replay_check, tolvi's walk over the replayed dump in process:
# under TCG each table through cpuidfs would be slow).  cpuid -k -r,
# reading cpuidfs's device replaying cpuid -r's dump, must write that dump
# again.
peers_start=$(cut -d ' ' -f 1 /proc/uptime)
mkdir $tmp/real
cpu=0
while [ $cpu -le $last_cpu ]; do
	[ -e "$tmp/driver.$cpu.out" ] || $bin/tolvi $cpu >"$tmp/driver.$cpu.out"
	cp "$tmp/driver.$cpu.out" "$tmp/real/cpu$cpu.txt"
	cpu=$((cpu + 1))
done
$bin/cpuid -r >$tmp/cpuid-r.txt 2>$tmp/why
result "cpuid -r makes a dump" $?
$bin/cpuid_tool --save=- >$tmp/cpuid_tool.txt 2>$tmp/why
result "cpuid_tool --save=- makes a dump" $?
$bin/hwloc-gather-cpuid -s $tmp/hwloc >$tmp/why 2>&1
result "hwloc-gather-cpuid makes a dump" $?
for dump in cpuid-r.txt cpuid_tool.txt hwloc; do
	$bin/replay_check --skip 1c $tmp/$dump $tmp/real >$tmp/why 2>&1
	result "${dump%.txt}'s dump replayed shows its records as the driver does" $?
done
$bin/cpuidfs run --replay $tmp/cpuid-r.txt -- $bin/cpuid -k -r \
	>$tmp/cpuid-r.again 2>$tmp/why &&
	diff $tmp/cpuid-r.txt $tmp/cpuid-r.again >>$tmp/why
result "cpuid -k -r through cpuidfs replaying cpuid -r's dump writes it again" $?
echo "# the peers' checks took $(awk "BEGIN { print $(cut -d ' ' -f 1 /proc/uptime) - $peers_start }") s"

# tolvi_fails NAME STATUS MESSAGE [COMMAND...]: tolvi's header, then MESSAGE
# and STATUS.
tolvi_fails() {
	local name=$1 status=$2 message=$3 got ok=0
	shift 3
	"$@" >$tmp/out 2>$tmp/err
	got=$?
	expect "status" $got "$status" || ok=1
	expect "message" "$(cat $tmp/err)" "$message" || ok=1
	expect "output" "$(cat $tmp/out)" "$(head -n 1 $tmp/driver.0.out)" ||
		ok=1
	result "$name" $ok
}

# A node of the driver's major for a processor that isn't there: ENXIO.
missing=$((last_cpu + 1))
mkdir -p /dev/cpu/$missing
mknod /dev/cpu/$missing/cpuid c 203 $missing
tolvi_fails "the driver's node for a missing CPU $missing gives ENXIO" \
	2 "tolvi: No CPU $missing" $bin/tolvi $missing
rm -r /dev/cpu/$missing

# Offline, a processor's node is gone, and its directory in cpuidfs too:
# tolvi can't open it.
echo 0 >/sys/devices/system/cpu/cpu$last_cpu/online
tolvi_fails "CPU $last_cpu taken offline has no device" 127 \
	"tolvi: open: No such file or directory" $bin/tolvi $last_cpu
tolvi_fails "through cpuidfs, CPU $last_cpu taken offline has no device" 127 \
	"tolvi: open: No such file or directory" \
	$bin/cpuidfs run -- $bin/tolvi $last_cpu
echo 1 >/sys/devices/system/cpu/cpu$last_cpu/online

chmod 755 $bin $tmp
tolvi_fails "an unprivileged user can't open the device" 127 \
	"tolvi: open: Permission denied" \
	su -s /bin/sh -c "$bin/tolvi 0" nobody

# cpuidfs run without root, where /dev/fuse is open to every user (as
# Debian's udev makes it) and the user may make a user namespace: the live
# and the replayed table are the driver's, and the guest's mounts stay: in
# the guest with tolvi.unprivileged=1 on its command line.
as_nobody() {
	su -s /bin/sh -c "$*" nobody
}
unprivileged=
unthrottled=
read -r cmdline </proc/cmdline
for arg in $cmdline; do
	[ "$arg" = tolvi.unprivileged=1 ] && unprivileged=1
	[ "$arg" = tolvi.unthrottled=1 ] && unthrottled=1
done
if [ -n "$unprivileged" ]; then
	nobody_start=$(cut -d ' ' -f 1 /proc/uptime)
	chmod 666 /dev/fuse
	cat /proc/self/mountinfo >$tmp/mounts.before
	as_nobody "$bin/cpuidfs run -- $bin/tolvi $last_cpu" \
		>"$tmp/nobody.$last_cpu.out" 2>"$tmp/nobody.$last_cpu.err"
	echo $? >"$tmp/nobody.$last_cpu.status"
	same_table "CPU $last_cpu" "nobody.$last_cpu" "driver.$last_cpu"
	result "cpuidfs run -- tolvi $last_cpu without root prints the driver's table" $?
	as_nobody "$bin/cpuidfs run --replay $tmp/driver.$last_cpu.out --" \
		"$bin/tolvi 0" >"$tmp/replayed.$last_cpu.out" 2>"$tmp/replayed.$last_cpu.err"
	echo $? >"$tmp/replayed.$last_cpu.status"
	same_table "CPU $last_cpu" "replayed.$last_cpu" "driver.$last_cpu"
	result "cpuidfs run --replay without root gives the driver's table back" $?
	diff $tmp/mounts.before /proc/self/mountinfo >$tmp/why
	result "cpuidfs run without root leaves the guest's mounts as they were" $?
	took=$(awk "BEGIN { print $(cut -d ' ' -f 1 /proc/uptime) - $nobody_start }")
	echo "# the checks without root took $took s"
fi

# With real-time throttling off, a real-time task spinning on the processor
# read would keep tolvi there for its whole life, had tolvi moved there:
# in the guest with tolvi.unthrottled=1 on its command line.
if [ -n "$unthrottled" ]; then
	# busybox read takes one byte at a time, and the file answers only the
	# first read.
	runtime=$(cat /proc/sys/kernel/sched_rt_runtime_us)
	echo -1 >/proc/sys/kernel/sched_rt_runtime_us
	$bin/fifo_spin $last_cpu &
	spinner=$!
	start=$(cut -d ' ' -f 1 /proc/uptime)
	timeout 60 $bin/tolvi $last_cpu >"$tmp/spun.$last_cpu.out" \
		2>"$tmp/spun.$last_cpu.err"
	echo $? >"$tmp/spun.$last_cpu.status"
	took=$(awk "BEGIN { print $(cut -d ' ' -f 1 /proc/uptime) - $start }")
	kill $spinner
	wait $spinner
	echo "$runtime" >/proc/sys/kernel/sched_rt_runtime_us
	same_table "CPU $last_cpu" "spun.$last_cpu" "driver.$last_cpu"
	result "tolvi $last_cpu beside a real-time spinner there, unthrottled, ends" $?
	echo "# tolvi $last_cpu beside the spinner took $took s"
fi

# Without either condition, one line says which.
chmod 666 /dev/fuse
read -r most </proc/sys/user/max_user_namespaces
echo 0 >/proc/sys/user/max_user_namespaces
as_nobody "$bin/cpuidfs run -- true" 2>$tmp/err
expect "status" $? 125 &&
	expect "message" "$(cat $tmp/err)" \
		"cpuidfs: not root, and no user namespace can be made: No space left on device"
result "cpuidfs run without root or a user namespace says so" $?
echo "$most" >/proc/sys/user/max_user_namespaces
chmod 600 /dev/fuse
as_nobody "$bin/cpuidfs run -- true" 2>$tmp/err
expect "status" $? 125 &&
	expect "message" "$(cat $tmp/err)" "cpuidfs: /dev/fuse: Permission denied"
result "cpuidfs run without root or /dev/fuse says so" $?

# mount returns once the device serves: no wait before reading it.
mkdir $tmp/mnt
$bin/cpuidfs mount $tmp/mnt 2>$tmp/why
expect "cpuidfs mount's status" $? 0
result "cpuidfs mount returns once it serves" $?
# The contract: every operation of contract_probe on the driver's file of
# CPU 0 and on cpuidfs's, with the differences pinned in the one
# contract*.expected the guest has: contract.expected, or the one of this
# guest's kernel where its driver differs.
expected=$(ls $bin/contract*.expected)
$bin/contract_probe /dev/cpu/0/cpuid $tmp/mnt/0/cpuid >$tmp/contract 2>&1
diff -u "$expected" $tmp/contract >$tmp/why
result "the driver's contract beside cpuidfs's, as ${expected##*/} pins it" $?
# The processors' mounts with the directories' (busybox's umount has no -R).
umount -l $tmp/mnt
tries=0
while pidof cpuidfs >/dev/null && [ $tries -lt 100 ]; do
	sleep 0.1
	tries=$((tries + 1))
done
expect "cpuidfs processes after umount" "$(pidof cpuidfs)" ""
result "cpuidfs mount serves in the background until unmounted" $?

echo "1..$count"
exit $failed
