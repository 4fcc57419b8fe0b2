#!/bin/sh
# /bin/main while warden is the guest's process 1: checks what the boot did,
# prints the memory figures and ends the run with the result.
fail() {
	echo "FAIL: $*"
	echo "QEMU-TEST-RESULT: 1"
	reboot -f
}
status() {
	sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"
}
[ "$(readlink /proc/1/exe)" = /sbin/warden ] || fail "process 1 is $(readlink /proc/1/exe)"
grep -q '^kvela ' /proc/modules || fail "the boot did not load kvela"
# The monitor's handler (id 5000) is on unit 30 once its set-up is done.
n=0
until awk '$2 == 30 && $3 == 5000 { found = 1 } END { exit !found }' /proc/net/netlink; do
	n=$((n + 1))
	[ $n -lt 150 ] || fail "the monitor never opened its handler"
	sleep 0.2
done
# A resident static busybox for comparison: the device manager stand-in's shell.
hotplug=$(pidof hotplug2 | cut -d' ' -f1)
echo "figure: warden as process 1: VmRSS $(status 1 VmRSS), VmSize $(status 1 VmSize)"
[ -n "$hotplug" ] &&
	echo "figure: static busybox sh: VmRSS $(status "$hotplug" VmRSS), VmSize $(status "$hotplug" VmSize)"
echo "QEMU-TEST-RESULT: 0"
reboot -f
