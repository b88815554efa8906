// The vnode pager over the tests' memory file system: the object's life
// with its vnode, size changes, and pages read and written through the
// default get-pages and put-pages operations.
#include "machine/vmparam.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"
#include "sys/vm/vm_pageout.h"
#include "sys/vm/vm_pager.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_sysctl.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/vm/kt_wait.h"

namespace {

uint8_t file_byte(uint64_t off) { return (uint8_t)(off * 7 + 1); }

// A file "/f" of size bytes, open for reading and writing, and its vnode
// (referenced).
struct pager_world {
	struct mount *mp;
	struct vnode *root, *vp = nullptr;
	struct ktfs_node *np;
	int fd;
	explicit pager_world(uint64_t size)
	{
		root = ktfs_make_root(&mp);
		np = ktfs_add(mp, ktfs_root_node(mp), "f", VREG);
		np->data = (char *)malloc(size > 0 ? size : 1, M_TEMP, M_WAITOK | M_ZERO);
		np->size = size;
		for (uint64_t i = 0; i < size; i++)
			np->data[i] = (char)file_byte(i);
		fd = kt_vn_openfd("/f", O_RDWR, 0);
		kt_namei("/f", NAMEI_LOOKUP, 0, &vp);
	}
	~pager_world()
	{
		if (fd >= 0)
			kern_close(curthread, fd);
		if (vp != nullptr) {
			// Reclaimed, the file's object takes its pages with it.
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
			vgone(vp);
			VOP_UNLOCK(vp, 0, curthread);
			vrele(vp);
		}
		vrele(root);
	}
	struct vm_object *obj() const { return vp->v_object; }
	// Closed and reclaimed (the vnode stays referenced).
	void reclaim()
	{
		kern_close(curthread, fd);
		fd = -1;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
		vgone(vp);
		VOP_UNLOCK(vp, 0, curthread);
	}
};

// A resident page of obj at pindex filled with fill, valid, dirty as given.
struct vm_page *resident(struct vm_object *obj, uint64_t pindex, uint8_t fill, uint8_t dirty)
{
	struct vm_page *m = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL);
	if (m == nullptr)
		return nullptr;
	m->flags &= (uint16_t)~PG_ZERO;
	memset((void *)phystov_direct(VM_PAGE_TO_PHYS(m)), fill, PAGE_SIZE);
	m->valid = VM_PAGE_BITS_ALL;
	m->dirty = dirty;
	return m;
}

const uint8_t *bytes_of(struct vm_page *m) { return (const uint8_t *)phystov_direct(VM_PAGE_TO_PHYS(m)); }

bool all_are(const uint8_t *p, int n, uint8_t v)
{
	for (int i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

} // namespace

KTEST(VnodePager, AnOpenFileHasOneObjectThatGoesWithItsVnode)
{
	pager_world w(10000);
	KT_ASSERT_TRUE(w.fd >= 0);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	KT_EXPECT_EQ(obj->type, OBJT_VNODE);
	KT_EXPECT_TRUE(obj->handle == w.vp);
	KT_EXPECT_EQ(obj->un_pager.vnp_size, 10000);
	KT_EXPECT_EQ(obj->size, 3u);
	// Only the vnode's link holds it.
	KT_EXPECT_EQ(obj->ref_count, 0);
	int fd2 = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_EXPECT_TRUE(w.obj() == obj);
	kern_close(curthread, fd2);
	// A mapping's reference holds the vnode too, and gives both back.
	int uses = w.vp->v_usecount;
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_VNODE, w.vp, 10000, 0, 0) == obj);
	KT_EXPECT_EQ(obj->ref_count, 1);
	KT_EXPECT_EQ(w.vp->v_usecount, uses + 1);
	vm_object_deallocate(obj);
	KT_EXPECT_EQ(obj->ref_count, 0);
	KT_EXPECT_EQ(w.vp->v_usecount, uses);
	KT_EXPECT_TRUE(w.obj() == obj);
	// Reclaiming the vnode ends the object and its pages.
	KT_ASSERT_TRUE(resident(obj, 1, 0x11, 0) != nullptr);
	w.reclaim();
	KT_EXPECT_TRUE(w.vp->v_object == nullptr);

}

