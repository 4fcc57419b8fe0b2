# Shared by scripts/test and scripts/boot.

# Debian packages the build and the tests need.
TEST_PACKAGES=(
	cmake ninja-build g++ googletest
	gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
	qemu-user-static iproute2 busybox-static dnsmasq-base pkg-config
)

# The qemu bed: Debian's amd64 kernel with the headers of the same version, in one call.
QEMU_PACKAGES=(
	linux-image-amd64 linux-headers-amd64 qemu-system-x86 cpio make kmod
)

# The armel C library itself (not only the cross one): its gconv modules let
# iconv work under qemu-arm-static.
ARMEL_PACKAGES=(
	libc6:armel
)

# Debian packages only the benchmarks under bench/ need (peers to compare with).
BENCH_PACKAGES=(
	libspeexdsp-dev
	libevent-dev
	libuv1-dev
	pkg-config
	libc-ares-dev
	dbus
	libdbus-1-dev
	libzmq3-dev
	zlib1g-dev
)

# Installs whichever of the named packages are missing.
install_packages() {
	local missing=()
	local p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "installing: ${missing[*]}"
	local sudo=
	[ "$(id -u)" -ne 0 ] && sudo=sudo
	case " ${missing[*]}" in
	*:armel*) dpkg --print-foreign-architectures | grep -qx armel ||
		$sudo dpkg --add-architecture armel || return 1 ;;
	esac
	$sudo apt-get update -q &&
		DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
