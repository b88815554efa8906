#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages).
# `install-deps.sh armel SYSROOT`: what the armel cross-build needs, with
# the armel OpenSSL unpacked into SYSROOT (the host's packages unchanged).
set -u
if [ "${1:-}" = armel ]; then
	sysroot=${2:?install-deps.sh armel SYSROOT}
	SUDO=
	[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
	need=()
	command -v arm-linux-gnueabi-g++ >/dev/null 2>&1 || need+=(g++-arm-linux-gnueabi gcc-arm-linux-gnueabi)
	command -v qemu-arm >/dev/null 2>&1 || need+=(qemu-user)
	command -v gdb-multiarch >/dev/null 2>&1 || need+=(gdb-multiarch)
	[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
	fresh=0
	if ! dpkg --print-foreign-architectures | grep -qx armel; then
		$SUDO dpkg --add-architecture armel || exit 1
		fresh=1
	fi
	if [ ${#need[@]} -gt 0 ] || [ $fresh -eq 1 ] || [ ! -f "$sysroot/usr/lib/arm-linux-gnueabi/libcrypto.a" ]; then
		$SUDO apt-get update -qq || exit 1
	fi
	if [ ${#need[@]} -gt 0 ]; then
		echo "installing: ${need[*]}"
		DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" || exit 1
	fi
	if [ ! -f "$sysroot/usr/lib/arm-linux-gnueabi/libcrypto.a" ]; then
		mkdir -p "$sysroot/debs" || exit 1
		(cd "$sysroot/debs" && apt-get download libssl-dev:armel libssl3:armel) || exit 1
		for d in "$sysroot"/debs/*.deb; do dpkg -x "$d" "$sysroot" || exit 1; done
	fi
	exit 0
fi
need=()
fuzzer=0
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v clang++ >/dev/null 2>&1 || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 || fuzzer=1
command -v objdump >/dev/null 2>&1 || need+=(binutils)
command -v ld.lld >/dev/null 2>&1 || need+=(lld)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
# Compressed core files deflate through zlib.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v tshark >/dev/null 2>&1 || need+=(tshark)
# Partitioned disk images of the storage tests: sfdisk cuts them, partx reads them.
command -v sfdisk >/dev/null 2>&1 || need+=(fdisk)
command -v partx >/dev/null 2>&1 || need+=(util-linux)
# The storage graph's exports are read back by xmllint and dot.
command -v xmllint >/dev/null 2>&1 || need+=(libxml2-utils)
command -v dot >/dev/null 2>&1 || need+=(graphviz)
# UFS images: makefs makes them, sleuthkit reads them back.
command -v makefs >/dev/null 2>&1 || need+=(makefs)
command -v fsstat >/dev/null 2>&1 || need+=(sleuthkit)
# ISO 9660 images: genisoimage and xorriso make them, isoinfo reads them back.
command -v genisoimage >/dev/null 2>&1 || need+=(genisoimage)
command -v xorriso >/dev/null 2>&1 || need+=(xorriso)
# FAT images: mkfs.fat and mtools make them, fsck.fat and mtools read them back.
command -v mkfs.fat >/dev/null 2>&1 || need+=(dosfstools)
command -v mcopy >/dev/null 2>&1 || need+=(mtools)
# The NFS peer of the namespace tests: nfs-ganesha with its VFS back end.
command -v ganesha.nfsd >/dev/null 2>&1 || need+=(nfs-ganesha)
[ -n "$(ls /usr/lib/*/ganesha/libfsalvfs.so 2>/dev/null)" ] || need+=(nfs-ganesha-vfs)
# The IPsec peer of the namespace tests: scapy under the system's interpreter.
/usr/bin/python3 -c "import scapy.layers.ipsec" >/dev/null 2>&1 || need+=(python3-scapy)
command -v ping >/dev/null 2>&1 || need+=(iputils-ping)
command -v arping >/dev/null 2>&1 || need+=(arping)
# The terminal tests type at build/tools/kpty with expect.
command -v expect >/dev/null 2>&1 || need+=(expect)
# User mode: the CPU emulator and the cross toolchain of usr/.
[ -f /usr/include/unicorn/unicorn.h ] || need+=(libunicorn-dev)
command -v arm-none-eabi-gcc >/dev/null 2>&1 || need+=(gcc-arm-none-eabi)
[ -d /usr/lib/picolibc/arm-none-eabi ] || need+=(picolibc-arm-none-eabi)
[ ${#need[@]} -eq 0 ] && [ $fuzzer -eq 0 ] && exit 0
SUDO=
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
$SUDO apt-get update -qq || exit 1

# The fuzzer runtime of the release's clang: the unversioned package where
# the release has one, else the one named by clang's major version.
has() { [ -n "$(apt-cache show "$1" 2>/dev/null)" ]; }
if [ $fuzzer -eq 1 ]; then
	if has libclang-rt-dev; then
		need+=(libclang-rt-dev)
	else
		v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
		[ -n "$v" ] || v=$(apt-cache policy clang 2>/dev/null |
			sed -n 's/^ *Candidate: *\([0-9]*:\)\{0,1\}\([0-9]*\).*/\2/p' | head -n 1)
		if [ -n "$v" ] && has "libclang-rt-$v-dev"; then
			need+=("libclang-rt-$v-dev")
		else
			echo "install-deps: no clang fuzzer runtime package found; make fuzz will not link" >&2
		fi
	fi
fi
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