KTEST(VnodePager, CuttingTheSizeZeroesTheTailOfTheLastPageAndDropsThoseAbove)
{
	struct cut_case {
		uint8_t dirty_before;
		uint8_t dirty_after;
	};
	// A page with any dirty part becomes wholly dirty; a clean one stays
	// clean.
	const cut_case cases[] = {{0x01, VM_PAGE_BITS_ALL}, {0, 0}};
	for (const cut_case &c : cases) {
		pager_world w(10000);
		struct vm_object *obj = w.obj();
		KT_ASSERT_TRUE(obj != nullptr);
		struct vm_page *m0 = resident(obj, 0, 0xab, 0);
		struct vm_page *m1 = resident(obj, 1, 0xab, c.dirty_before);
		KT_ASSERT_TRUE(m0 != nullptr && m1 != nullptr);
		KT_ASSERT_TRUE(resident(obj, 2, 0xab, VM_PAGE_BITS_ALL) != nullptr);
		vnode_pager_setsize(w.vp, 5000);
		KT_EXPECT_EQ(obj->un_pager.vnp_size, 5000);
		KT_EXPECT_EQ(obj->size, 2u);
		KT_EXPECT_TRUE(vm_page_lookup(obj, 2) == nullptr);
		KT_EXPECT_TRUE(vm_page_lookup(obj, 1) == m1);
		KT_EXPECT_TRUE(all_are(bytes_of(m1), 5000 - 4096, 0xab));
		KT_EXPECT_TRUE(all_are(bytes_of(m1) + (5000 - 4096), 4096 * 2 - 5000, 0));
		KT_EXPECT_EQ(m1->valid, VM_PAGE_BITS_ALL);
		KT_EXPECT_EQ(m1->dirty, c.dirty_after);
		KT_EXPECT_TRUE(all_are(bytes_of(m0), PAGE_SIZE, 0xab));
		// The same size again changes nothing; growing keeps the pages.
		vnode_pager_setsize(w.vp, 5000);
		KT_EXPECT_TRUE(vm_page_lookup(obj, 1) == m1);
		vnode_pager_setsize(w.vp, 20000);
		KT_EXPECT_EQ(obj->size, 5u);
		KT_EXPECT_TRUE(vm_page_lookup(obj, 1) == m1);
	}
}

KTEST(VnodePager, TruncateThroughTheFileSystemResizesTheObject)
{
	pager_world w(10000);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	KT_ASSERT_TRUE(resident(obj, 2, 0xab, 0) != nullptr);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 5000;
	vn_lock(w.vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	KT_EXPECT_EQ(VOP_SETATTR(w.vp, &va, curthread->td_ucred, curthread), 0);
	VOP_UNLOCK(w.vp, 0, curthread);
	KT_EXPECT_EQ(obj->un_pager.vnp_size, 5000);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 2) == nullptr);
}

KTEST(VnodePager, PagesPutPastTheEndOfTheFileAreBad)
{
	struct put_case {
		uint64_t first;          // index of the first of four pages
		int result;
		int rtvals[4];
		int bytes_written;
	};
	// The file (5000 bytes) ends in the second page; then before the range.
	const put_case cases[] = {
	    {0, VM_PAGER_OK, {VM_PAGER_OK, VM_PAGER_OK, VM_PAGER_BAD, VM_PAGER_BAD}, 5000},
	    {2, VM_PAGER_BAD, {VM_PAGER_BAD, VM_PAGER_BAD, VM_PAGER_BAD, VM_PAGER_BAD}, 0},
	};
	for (const put_case &c : cases) {
		pager_world w(5000);
		struct vm_object *obj = w.obj();
		KT_ASSERT_TRUE(obj != nullptr);
		struct vm_page *m[4];
		for (int i = 0; i < 4; i++) {
			m[i] = resident(obj, c.first + (uint64_t)i, (uint8_t)(0x40 + i), VM_PAGE_BITS_ALL);
			KT_ASSERT_TRUE(m[i] != nullptr);
		}
		int writes = w.np->writes;
		u_int outs = cnt.v_vnodepgsout;
		int rt[4];
		vnode_pager_putpages(obj, m, 4, VM_PAGER_PUT_SYNC, rt);
		for (int i = 0; i < 4; i++)
			KT_EXPECT_EQ(rt[i], c.rtvals[i]);
		KT_EXPECT_EQ(w.np->size, 5000u);
		if (c.bytes_written == 0) {
			KT_EXPECT_EQ(w.np->writes, writes);
			continue;
		}
		KT_EXPECT_EQ(w.np->writes, writes + 1);
		KT_EXPECT_EQ(w.np->write_len[writes], c.bytes_written);
		KT_EXPECT_TRUE(w.np->last_ioflag & IO_SYNC);
		KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data, 4096, 0x40));
		KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + 4096, 5000 - 4096, 0x41));
		// What was written is clean: the file holds it now.
		KT_EXPECT_EQ(m[0]->dirty, 0);
		KT_EXPECT_EQ(m[1]->dirty, 0);
		KT_EXPECT_GE(cnt.v_vnodepgsout - outs, 2u);
	}
}

