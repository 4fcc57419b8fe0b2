#!/bin/bash
# as-another-user.sh SANDBOX_RUN ROOTFS COMMAND...: runs COMMAND as uid and
# gid 65534, for a check that root ran already, to see it hold for a user
# other than root too. Exits 77 (skipped) with the reason where that user
# can make no sandbox or cannot read the image.
set -u
probe=$1 rootfs=$2
shift 2
if [ "$(id -u)" != 0 ]; then
	echo "run by $(id -un), not root: the first run was already a user's other than root"
	exit 77
fi
if ! command -v setpriv >/dev/null; then
	echo "no setpriv here to become another user"
	exit 77
fi
as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if ! why=$("${as[@]}" "$probe" --check 2>&1); then
	echo "no sandbox for uid 65534 here: $why"
	exit 77
fi
if ! "${as[@]}" test -r "$rootfs/sbin/warden"; then
	echo "uid 65534 cannot read $rootfs"
	exit 77
fi
exec "${as[@]}" "$@"
