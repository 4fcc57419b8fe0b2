#!/bin/bash
# make-board.sh --out DIR --busybox FILE --sysroot DIR
#               --warden FILE --main FILE [--tool FILE]... [--module FILE]...
#               [--kernel-module FILE]... [--file SOURCE=PATH]...
# Builds the ARM board's root file system in DIR/rootfs and packs it into
# DIR/initrd.gz: the armel busybox and its applets, the stand-ins and settings
# of files/ with the board's own (board/) over them, warden as /sbin/warden,
# the camera application as /bin/main, the tools in /usr/bin, the modules in
# /lib/modules (a --kernel-module only where the kernel built it as one),
# --file copies (PATH inside the image, mode kept, what was there replaced),
# and every shared library the programs need, those among the --file copies
# too (looked up in their run path, then the sysroot). Safe to run again: DIR
# is rebuilt from scratch. DIR/make-board.args keeps the arguments, for the
# same image again with files of one's own.
set -eu
args=("$@")
out= busybox= sysroot= warden= main=
tools=() modules=() files=()
while [ $# -gt 0 ]; do
	case $1 in
	--out) out=$2 ;;
	--busybox) busybox=$2 ;;
	--sysroot) sysroot=$2 ;;
	--warden) warden=$2 ;;
	--main) main=$2 ;;
	--tool) tools+=("$2") ;;
	--module) modules+=("$2") ;;
	--kernel-module) [ ! -f "$2" ] || modules+=("$2") ;;
	--file) files+=("$2") ;;
	*) echo "make-board.sh: unknown argument $1" >&2; exit 2 ;;
	esac
	shift 2
done
[ -n "$out" ] && [ -n "$busybox" ] && [ -d "$sysroot" ] && [ -n "$warden" ] && [ -n "$main" ] ||
	{ echo "make-board.sh: missing arguments" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

root=$out/rootfs
rm -rf "$out"
mkdir -p "$out"
printf '%s\0' "${args[@]}" >"$out/make-board.args"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,dev,proc,sys,tmp,var,root,lib/modules}
chmod 1777 "$root/tmp"
cp "$busybox" "$root/bin/busybox"
# The applet list comes from the board's busybox, which only runs emulated here.
for applet in $(qemu-arm-static "$root/bin/busybox" --list-full); do
	[ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
# The stand-ins and settings replace the applets of the same name; the
# board's replace the sandbox's.
for layer in "$here/files" "$here/board"; do
	(cd "$layer" && find . -type f) | while read -r f; do
		rm -f "$root/$f"
		mkdir -p "$(dirname "$root/$f")"
		cp -p "$layer/$f" "$root/$f"
	done
done

# Debug information only takes the board's memory.
install_program() {
	rm -f "$2"
	arm-linux-gnueabi-strip --strip-debug -o "$2" "$1"
}
install_program "$warden" "$root/sbin/warden"
install_program "$main" "$root/bin/main"
for t in "${tools[@]}"; do
	install_program "$t" "$root/usr/bin/$(basename "$t")"
done
for m in "${modules[@]}"; do
	cp "$m" "$root/lib/modules/"
done
# Within the image only: a link on the way (an applet's, to /bin/busybox)
# would lead to this machine's own files.
for f in "${files[@]}"; do
	dest=${f#*=}
	case /$dest/ in
	*/../* | */./* | *//) echo "make-board.sh: --file $f: no such path in the image" >&2; exit 2 ;;
	esac
	dir=$root
	IFS=/ read -ra parts <<<"${dest%/*}"
	[ "${dest%/*}" != "$dest" ] || parts=()
	for p in "${parts[@]}"; do
		[ -n "$p" ] || continue
		dir=$dir/$p
		if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
			echo "make-board.sh: --file $f: ${dir#"$root"} is no directory of the image" >&2
			exit 2
		fi
		[ -d "$dir" ] || mkdir "$dir"
	done
	rm -f "$root/$dest"
	cp --preserve=mode "${f%%=*}" "$root/$dest"
done

# Each needed library once, in /lib, with the libraries it needs in turn.
copy_libs() {
	local file=$1 interp runpath name dir found
	interp=$(readelf -lW "$file" | sed -n 's/.*interpreter: \(.*\)\]$/\1/p')
	if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
		mkdir -p "$(dirname "$root$interp")"
		cp -L "$sysroot$interp" "$root$interp"
	fi
	runpath=$(readelf -dW "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' | tr ':' ' ')
	for name in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
		[ -e "$root/lib/$name" ] && continue
		found=
		for dir in $runpath "$sysroot/lib" "$sysroot/usr/lib"; do
			[ -f "$dir/$name" ] && { found=$dir/$name; break; }
		done
		[ -n "$found" ] || { echo "make-board.sh: $file needs $name, found nowhere" >&2; return 1; }
		install_program "$found" "$root/lib/$name"
		copy_libs "$found"
	done
}
# From the originals: their run paths name the build tree.
copy_libs "$warden"
copy_libs "$main"
for t in "${tools[@]}"; do copy_libs "$t"; done
for f in "${files[@]}"; do
	if [ "$(head -c 4 "${f%%=*}")" = $'\x7fELF' ]; then copy_libs "${f%%=*}"; fi
done

# Every file root's, as on the device, whoever built the image.
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -6 >"$out/initrd.gz"