KTEST(VnodePager, AReadFillsTheWantedPageAndZeroesPastTheEnd)
{
	pager_world w(5000);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[2];
	for (int i = 0; i < 2; i++) {
		m[i] = resident(obj, (uint64_t)i, 0xee, 0);
		KT_ASSERT_TRUE(m[i] != nullptr);
		m[i]->valid = 0;
	}
	KT_EXPECT_EQ(vnode_pager_getpages(obj, m, 2, 1), VM_PAGER_OK);
	// Pages other than the wanted one are let go.
	KT_EXPECT_TRUE(vm_page_lookup(obj, 0) == nullptr);
	struct vm_page *p = m[1];
	KT_EXPECT_EQ(p->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_EQ(p->dirty, 0);
	bool same = true;
	for (int i = 0; i < 5000 - 4096; i++)
		same = same && bytes_of(p)[i] == file_byte(4096 + (uint64_t)i);
	KT_EXPECT_TRUE(same);
	KT_EXPECT_TRUE(all_are(bytes_of(p) + (5000 - 4096), 4096 * 2 - 5000, 0));
	// Past the end of the file there is nothing to read.
	struct vm_page *past = resident(obj, 2, 0xee, 0);
	KT_ASSERT_TRUE(past != nullptr);
	past->valid = 0;
	KT_EXPECT_EQ(vnode_pager_getpages(obj, &past, 1, 0), VM_PAGER_BAD);
}

namespace {

// Pages made by resident() come busy; cleaning waits for busy pages.
void unbusy(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
}

void clean_locked(struct vnode *vp, struct vm_object *obj, uint64_t start, uint64_t end)
{
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vm_object_page_clean(obj, start, end, OBJPC_SYNC);
	VOP_UNLOCK(vp, 0, curthread);
}

} // namespace

// Cleaning writes the dirty pages back as one run each and leaves them
// clean, the clean ones untouched; with everything clean the object and
// its vnode are no longer marked dirty, and a second clean writes nothing.
KTEST(VnodePager, CleaningWritesDirtyPagesBackAndMarksThemClean)
{
	pager_world w(3 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[3] = {resident(obj, 0, 0x55, VM_PAGE_BITS_ALL), resident(obj, 1, 0x66, 0),
	    resident(obj, 2, 0x77, VM_PAGE_BITS_ALL)};
	for (struct vm_page *p : m) {
		KT_ASSERT_TRUE(p != nullptr);
		unbusy(p);
	}
	vm_object_set_writeable_dirty(obj);
	KT_EXPECT_TRUE(w.vp->v_iflag & VI_PAGESDIRTY);
	int writes = w.np->writes;
	clean_locked(w.vp, obj, 0, 0);
	KT_EXPECT_EQ(w.np->writes, writes + 2);
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data, PAGE_SIZE, 0x55));
	KT_EXPECT_EQ((uint8_t)w.np->data[PAGE_SIZE], file_byte(PAGE_SIZE));
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + 2 * PAGE_SIZE, PAGE_SIZE, 0x77));
	KT_EXPECT_EQ(m[0]->dirty, 0);
	KT_EXPECT_EQ(m[2]->dirty, 0);
	KT_EXPECT_EQ(obj->flags & OBJ_MIGHTBEDIRTY, 0);
	KT_EXPECT_EQ(w.vp->v_iflag & VI_PAGESDIRTY, 0u);
	vm_object_set_writeable_dirty(obj);
	clean_locked(w.vp, obj, 0, 0);
	KT_EXPECT_EQ(w.np->writes, writes + 2);
}

// A part of the object: only its dirty pages go, and the object stays
// marked dirty for the rest.
KTEST(VnodePager, CleaningARangeLeavesTheRestDirty)
{
	pager_world w(3 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *a = resident(obj, 0, 0x21, VM_PAGE_BITS_ALL), *b = resident(obj, 2, 0x22, VM_PAGE_BITS_ALL);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	unbusy(a);
	unbusy(b);
	vm_object_set_writeable_dirty(obj);
	clean_locked(w.vp, obj, 2, 3);
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + 2 * PAGE_SIZE, PAGE_SIZE, 0x22));
	KT_EXPECT_EQ((uint8_t)w.np->data[0], file_byte(0));
	KT_EXPECT_EQ(a->dirty, VM_PAGE_BITS_ALL);
	KT_EXPECT_TRUE(obj->flags & OBJ_MIGHTBEDIRTY);
}

