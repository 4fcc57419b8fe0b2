#!/bin/sh
# One boot for kvela: load with nobody listening, the API through the
# selftest module, unload, load again.
fail() {
	echo "FAIL: $*"
	dmesg | tail -40
	exit 1
}
broadcast_failures() {
	dmesg | grep -c 'error:sock_send_netlink return < 0 | error'
}

insmod /lib/modules/kvela.ko || fail "insmod kvela"
# The event list and the hello find no listener; the load still succeeds.
n=$(broadcast_failures)
[ "$n" = 2 ] || fail "expected 2 failed broadcasts at load, saw $n"
insmod /lib/modules/kvela_selftest.ko || fail "insmod kvela_selftest"
kvela_guest_test --gtest_filter='-KvelaUnloaded.*' || fail "tests with kvela loaded"
rmmod kvela_selftest || fail "rmmod kvela_selftest"
rmmod kvela || fail "rmmod kvela"
kvela_guest_test --gtest_filter='KvelaUnloaded.*' || fail "tests after unload"
insmod /lib/modules/kvela.ko || fail "second insmod kvela"
rmmod kvela || fail "second rmmod kvela"
echo "kvela guest tests passed"
