#!/bin/sh
# One boot for kvela: load with nobody listening, the API through the
# selftest module, a module that goes without detaching, the selftest module
# loaded and unloaded again and again, unload, load again.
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
kvela_guest_test --gtest_filter='-KvelaUnloaded.*:KvelaModuleGone.*' ||
	fail "tests with kvela loaded"

kvela_guest_test --gtest_filter='KvelaModuleGone.LeavesACallbackAttached' ||
	fail "attaching the callback left behind"
rmmod kvela_selftest || fail "rmmod kvela_selftest with a callback left attached"
dmesg | grep -q 'kvela: kvela_selftest went with a callback attached to event 140: detached' ||
	fail "kvela did not say it detached the callback left behind"
kvela_guest_test --gtest_filter='KvelaModuleGone.FramesOfItsEventFindNoCallback' ||
	fail "frames for the module that went"

for round in 1 2 3; do
	insmod /lib/modules/kvela_selftest.ko || fail "insmod kvela_selftest, round $round"
	kvela_guest_test --gtest_filter='KvelaModuleGone.ReloadedModuleWorks' ||
		fail "selftest module reloaded, round $round"
	rmmod kvela_selftest || fail "rmmod kvela_selftest, round $round"
	kvela_guest_test --gtest_filter='KvelaModuleGone.NoSelftestThreadsLeft' ||
		fail "threads left, round $round"
done

# The selftest module's own exit detached the rest: kvela took away only 140.
left=$(dmesg | grep 'went with a callback attached' | grep -v 'to event 140:')
[ -z "$left" ] || fail "the selftest module's exit left callbacks attached: $left"

rmmod kvela || fail "rmmod kvela"
kvela_guest_test --gtest_filter='KvelaUnloaded.*' || fail "tests after unload"
insmod /lib/modules/kvela.ko || fail "second insmod kvela"
rmmod kvela || fail "second rmmod kvela"
echo "kvela guest tests passed"
