// File-backed memory disks over the tests' file system. While verified
// execution enforces, the unit is read-only whatever the caller asked, and
// a caller running a verified program opens the file so that no writer may
// have it (one that has it refuses the attach; one that comes later is
// refused). A compressed image reads each chunk from the file once while
// reads stay in it.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tqvk.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_md.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

void kt_mdw_start(struct bio *bp) { g_io_deliver(bp, EIO); }

struct g_class kt_mdw_class = {
	"KTMDW", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	kt_mdw_start, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
};

struct md_world {
	int ctl = -1;
	struct mount *mp = nullptr;
	struct ktfs_node *file = nullptr;
	struct vnode *prog = nullptr;
	uvaddr_t path = 0;
	md_world()
	{
		if (g_modevent(nullptr, 0, &kt_mdw_class) != 0)
			panic("md_world: class");
		// The control device first: the tests' root has no /dev.
		if (kt_devopen(curthread, "mdctl", FREAD | FWRITE, &ctl) != 0)
			panic("md_world: mdctl");
		ktfs_make_root(&mp);
		file = ktfs_add(mp, ktfs_root_node(mp), "img", VREG);
		file->size = 8192;
		file->data = (char *)malloc(file->size, M_TEMP, M_WAITOK | M_ZERO);
		struct ktfs_node *p = ktfs_add(mp, ktfs_root_node(mp), "prog", VREG);
		if (ktfs_vget(mp, p, 0, &prog) != 0)
			panic("md_world: prog");
		path = kt_umem(8);
		copyout("/img", path, 5);
	}
	~md_world()
	{
		mac_veriexec_state = 0;
		kern_close(curthread, ctl);
	}
	int attach(uint32_t options, md_control_request *m)
	{
		bzero(m, sizeof(*m));
		m->md_type = MD_TYPE_VNODE;
		m->md_options = options | MDO_AUTOUNIT;
		m->md_file = (uint32_t)path;
		return kt_fd_ioctl(ctl, MD_IOC_ATTACH, m);
	}
	int detach(uint32_t unit)
	{
		md_control_request m;
		bzero(&m, sizeof(m));
		m.md_unit = unit;
		return kt_fd_ioctl(ctl, MD_IOC_DETACH, &m);
	}
	uint32_t options(uint32_t unit)
	{
		md_control_request m;
		bzero(&m, sizeof(m));
		m.md_unit = unit;
		m.md_file = (uint32_t)kt_umem(1024);
		if (kt_fd_ioctl(ctl, MD_IOC_QUERY, &m) != 0)
			panic("md_world: query");
		return m.md_options;
	}
	// The unit's answer to a consumer asking to write.
	int write_access(uint32_t unit)
	{
		char name[16];
		snprintf(name, sizeof(name), "md%u", unit);
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		if (pp == nullptr) {
			g_topology_unlock();
			return ENOENT;
		}
		struct g_geom *gp = g_new_geomf(&kt_mdw_class, "mdw");
		struct g_consumer *cp = g_new_consumer(gp);
		int error = g_attach(cp, pp);
		if (error == 0) {
			error = g_access(cp, 0, 1, 0);
			if (error == 0)
				(void)g_access(cp, 0, -1, 0);
			g_detach(cp);
		}
		g_destroy_consumer(cp);
		g_destroy_geom(gp);
		g_topology_unlock();
		return error;
	}
	// Reads of the unit through a consumer of its provider: 0 or the error.
	int read_unit(uint32_t unit, off_t off, off_t len, char *out)
	{
		char name[16];
		snprintf(name, sizeof(name), "md%u", unit);
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		if (pp == nullptr) {
			g_topology_unlock();
			return ENOENT;
		}
		struct g_geom *gp = g_new_geomf(&kt_mdw_class, "mdr");
		struct g_consumer *cp = g_new_consumer(gp);
		int error = g_attach(cp, pp);
		if (error == 0 && (error = g_access(cp, 1, 0, 0)) == 0) {
			g_topology_unlock();
			void *p = g_read_data(cp, off, len, &error);
			if (p != nullptr) {
				memcpy(out, p, (size_t)len);
				free(p, M_GEOM);
			}
			g_topology_lock();
			(void)g_access(cp, -1, 0, 0);
		}
		if (cp->provider != nullptr)
			g_detach(cp);
		g_destroy_consumer(cp);
		g_destroy_geom(gp);
		g_topology_unlock();
		return error;
	}
	// As a process running a program marked verified, or not.
	void run_verified(bool on)
	{
		struct proc *p = curthread->td_proc;
		static struct vnode *saved;
		if (on) {
			prog->v_vflag |= VV_VERIFIED;
			saved = p->p_textvp;
			p->p_textvp = prog;
		} else {
			p->p_textvp = saved;
		}
	}
};

} // namespace