// A directory gets an object only while vfs.vmiodirenable is set.
KTEST(VnodePager, ADirectoryHasAnObjectOnlyWithVmioDirectories)
{
	pager_world w(PAGE_SIZE);
	int saved = kt_sysctl_get_int("vfs.vmiodirenable");
	for (int on : {0, 1}) {
		KT_ASSERT_EQ(kt_sysctl_set_int("vfs.vmiodirenable", on), 0);
		KT_ASSERT_TRUE(w.root->v_object == nullptr);
		KT_EXPECT_EQ(vnode_create_vobject(w.root, 0, curthread), 0);
		KT_EXPECT_EQ(w.root->v_object != nullptr, on == 1);
		vn_lock(w.root, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
		vnode_destroy_vobject(w.root);
		VOP_UNLOCK(w.root, 0, curthread);
	}
	kt_sysctl_set_int("vfs.vmiodirenable", saved);
}

// Cleaning with and without the sequential pre-pass: dirty pages go out in
// runs, one write a run; a no-sync page is left (and the object stays
// marked dirty); a range writes its own pages.
KTEST(VnodePager, CleaningWritesRunsWithOrWithoutThePrePass)
{
	struct run_clean_case {
		const char *dirty;     // per page: 'd' dirty, 'n' dirty and no-sync, '.' clean
		int flush_flags;       // vm.msync_flush_flags
		int req;               // request flags
		uint64_t start, end;
		int writes;
		bool still_dirty;      // object still marked possibly dirty
	};
	const run_clean_case cases[] = {
	    {"dddddd", 1, OBJPC_SYNC, 0, 0, 1, false},
	    {"dddddd", 0, OBJPC_SYNC, 0, 0, 1, false},
	    {"dddddd", 3, OBJPC_SYNC, 0, 0, 1, false},
	    {"ddd.dd", 1, OBJPC_SYNC, 0, 0, 2, false},
	    {"ddd.dd", 0, OBJPC_SYNC, 0, 0, 2, false},
	    {".n.d..", 1, OBJPC_SYNC | OBJPC_NOSYNC, 0, 0, 1, true},
	    {".n.d..", 0, OBJPC_SYNC | OBJPC_NOSYNC, 0, 0, 1, true},
	    {"d.dd.d", 1, OBJPC_SYNC, 2, 4, 1, true},
	    {"d.dd.d", 0, OBJPC_SYNC, 2, 4, 1, true},
	};
	int saved = kt_sysctl_get_int("vm.msync_flush_flags");
	for (const run_clean_case &c : cases) {
		const int npages = (int)strlen(c.dirty);
		pager_world w((uint64_t)npages * PAGE_SIZE);
		struct vm_object *obj = w.obj();
		KT_ASSERT_TRUE(obj != nullptr);
		struct vm_page *m[8];
		for (int i = 0; i < npages; i++) {
			m[i] = resident(obj, (uint64_t)i, (uint8_t)(0xa0 + i), c.dirty[i] == '.' ? 0 : VM_PAGE_BITS_ALL);
			KT_ASSERT_TRUE(m[i] != nullptr);
			if (c.dirty[i] == 'n')
				m[i]->flags |= PG_NOSYNC;
			unbusy(m[i]);
		}
		vm_object_set_writeable_dirty(obj);
		KT_ASSERT_EQ(kt_sysctl_set_int("vm.msync_flush_flags", c.flush_flags), 0);
		int writes = w.np->writes;
		vn_lock(w.vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
		vm_object_page_clean(obj, c.start, c.end, c.req);
		VOP_UNLOCK(w.vp, 0, curthread);
		KT_EXPECT_EQ(w.np->writes - writes, c.writes);
		uint64_t end = c.end == 0 ? (uint64_t)npages : c.end;
		for (int i = 0; i < npages; i++) {
			bool in = (uint64_t)i >= c.start && (uint64_t)i < end;
			bool written = in && c.dirty[i] == 'd';
			KT_EXPECT_EQ(m[i]->dirty != 0, !written && c.dirty[i] != '.');
			KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + i * PAGE_SIZE, 1, (uint8_t)(0xa0 + i)) == written);
		}
		KT_EXPECT_EQ((obj->flags & OBJ_MIGHTBEDIRTY) != 0, c.still_dirty);
	}
	kt_sysctl_set_int("vm.msync_flush_flags", saved);
}

