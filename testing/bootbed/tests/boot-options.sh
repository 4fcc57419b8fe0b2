#!/bin/bash
# scripts/boot refuses what it cannot do before it installs, builds or boots
# anything: the reason first, then how to call it, exit status 2.
# usage: boot-options.sh SCRIPTS_BOOT
set -u
boot=$1
failed=0
# ARGUMENTS|FIRST LINE (@F stands for a readable file: this script)
file=$0
while IFS='|' read -r args want; do
	args=${args//@F/$file} want=${want//@F/$file}
	# shellcheck disable=SC2086 # the table's arguments split on spaces
	said=$(timeout 30 "$boot" $args 2>&1 </dev/null)
	status=$?
	first=${said%%$'\n'*}
	if [ $status != 2 ] || [ "$first" != "$want" ] || [[ $said != *$'\n'usage:\ scripts/boot\ * ]]; then
		echo "FAILED: scripts/boot $args: exit $status, said:"
		echo "$said" | head -5
		failed=1
	else
		echo "refused: scripts/boot $args: $first"
	fi
done <<'EOF_TABLE'
--bogus|scripts/boot: unknown option '--bogus'
--check --bogus|scripts/boot: unknown option '--bogus'
stray|scripts/boot: unexpected argument 'stray'
--check --check-containment|scripts/boot: one check at a time
--processes|scripts/boot: --processes wants a value
--add|scripts/boot: --add wants FILE[:PATH]
--add @F:/usr/../etc/passwd|scripts/boot: --add @F:/usr/../etc/passwd: the path /usr/../etc/passwd holds ".."
--add @F:/usr/bin/..|scripts/boot: --add @F:/usr/bin/..: the path /usr/bin/.. holds ".."
--add @F:usr/bin/x|scripts/boot: --add @F:usr/bin/x: the path usr/bin/x is not absolute
--add @F:/tmp/x|scripts/boot: --add @F:/tmp/x: the path /tmp/x is under /proc, /sys or /tmp, which the boot mounts over
--add @F:/usr/bin/|scripts/boot: --add @F:/usr/bin/: the path /usr/bin/ names a directory
--add /nonexistent/prog|scripts/boot: --add /nonexistent/prog: /nonexistent/prog is no readable file
EOF_TABLE
exit $failed