KTEST(MdVeriexec, FileUnitsAreReadOnlyWhileEnforcing)
{
	md_world w;
	g_waitidle();
	md_control_request m;
	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, 0u);
	KT_EXPECT_EQ(w.write_access(m.md_unit), 0);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);

	mac_veriexec_state = VERIEXEC_STATE_ENFORCE;
	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, (uint32_t)MDO_READONLY);
	KT_EXPECT_EQ(w.write_access(m.md_unit), EROFS);
	// An untrusted caller's unit keeps no one else from writing the file.
	int error;
	int fd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_EXPECT_GE(fd, 0);
	if (fd >= 0)
		kern_close(curthread, fd);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);
}

KTEST(MdVeriexec, ATrustedCallersFileHasNoWriter)
{
	md_world w;
	g_waitidle();
	mac_veriexec_state = VERIEXEC_STATE_ENFORCE;
	w.run_verified(true);
	int error;
	// A writer there first: the trusted open is refused.
	int wfd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_ASSERT_TRUE(wfd >= 0);
	md_control_request m;
	KT_EXPECT_EQ(w.attach(0, &m), EPERM);
	kern_close(curthread, wfd);

	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, (uint32_t)MDO_READONLY);
	KT_EXPECT_EQ(w.write_access(m.md_unit), EROFS);
	KT_EXPECT_EQ(kt_vn_openfd("/img", O_RDWR, 0, &error), -1);
	KT_EXPECT_EQ(error, EPERM);
	int rfd = kt_vn_openfd("/img", O_RDONLY, 0, &error);
	KT_EXPECT_GE(rfd, 0);
	if (rfd >= 0)
		kern_close(curthread, rfd);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);
	// Once the unit is gone, so is the guard.
	wfd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_EXPECT_GE(wfd, 0);
	if (wfd >= 0)
		kern_close(curthread, wfd);
	w.run_verified(false);
}

// Chunk 0 stored, chunk 1 a fixed-code stream of 26 bytes: reads inside a
// chunk read the file once, a read across both reads each, and reads that
// alternate read (and decode) every time.
KTEST(MdVeriexec, ACompressedImageReadsEachChunkOnce)
{
	static const uint8_t fixed[] = { 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8, 0x40, 0xa2, 0x14, 0xca, 0xf3,
		0x8b, 0x72, 0x52, 0xb8, 0x00 };
	md_world w;
	g_waitidle();
	const uint32_t c0 = 24, c1 = c0 + 65536;
	w.file->size = c1 + sizeof(fixed);
	free(w.file->data, M_TEMP);
	w.file->data = (char *)malloc(w.file->size, M_TEMP, M_WAITOK | M_ZERO);
	uint8_t *d = (uint8_t *)w.file->data;
	const uint32_t words[6] = { 2, 65536 + 26, c0, 65536, c1, (uint32_t)sizeof(fixed) };
	for (int i = 0; i < 6; i++)
		be32enc(d + 4 * i, words[i]);
	for (uint32_t i = 0; i < 65536; i++)
		d[c0 + i] = (uint8_t)(i * 7 + i / 256);
	memcpy(d + c1, fixed, sizeof(fixed));
	md_control_request m;
	KT_ASSERT_EQ(w.attach(MDO_READONLY | MDO_COMPRESSED_IMAGE, &m), 0);
	g_waitidle();
	char *buf = (char *)malloc(2048, M_TEMP, M_WAITOK);
	// What the graph's tasting read is done: count from here.
	int reads = w.file->reads;
	KT_EXPECT_EQ(w.read_unit(m.md_unit, 1024, 512, buf), 0);
	KT_EXPECT_EQ(memcmp(buf, d + c0 + 1024, 512), 0);
	int first = w.file->reads - reads;
	KT_EXPECT_LE(first, 1);
	KT_EXPECT_EQ(w.read_unit(m.md_unit, 4096, 512, buf), 0);
	KT_EXPECT_EQ(w.file->reads - reads, first);
	KT_EXPECT_EQ(w.read_unit(m.md_unit, 65536 - 512, 1024, buf), 0);
	KT_EXPECT_EQ(memcmp(buf, d + c0 + 65536 - 512, 512), 0);
	KT_EXPECT_EQ(memcmp(buf + 512, "hello, hello, hello world\n", 26), 0);
	bool zeros = true;
	for (int i = 512 + 26; i < 1024; i++)
		zeros = zeros && buf[i] == 0;
	KT_EXPECT_TRUE(zeros);
	reads = w.file->reads;
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(w.read_unit(m.md_unit, i % 2 ? 65536 : 0, 512, buf), 0);
	KT_EXPECT_EQ(w.file->reads - reads, 4);
	free(buf, M_TEMP);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);
}