// A write that fails leaves the page dirty and the object marked, so that
// the next clean writes it.
KTEST(VnodePager, ACleanWhoseWriteFailsLeavesTheObjectDirty)
{
	pager_world w(2 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m = resident(obj, 1, 0x6b, VM_PAGE_BITS_ALL);
	KT_ASSERT_TRUE(m != nullptr);
	unbusy(m);
	vm_object_set_writeable_dirty(obj);
	w.np->write_error = EIO;
	clean_locked(w.vp, obj, 0, 0);
	KT_EXPECT_NE(m->dirty, 0);
	KT_EXPECT_TRUE(obj->flags & OBJ_MIGHTBEDIRTY);
	w.np->write_error = 0;
	clean_locked(w.vp, obj, 0, 0);
	KT_EXPECT_EQ(m->dirty, 0);
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + PAGE_SIZE, PAGE_SIZE, 0x6b));
	KT_EXPECT_EQ(obj->flags & OBJ_MIGHTBEDIRTY, 0);
}

// A file's vnode reclaimed while its object holds a dirty page: the page
// reaches the file before the object goes.
KTEST(VnodePager, AReclaimedFileKeepsWhatItsDirtyPagesHeld)
{
	pager_world w(10000);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m = resident(obj, 1, 0x3c, VM_PAGE_BITS_ALL);
	KT_ASSERT_TRUE(m != nullptr);
	unbusy(m);
	vm_object_set_writeable_dirty(obj);
	w.reclaim();
	KT_EXPECT_TRUE(w.vp->v_object == nullptr);
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + PAGE_SIZE, PAGE_SIZE, 0x3c));
	KT_EXPECT_EQ((uint8_t)w.np->data[0], file_byte(0));
}

// The file reclaimed (a forced unmount) while mappings hold its object:
// what they wrote reaches the file, the object lives on dead, and each of
// its references, taken before or after, gives its vnode reference back
// as it goes.
KTEST(VnodePager, ReferencesOfADeadObjectGiveTheirVnodeBack)
{
	pager_world w(10000);
	struct vm_object *obj = vnode_pager_alloc(w.vp, 10000, 0, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m = resident(obj, 1, 0x3c, VM_PAGE_BITS_ALL);
	KT_ASSERT_TRUE(m != nullptr);
	unbusy(m);
	vm_object_set_writeable_dirty(obj);
	w.reclaim();
	KT_EXPECT_TRUE(w.vp->v_object == nullptr);
	KT_ASSERT_EQ(obj->type, OBJT_DEAD);
	KT_EXPECT_TRUE(all_are((const uint8_t *)w.np->data + PAGE_SIZE, PAGE_SIZE, 0x3c));
	int uses = w.vp->v_usecount;
	vm_object_reference(obj);   // a fork of the mapping
	KT_EXPECT_EQ(w.vp->v_usecount, uses + 1);
	vm_object_deallocate(obj);
	KT_EXPECT_EQ(w.vp->v_usecount, uses);
	KT_EXPECT_EQ(obj->ref_count, 1);
	vm_object_deallocate(obj);
	KT_EXPECT_EQ(w.vp->v_usecount, uses - 1);
}

// A vnode being reclaimed reads nothing; the pages handed with the wanted
// one go rather than stay busy for faults to wait on.
KTEST(VnodePager, ADoomedVnodeLetsTheClusterGo)
{
	pager_world w(4 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	struct vm_page *m[3];
	for (int i = 0; i < 3; i++) {
		m[i] = resident(obj, (uint64_t)i, 0xee, 0);
		KT_ASSERT_TRUE(m[i] != nullptr);
		m[i]->valid = 0;
	}
	w.vp->v_iflag |= VI_DOOMED;
	KT_EXPECT_EQ(vnode_pager_getpages(obj, m, 3, 1), VM_PAGER_BAD);
	w.vp->v_iflag &= ~VI_DOOMED;
	KT_EXPECT_TRUE(vm_page_lookup(obj, 0) == nullptr);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 1) == m[1]);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 2) == nullptr);
}

