# shellcheck shell=dash
# A guest whose kernel reports a soft lockup and dies of it, as the soft
# lockup watchdog's panic ends a guest: no status is told.
echo '<0>BUG: soft lockup - CPU#0 stuck for 61s! [lockup.sh:1]' >/dev/kmsg
poweroff -f
