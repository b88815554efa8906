// The memory veto asked before a cloned route is made: free pages below the
// severe mark, or the kernel map's free bytes below 1/32 (at most 10 MB) of
// its size, give ENOBUFS; below 1/16 (at most 20 MB) ENOMEM.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

KTEST(VmVeto, LimitsFollowTheKernelMapsSize)
{
	const unsigned long size = vm_kmem_size;
	const unsigned int map_free = vm_kmem_map_free;
	const struct vmmeter saved = cnt;
	constexpr unsigned long MB = 1024 * 1024;
	struct {
		unsigned long size, free;
		int want;
	} cases[] = {
		{256 * MB, 8 * MB - 1, ENOBUFS}, {256 * MB, 8 * MB, ENOMEM}, {256 * MB, 16 * MB - 1, ENOMEM},
		{256 * MB, 16 * MB, 0},
		// 1 GB: the caps, 10 and 20 MB.
		{1024 * MB, 10 * MB - 1, ENOBUFS}, {1024 * MB, 10 * MB, ENOMEM}, {1024 * MB, 20 * MB - 1, ENOMEM},
		{1024 * MB, 20 * MB, 0},
	};
	cnt.v_free_severe = 0;
	for (const auto &c : cases) {
		vm_kmem_size = c.size;
		vm_kmem_map_free = (unsigned int)c.free;
		KT_EXPECT_EQ(vm_map_veto(), c.want);
	}
	// Plenty of kernel map, but free and cached pages below the severe mark.
	vm_kmem_size = 256 * MB;
	vm_kmem_map_free = 200 * MB;
	cnt.v_free_severe = cnt.v_free_count + cnt.v_cache_count + 1;
	KT_EXPECT_EQ(vm_map_veto(), ENOBUFS);
	cnt = saved;
	vm_kmem_size = size;
	vm_kmem_map_free = map_free;
	KT_EXPECT_EQ(vm_map_veto(), 0);
}