namespace {

uint8_t racing_fill = 0x5a;

// A write of the file's second page landing after a read took the old
// bytes: the file system's store changes and its resident pages are told.
void vp_write_after_read(struct ktfs_node *np, struct vnode *vp, int64_t off, int len)
{
	np->after_read = nullptr;
	if (off > PAGE_SIZE || off + len <= PAGE_SIZE)
		return;
	memset(np->data + PAGE_SIZE, racing_fill, PAGE_SIZE);
	vnode_pager_copy_in(vp, PAGE_SIZE, np->data + PAGE_SIZE, PAGE_SIZE);
}

} // namespace

// A page-in that a write overtakes reads the page again: it must not keep
// the bytes the write replaced.
KTEST(VnodePager, APageInOvertakenByAWriteHoldsTheNewBytes)
{
	pager_world w(2 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m = resident(obj, 1, 0xee, 0);
	KT_ASSERT_TRUE(m != nullptr);
	m->valid = 0;
	w.np->after_read = vp_write_after_read;
	KT_EXPECT_EQ(vnode_pager_getpages(obj, &m, 1, 0), VM_PAGER_OK);
	KT_EXPECT_TRUE(w.np->after_read == nullptr);
	KT_EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_TRUE(all_are(bytes_of(m), PAGE_SIZE, racing_fill));
}

// 16 KB blocks (four pages): the pages the file keeps contiguously around
// page 5 (block 1) on its disk, cut at the file's last page.
KTEST(VnodePager, HasPageCountsThePagesAroundItOnTheDisk)
{
	static const int64_t dense[] = {100, 132, 164, 196}, hole[] = {100, -1, 164, 196}, split[] = {100, 132, 500, 532};
	struct has_case {
		const int64_t *blocks;
		uint64_t size;
		uint64_t pindex;
		bool has;
		int before, after;
	};
	const has_case cases[] = {
	    {dense, 16 * PAGE_SIZE, 5, true, 1 * 4 + 1, 2 * 4 + 2},
	    {dense, 14 * PAGE_SIZE - 100, 5, true, 5, 13 - 5},
	    {split, 16 * PAGE_SIZE, 5, true, 5, 0 * 4 + 2},
	    {hole, 16 * PAGE_SIZE, 5, false, 0, 0},
	    {dense, 16 * PAGE_SIZE, 16, false, 0, 0},
	};
	for (const has_case &c : cases) {
		pager_world w(c.size);
		w.mp->mnt_stat.f_iosize = 16384;
		w.np->blocks = c.blocks;
		w.np->nblocks = 4;
		int before = -1, after = -1;
		KT_EXPECT_EQ(vnode_pager_haspage(w.obj(), c.pindex, &before, &after), c.has);
		if (c.has) {
			KT_EXPECT_EQ(before, c.before);
			KT_EXPECT_EQ(after, c.after);
		}
	}
}

// A cluster handed to the reader: only the run of the disk that holds the
// wanted page is read, in one read; the pages of other runs go. The file's
// last page is valid up to its end and zero after it.
KTEST(VnodePager, AClusterReadTakesTheWantedPagesRunInOneRead)
{
	static const int64_t blocks[] = {8, 16, 24, 32, 40, 200, 56, 64};
	struct run_case {
		int reqpage;
		int first, last;   // the pages read
	};
	const run_case cases[] = {{2, 0, 4}, {6, 6, 7}, {5, 5, 5}};
	const uint64_t size = 8 * PAGE_SIZE - 1000;
	for (const run_case &c : cases) {
		pager_world w(size);
		w.mp->mnt_stat.f_iosize = PAGE_SIZE;
		w.np->blocks = blocks;
		w.np->nblocks = 8;
		struct vm_object *obj = w.obj();
		struct vm_page *m[8];
		for (int i = 0; i < 8; i++) {
			m[i] = resident(obj, (uint64_t)i, 0xee, 0);
			KT_ASSERT_TRUE(m[i] != nullptr);
			m[i]->valid = 0;
		}
		int reads = w.np->reads;
		KT_EXPECT_EQ(vnode_pager_getpages(obj, m, 8, c.reqpage), VM_PAGER_OK);
		KT_EXPECT_EQ(w.np->reads, reads + 1);
		for (int i = 0; i < 8; i++) {
			struct vm_page *p = vm_page_lookup(obj, (uint64_t)i);
			if (i < c.first || i > c.last) {
				KT_EXPECT_TRUE(p == nullptr);
				continue;
			}
			KT_ASSERT_TRUE(p == m[i]);
			int n = i == 7 ? (int)(size - 7 * PAGE_SIZE) : (int)PAGE_SIZE;
			bool same = true;
			for (int j = 0; j < n; j++)
				same = same && bytes_of(p)[j] == file_byte((uint64_t)i * PAGE_SIZE + (uint64_t)j);
			KT_EXPECT_TRUE(same);
			KT_EXPECT_EQ(p->dirty, 0);
			if (i == 7) {
				KT_EXPECT_TRUE(p->valid != 0 && p->valid != VM_PAGE_BITS_ALL);
				KT_EXPECT_TRUE(all_are(bytes_of(p) + n, (int)PAGE_SIZE - n, 0));
			} else {
				KT_EXPECT_EQ(p->valid, VM_PAGE_BITS_ALL);
			}
			// The others are ready for whoever wants them.
			if (i != c.reqpage)
				KT_EXPECT_EQ(p->flags & PG_BUSY, 0);
		}
	}
}

namespace {

// A shortage no scan can end (a cache minimum beyond the board), while it
// lasts: the page daemon keeps scanning and laundering.
struct pager_shortage {
	u_int saved = cnt.v_cache_min;
	pager_shortage() { cnt.v_cache_min = cnt.v_page_count * 2; }
	~pager_shortage() { cnt.v_cache_min = saved; }
};

} // namespace

// The page daemon in a shortage writes a file's dirty inactive pages back
// through the file system, under the vnode's lock, taken without waiting.
KTEST(VnodePager, ThePageDaemonLaundersAFilesDirtyPages)
{
	pager_world w(4 * PAGE_SIZE);
	struct vm_object *obj = w.obj();
	KT_ASSERT_TRUE(obj != nullptr);
	for (int i = 0; i < 4; i++) {
		struct vm_page *m = resident(obj, (uint64_t)i, (uint8_t)(0x90 + i), VM_PAGE_BITS_ALL);
		KT_ASSERT_TRUE(m != nullptr);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(m);
		vm_page_deactivate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	vm_object_set_writeable_dirty(obj);
	u_int outs = cnt.v_vnodepgsout;
	auto written = [&] {
		for (int i = 0; i < 4; i++)
			if (!all_are((const uint8_t *)w.np->data + i * PAGE_SIZE, PAGE_SIZE, (uint8_t)(0x90 + i)))
				return false;
		return true;
	};
	{
		pager_shortage s;
		KT_EXPECT_TRUE(kt_until(
		    [&] {
			    pagedaemon_wakeup();
			    return written();
		    },
		    120));
	}
	KT_EXPECT_GE(cnt.v_vnodepgsout - outs, 4u);
	KT_EXPECT_TRUE(kt_until([&] { return vm_pages_needed == 0; }));
}

static volatile int victim_go, victim_ready;

static void victim_body(void *)
{
	// Memory of its own, so that killing it would give some back.
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	uvaddr_t base = 0;
	if (vm_map_anon_find(vm, 0x10000000, 16 * PAGE_SIZE, VM_PROT_RW, &base) == 0)
		for (int i = 0; i < 16; i++) {
			void *p = pmap_user_translate(vm, (uvaddr_t)(base + i * PAGE_SIZE), VM_PROT_WRITE);
			if (p != nullptr)
				memset(p, 0x5a, PAGE_SIZE);
		}
	victim_ready = 1;
	while (!victim_go)
		tsleep((void *)&victim_go, PWAIT, "ktidle", 0);
	exit1(curthread, 0);
}

// Without swap, a file's clean pages taken beyond what memory holds: as
// memory is asked for, the page daemon moves the idle ones to the cache
// queues, whence they are freed for the new ones, so the reading goes on to
// the end. The file's object holds only what fits, nothing is written and
// nobody is killed; the free count comes back to the reserve.
KTEST_BOOT(VnodePager, WithoutSwapCleanPagesOfAFileAreReclaimed, {nullptr, {}, nullptr, 64})
{
	KT_ASSERT_EQ(nswapdev, 0);
	// The file is larger than the board; its bytes never go through the
	// file system (no page is read or written), so one page of them is held.
	uint64_t npages = (uint64_t)cnt.v_page_count * 3 / 2;
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "big", VREG);
	np->data = (char *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO);
	np->size = npages * PAGE_SIZE;
	int fd = kt_vn_openfd("/big", O_RDONLY, 0);
	KT_ASSERT_TRUE(fd >= 0);
	struct vnode *vp = nullptr;
	kt_namei("/big", NAMEI_LOOKUP, 0, &vp);
	KT_ASSERT_TRUE(vp != nullptr && vp->v_object != nullptr);
	struct vm_object *obj = vp->v_object;

	struct vmmeter before = cnt;
	// A process the killer could choose: asleep in the kernel until let go.
	curthread->td_proc->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	struct proc *victim;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &victim), 0);
	pid_t vpid = victim->p_pid;
	victim_go = 0;
	victim_ready = 0;
	fork_set_start(FIRST_THREAD_IN_PROC(victim), victim_body, nullptr);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(FIRST_THREAD_IN_PROC(victim));
	setrunqueue(FIRST_THREAD_IN_PROC(victim), SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_TRUE(kt_until([&] { return victim_ready != 0; }, 10));
	KT_EXPECT_GT(vmspace_resident_count(victim->p_vmspace), 0u);
	int saved_kill = kt_sysctl_get_int("vm.vmkill_bigprocs");
	KT_ASSERT_EQ(kt_sysctl_set_int("vm.vmkill_bigprocs", 1), 0);
	uint64_t filled = 0;
	int waits = 0;
	// Each page as a finished read leaves it: valid, clean, inactive.
	for (; filled < npages; filled++) {
		struct vm_page *m;
		while ((m = resident(obj, filled, (uint8_t)filled, 0)) == nullptr && waits < 6000) {
			waits++;
			pagedaemon_wakeup();
			pause("ktmem", 1);
		}
		if (m == nullptr)
			break;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(m);
		vm_page_deactivate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	kt_sysctl_set_int("vm.vmkill_bigprocs", saved_kill);
	// The killer, enabled while memory ran short, had no cause to act.
	struct proc *q = pfind(vpid);
	KT_EXPECT_TRUE(q != nullptr);
	if (q != nullptr) {
		KT_EXPECT_FALSE(q->p_flag & P_WEXIT);
		bool killed = SIGISMEMBER(q->p_siglist, SIGKILL);
		struct thread *td;
		TAILQ_FOREACH(td, &q->p_threads, td_plist)
			killed = killed || SIGISMEMBER(td->td_siglist, SIGKILL);
		KT_EXPECT_FALSE(killed);
		PROC_UNLOCK(q);
	}
	victim_go = 1;
	wakeup((void *)&victim_go);
	int status = 0;
	KT_EXPECT_EQ(kern_wait(curthread, vpid, &status, 0, nullptr), 0);
	KT_EXPECT_EQ(status, 0);
	KT_EXPECT_EQ(filled, npages);
	KT_EXPECT_LT((uint64_t)obj->resident_page_count, npages);
	KT_EXPECT_LE((u_int)obj->resident_page_count, cnt.v_page_count);
	KT_EXPECT_GT(cnt.v_pdwakeups, before.v_pdwakeups);
	KT_EXPECT_GT(cnt.v_pdpages, before.v_pdpages);
	// Every page the object lost went back to the free queues.
	KT_EXPECT_GE(cnt.v_tfree - before.v_tfree, (u_int)(npages - (uint64_t)obj->resident_page_count));
	// Interrupt-time pages come from below the reserve; the uncache daemon
	// brings the free count back to it from the cache.
	KT_EXPECT_GT(cnt.v_cache_count, 0u);
	int resident_then = obj->resident_page_count;
	u_int dfree = cnt.v_dfree, uncached = (u_int)vm_uncache_freepg;
	static struct vm_page *taken[256];
	int ntaken = 0;
	while (ntaken < 256 && cnt.v_free_count >= cnt.v_free_reserved &&
	    (taken[ntaken] = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NOOBJ)) != nullptr)
		ntaken++;
	KT_EXPECT_LT(cnt.v_free_count, cnt.v_free_reserved);
	KT_EXPECT_TRUE(kt_until([&] { return cnt.v_free_count >= cnt.v_free_reserved; }, 60));
	KT_EXPECT_GT(cnt.v_dfree, dfree);
	KT_EXPECT_GT((u_int)vm_uncache_freepg, uncached);
	KT_EXPECT_LT(obj->resident_page_count, resident_then);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < ntaken; i++)
		vm_page_free(taken[i]);
	mtx_unlock(&vm_page_queue_mtx);
	KT_EXPECT_EQ(cnt.v_vnodepgsout, before.v_vnodepgsout);
	KT_EXPECT_EQ(cnt.v_vnodeout, before.v_vnodeout);
	KT_EXPECT_EQ(cnt.v_swappgsout, before.v_swappgsout);
	KT_EXPECT_EQ(np->writes, 0);

	kern_close(curthread, fd);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(vp);
	VOP_UNLOCK(vp, 0, curthread);
	vrele(vp);
	vrele(root);
}
