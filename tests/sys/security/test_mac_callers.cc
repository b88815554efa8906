// The system calls ask the MAC checks where they act: a small policy
// refuses, the call fails with its error and leaves the object as it was;
// allowed, the call goes on as without a policy.
#include "security/mac/mac_internal.h"
#include "fs/devfs/devfs.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mac.h"
#include "sys/mman.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pipe.h"
#include "sys/poll.h"
#include "sys/ipc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/ucred.h"
#include "sys/vfs_stat.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vnode_pager.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "sys/msgbuf.h"

namespace {

// One name for each name-space hook, used as the template argument of ask and as the expected
// value in the case table. NONE comes first and is what last is reset to, so a call that asks
// nothing cannot match a row by a value left from the row before.
enum slot { NONE, CREATE, LINK, DELETE, RENAME_FROM, RENAME_TO, CHDIR, CHROOT, READDIR, SETMODE, SETOWNER,
	SETFLAGS, SETUTIMES, GETEXTATTR, SETEXTATTR, DELETEEXTATTR, LISTEXTATTR };

// What the policy was asked last and how often; what it answers.
int refuse;
// Grows on each ask, whether the answer is a refusal or 0. Tests set it to zero before the call
// they measure.
int asked;
slot last;
// Both start at 1, which is not null, so finding null in them later shows that the rename hook ran
// and stored what it was given.
struct vnode *rename_to_vp = (struct vnode *)1;
struct label *rename_to_label = (struct label *)1;

// The parameter pack is deduced from the hook pointer it is assigned to, so one body fits hooks of
// different signatures. Each slot makes a separate function, which is how last can tell which hook
// was called; the arguments themselves are ignored.
template <slot S, typename... A> int ask(A...)
{
	asked++;
	last = S;
	return refuse;
}
// Spelled out rather than taken from the template because the target vnode and label must be kept.
// It then goes through ask with an empty pack, so the count, last and the answer work as for the
// other hooks.
int ask_rename_to(struct ucred *, struct vnode *, struct label *, struct vnode *vp, struct label *l, int,
    struct componentname *)
{
	rename_to_vp = vp;
	rename_to_label = l;
	return ask<RENAME_TO>();
}

// The table starts zeroed and a hook not named here stays null. Lookup and stat are among those,
// which lets the helpers below look at files while refuse is still set.
struct mac_policy_ops ns_ops = [] {
	struct mac_policy_ops o = {};
	o.check_vnode_create = ask<CREATE>;
	o.check_vnode_link = ask<LINK>;
	o.check_vnode_delete = ask<DELETE>;
	o.check_vnode_rename_from = ask<RENAME_FROM>;
	o.check_vnode_rename_to = ask_rename_to;
	o.check_vnode_chdir = ask<CHDIR>;
	o.check_vnode_chroot = ask<CHROOT>;
	o.check_vnode_readdir = ask<READDIR>;
	o.check_vnode_setmode = ask<SETMODE>;
	o.check_vnode_setowner = ask<SETOWNER>;
	o.check_vnode_setflags = ask<SETFLAGS>;
	o.check_vnode_setutimes = ask<SETUTIMES>;
	o.check_vnode_getextattr = ask<GETEXTATTR>;
	o.check_vnode_setextattr = ask<SETEXTATTR>;
	o.check_vnode_deleteextattr = ask<DELETEEXTATTR>;
	o.check_vnode_listextattr = ask<LISTEXTATTR>;
	return o;
}();
// The null slot pointer fits hooks that store nothing in labels. The unload flag matters because
// the test takes the policy out again at its end.
struct mac_policy_conf ns_policy = {"ns", "name-space refuser", &ns_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

uma_zone_t namei_zone;
// zone_foreach passes the callback nothing but the zone, so the match is handed back through
// namei_zone.
void find_namei(uma_zone_t z)
{
	if (strcmp(z->uz_name, "NAMEI") == 0)
		namei_zone = z;
}
// Path buffers out of their zone.
int namei_bufs(void)
{
	zone_foreach(find_namei);
	// Compared before and after a refused call: a path buffer the error path kept would leave the
	// count one higher.
	return uma_zone_get_cur(namei_zone);
}

// System calls take user addresses, so the string is copied out with its terminating NUL: "/new"
// has 4 characters and takes 5 bytes.
uvaddr_t ustr(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return u;
}

// Any lookup error counts as absent, not just ENOENT. A successful lookup returns a referenced
// vnode, so the reference is dropped before answering.
bool exists(const char *path)
{
	struct vnode *vp;
	if (kt_namei(path, NAMEI_LOOKUP, 0, &vp) != 0)
		return false;
	vrele(vp);
	return true;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A masked mode is
// at most 07777, that is 0xfff, so 0xffff for a failed stat cannot be mistaken for a real mode.
uint16_t mode_of(const char *path)
{
	struct stat sb = {};
	return kern_stat(curthread, path, UIO_SYSSPACE, &sb) == 0 ? (uint16_t)(sb.st_mode & 07777) : 0xffff;
}

} // namespace

// Goes through three stages on one small tree: every row refused, then the objects inspected to
// see that nothing changed, then some of the calls repeated with the policy allowing them or with
// enforcement switched off.
KTEST(mac_callers, name_space_directory_attribute_and_extended_attribute_calls_ask_and_fail_with_the_refusal)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	struct ktfs_node *top = ktfs_root_node(mp);
	ktfs_add(mp, top, "file", VREG);
	ktfs_add(mp, top, "dir", VDIR);
	// The rows for fchdir, getdirentries and the attribute list work on this descriptor, so the
	// checks are reached through an open file as well as through a path.
	int dirfd = kt_vn_openfd("/dir", O_RDONLY, 0);
	KT_ASSERT_TRUE(dirfd >= 0);
	uvaddr_t ubuf = kt_umem(512), ubase = kt_umem(8);
	struct {
		const char *what;
		// The hook that must be asked last. Since the loop also wants exactly one ask, the rename
		// row shows that a refusal for the source ends the call before the target's hook is asked.
		slot asks;
		int code;
		std::initializer_list<register_t> args;
	} cases[] = {
	    {"mkdir", CREATE, SYS_mkdir, {(register_t)ustr("/new"), 0755}},
	    {"mkfifo", CREATE, SYS_mkfifo, {(register_t)ustr("/fifo"), 0644}},
	    {"symlink", CREATE, SYS_symlink, {(register_t)ustr("/file"), (register_t)ustr("/sym")}},
	    {"link", LINK, SYS_link, {(register_t)ustr("/file"), (register_t)ustr("/hard")}},
	    {"unlink", DELETE, SYS_unlink, {(register_t)ustr("/file")}},
	    {"rmdir", DELETE, SYS_rmdir, {(register_t)ustr("/dir")}},
	    {"rename from", RENAME_FROM, SYS_rename, {(register_t)ustr("/file"), (register_t)ustr("/moved")}},
	    {"chdir", CHDIR, SYS_chdir, {(register_t)ustr("/dir")}},
	    {"fchdir", CHDIR, SYS_fchdir, {(register_t)dirfd}},
	    {"chroot", CHROOT, SYS_chroot, {(register_t)ustr("/dir")}},
	    {"getdirentries", READDIR, SYS_getdirentries, {(register_t)dirfd, (register_t)ubuf, 512, (register_t)ubase}},
	    {"chmod", SETMODE, SYS_chmod, {(register_t)ustr("/file"), 0600}},
	    {"chown", SETOWNER, SYS_chown, {(register_t)ustr("/file"), 5, 6}},
	    {"chflags", SETFLAGS, SYS_chflags, {(register_t)ustr("/file"), 1}},
	    {"utimes", SETUTIMES, SYS_utimes, {(register_t)ustr("/file"), 0}},
	    {"extattr get", GETEXTATTR, SYS_extattr_get_file,
	        {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("a"), (register_t)ubuf, 8}},
	    {"extattr set", SETEXTATTR, SYS_extattr_set_file,
	        {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("b"), (register_t)ubuf, 4}},
	    {"extattr delete", DELETEEXTATTR, SYS_extattr_delete_file,
	        {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("a")}},
	    {"extattr list", LISTEXTATTR, SYS_extattr_list_fd, {(register_t)dirfd, EXTATTR_NAMESPACE_USER, 0, 0}},
	};
	// An attribute the refused delete must leave and the refused set must not add to.
	KT_ASSERT_EQ(copyout("abcd", ubuf, 4), 0);
	// Done before the policy is loaded, since the set would otherwise be refused too. The 4 bytes
	// stored here are the size read back after the loop.
	KT_ASSERT_EQ(kt_sc(SYS_extattr_set_file,
	                 {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("a"), (register_t)ubuf, 4}),
	    0);
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &ns_policy), 0);
	// EDOM is an arithmetic error that file calls have no use for, so a call returning it got it
	// from the policy.
	refuse = EDOM;
	uint16_t mode = mode_of("/file");
	// The policy refuses throughout the loop, so the rows do not depend on each other: the unlink
	// and rename rows leave "/file" in place for the rows after them.
	for (const auto &c : cases) {
		asked = 0;
		last = NONE;
		int before = namei_bufs();
		int error = kt_sc(c.code, c.args);
		// The chain stops at the first comparison that fails and then prints the row's name, which
		// the comparison alone would not give.
		if (!KT__CMP(==, error, EDOM) || !KT__CMP(==, (int)last, (int)c.asks) || !KT__CMP(==, asked, 1) ||
		    !KT__CMP(==, namei_bufs(), before))
			printf("    %s\n", c.what);
	}
	// Nothing the refused calls would have made or moved is there.
	KT_EXPECT_TRUE(!exists("/new") && !exists("/fifo") && !exists("/sym") && !exists("/hard") && !exists("/moved"));
	KT_EXPECT_TRUE(exists("/file") && exists("/dir"));
	KT_EXPECT_EQ(mode_of("/file"), mode);
	// refuse is still EDOM here, so the attribute reads below would be refused as well if the
	// file-system checks stayed on.
	mac_enforce_fs = 0;
	register_t got = 0;
	KT_EXPECT_EQ(kt_sc(SYS_extattr_get_file,
	                 {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("a"), 0, 0}, &got),
	    0);
	// A read with no buffer and length 0 answers the attribute's size. It is 4, as stored before
	// the loop, so the refused delete did not take the attribute away.
	KT_EXPECT_EQ(got, 4);
	KT_EXPECT_EQ(kt_sc(SYS_extattr_get_file,
	                 {(register_t)ustr("/file"), EXTATTR_NAMESPACE_USER, (register_t)ustr("b"), 0, 0}, &got),
	    ENOATTR);
	// The direct check that follows must reach the hook, which needs enforcement on again.
	mac_enforce_fs = 1;
	// A rename onto a new name tells the policies of no target.
	refuse = 0;
	// The check is called directly with a null target vnode. With refuse at 0 the result says
	// little, so what the hook recorded is examined next.
	KT_EXPECT_EQ(mac_check_vnode_rename_to(curthread->td_ucred, curthread->td_proc->p_fd->cur_dir, nullptr, 1,
	                 nullptr),
	    0);
	KT_EXPECT_EQ(rename_to_vp, nullptr);
	KT_EXPECT_EQ(rename_to_label, nullptr);
	// Allowed, the calls do what they do with no policy.
	KT_EXPECT_EQ(kt_sc(SYS_mkdir, {(register_t)ustr("/new"), 0755}), 0);
	KT_EXPECT_TRUE(exists("/new"));
	KT_EXPECT_EQ(kt_sc(SYS_chmod, {(register_t)ustr("/file"), 0600}), 0);
	KT_EXPECT_EQ(mode_of("/file"), 0600);
	// The switch off, nothing is asked.
	mac_enforce_fs = 0;
	// Both signs are set up: a chmod that still asked would fail with EDOM and also raise asked
	// from 0.
	refuse = EDOM;
	asked = 0;
	KT_EXPECT_EQ(kt_sc(SYS_chmod, {(register_t)ustr("/file"), 0640}), 0);
	KT_EXPECT_EQ(asked, 0);
	mac_enforce_fs = 1;
	// refuse is shared with the hooks of the later policies in this file, so it goes back to
	// allowing.
	refuse = 0;
	kt_sc(SYS_close, {(register_t)dirfd});
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &ns_policy), 0);
}

namespace {

int sock_asked;
// Written by s_visible at the moment of the call, because by the time the caller returns the lock
// has been let go.
bool visible_under_rcv_lock;
int s_check(struct ucred *, struct socket *, struct label *)
{
	sock_asked++;
	return refuse;
}
// Notes whether the receive buffer's lock is held, then lets s_check count and answer. The null
// credential does no harm, as s_check reads none of its arguments.
int s_visible(struct ucred *, struct socket *so, struct label *)
{
	visible_under_rcv_lock = SOCKBUF_OWNED(&so->so_rcv);
	return s_check(nullptr, so, nullptr);
}
struct mac_policy_ops sock_ops = [] {
	struct mac_policy_ops o = {};
	o.check_socket_accept = s_check;
	o.check_socket_stat = s_check;
	o.check_socket_visible = s_visible;
	return o;
}();
struct mac_policy_conf sock_policy = {"so", "socket refuser", &sock_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

// Builds the address in kernel memory and copies it to fresh user memory, where bind and connect
// expect it. Callers pass 16 as its length.
uvaddr_t ktaddr(uint16_t port)
{
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	uvaddr_t u = kt_umem(sizeof(sa));
	copyout(&sa, u, sizeof(sa));
	return u;
}

} // namespace

// The connection is made before the policy is loaded, so the listening socket already has one
// entry in its queue when accept is first refused.
KTEST(mac_callers, a_refused_accept_leaves_the_connection_queued_and_socket_stat_and_visibility_ask)
{
	register_t l = -1, c = -1, a = -1;
	KT_ASSERT_EQ(kt_sc(SYS_socket, {AF_KTPROTO, SOCK_STREAM, KTPROTO_STREAM}, &l), 0);
	KT_ASSERT_EQ(kt_sc(SYS_bind, {l, (register_t)ktaddr(4711), 16}), 0);
	KT_ASSERT_EQ(kt_sc(SYS_listen, {l, 5}), 0);
	KT_ASSERT_EQ(kt_sc(SYS_socket, {AF_KTPROTO, SOCK_STREAM, KTPROTO_STREAM}, &c), 0);
	KT_ASSERT_EQ(kt_sc(SYS_connect, {c, (register_t)ktaddr(4711), 16}), 0);
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &sock_policy), 0);
	refuse = EDOM;
	sock_asked = 0;
	struct socket *head = (struct socket *)kt_file((int)l)->data;
	KT_EXPECT_EQ(kt_sc(SYS_accept, {l, 0, 0}), EDOM);
	KT_EXPECT_EQ(sock_asked, 1);
	// The refused accept must not take the connection off the queue. The allowed accept further
	// down takes this same one, and the length goes from 1 to 0.
	KT_EXPECT_EQ(head->so_qlen, 1);
	uvaddr_t ust = kt_umem(256);
	KT_EXPECT_EQ(kt_sc(SYS_fstat, {c, (register_t)ust}), EDOM);
	// The count is not reset after the accept: one ask there and one for fstat make 2.
	KT_EXPECT_EQ(sock_asked, 2);
	// Visibility is the policies' word under the receive buffer's lock.
	struct socket *so = (struct socket *)kt_file((int)c)->data;
	KT_EXPECT_EQ(cr_canseesocket(curthread->td_ucred, so), EDOM);
	KT_EXPECT_TRUE(visible_under_rcv_lock);
	// Checked after a refusal, so the path that returns the policy's error is shown to release the
	// lock too.
	KT_EXPECT_FALSE(SOCKBUF_OWNED(&so->so_rcv));
	refuse = 0;
	KT_EXPECT_EQ(cr_canseesocket(curthread->td_ucred, so), 0);
	KT_EXPECT_EQ(kt_sc(SYS_fstat, {c, (register_t)ust}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_accept, {l, 0, 0}, &a), 0);
	KT_EXPECT_EQ(head->so_qlen, 0);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &sock_policy), 0);
	kt_sc(SYS_close, {a});
	kt_sc(SYS_close, {c});
	kt_sc(SYS_close, {l});
}

namespace {

// These keep their values until the hook runs again, so they mean something just for a row in
// which it was asked.
int mmap_prot_seen, mmap_flags_seen;
int m_mmap(struct ucred *, struct vnode *, struct label *, int prot, int flags)
{
	asked++;
	mmap_prot_seen = prot;
	mmap_flags_seen = flags;
	return refuse;
}
struct mac_policy_ops mmap_ops = [] {
	struct mac_policy_ops o = {};
	o.check_vnode_mmap = m_mmap;
	return o;
}();
struct mac_policy_conf mmap_policy = {"mm", "mapping refuser", &mmap_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

} // namespace

// Runs one shared mapping of one page under different settings of the two switches. The hook may
// be asked when both are on and must stay silent when either is off.
KTEST(mac_callers, a_refused_file_mapping_fails_the_mmap_and_both_switches_gate_it)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	ktfs_add(mp, ktfs_root_node(mp), "file", VREG);
	int fd = kt_vn_openfd("/file", O_RDWR, 0);
	KT_ASSERT_TRUE(fd >= 0);
	// The test file system pages nothing itself: give the file an object.
	struct vnode *vp = kt_file(fd)->vnode;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	// The vnode must be locked while its object is made. The object's 4096 bytes cover the whole
	// length mapped below.
	vnode_create_vobject(vp, 4096, curthread);
	VOP_UNLOCK(vp, 0, curthread);
	// A test thread has no address space of its own: lend it one.
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = vmspace_alloc(M_WAITOK), *saved = p->p_vmspace;
	p->p_vmspace = vm;
	// Changing p_vmspace alone leaves the old page tables in use; the new space takes effect on
	// the processor once its pmap is activated.
	pmap_activate(curthread);
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &mmap_policy), 0);
	// Columns are the two switches, the policy's answer, the expected mmap result and the expected
	// asks. In the second row fs is 0 and the answer is EDOM, yet the mapping succeeds with 0
	// asks.
	struct {
		int fs, vm, refusal, error, asks;
	} cases[] = {
	    {1, 1, EDOM, EDOM, 1}, {0, 1, EDOM, 0, 0}, {1, 0, EDOM, 0, 0}, {1, 1, 0, 0, 1},
	};
	for (const auto &c : cases) {
		mac_enforce_fs = c.fs;
		mac_enforce_vm = c.vm;
		refuse = c.refusal;
		asked = 0;
		struct mmap_args a = {0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (register_t)fd, 0, 0, 0};
		// Cleared so that an address left from an earlier row cannot be taken for this row's
		// mapping and unmapped below.
		curthread->td_retval[0] = 0;
		KT_EXPECT_EQ(sys_mmap(curthread, &a), c.error);
		KT_EXPECT_EQ(asked, c.asks);
		if (c.asks != 0) {
			KT_EXPECT_EQ(mmap_prot_seen, PROT_READ | PROT_WRITE);
			KT_EXPECT_TRUE((mmap_flags_seen & MAP_SHARED) != 0);
		}
		if (c.error == 0 && curthread->td_retval[0] != 0) {
			// Each mapping goes before the next row, so a row starts with nothing mapped by the
			// one before.
			struct munmap_args u = {(uvaddr_t)curthread->td_retval[0], 4096};
			KT_EXPECT_EQ(sys_munmap(curthread, &u), 0);
		}
	}
	mac_enforce_fs = mac_enforce_vm = 1;
	refuse = 0;
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &mmap_policy), 0);
	// The process gets its own space back, and that one is activated, before the lent one is
	// freed. Freed first, it would still be the space in use.
	p->p_vmspace = saved;
	pmap_activate(curthread);
	vmspace_free(vm);
	kt_sc(SYS_close, {(register_t)fd});
}

namespace {

// What the labelling policy saw of the device file system.
struct {
	// mismatched adds up comparisons that came out true: each hook adds 1 when the label it was
	// handed is not the entry's own, so any value but 0 at the end is a failure.
	int inits, destroys, devices, dirs, symlinks, associations, mismatched;
	struct cdev *dev;
} dv;
void d_init(struct label *) { dv.inits++; }
void d_destroy(struct label *) { dv.destroys++; }
void d_device(struct ucred *, struct mount *, struct cdev *dev, struct devfs_dirent *de, struct label *l)
{
	dv.devices++;
	dv.dev = dev;
	dv.mismatched += l != de->de_label || l == nullptr;
}
void d_dir(struct mount *, const char *name, int len, struct devfs_dirent *de, struct label *l)
{
	// The name comes with a length, so it is compared as 6 counted bytes without relying on a
	// terminator. Directories of other names are not counted but still have their labels compared.
	if (len == 6 && memcmp(name, "ktmacd", 6) == 0)
		dv.dirs++;
	dv.mismatched += l != de->de_label || l == nullptr;
}
void d_symlink(struct ucred *, struct mount *, struct devfs_dirent *, struct label *, struct devfs_dirent *de,
    struct label *l)
{
	dv.symlinks++;
	// Two pairs of entry and label arrive; the one compared is the second.
	dv.mismatched += l != de->de_label || l == nullptr;
}
void d_associate(struct mount *, struct label *, struct devfs_dirent *de, struct label *l, struct vnode *vp,
    struct label *)
{
	dv.associations++;
	// The vnode's private data must already be the entry when the hook runs, so the association is
	// reported for a vnode that is tied to its entry.
	dv.mismatched += l != de->de_label || vp->v_data != de;
}
struct mac_policy_ops devfs_ops = [] {
	struct mac_policy_ops o = {};
	o.init_devfsdirent_label = d_init;
	o.destroy_devfsdirent_label = d_destroy;
	o.create_devfs_device = d_device;
	o.create_devfs_directory = d_dir;
	o.create_devfs_symlink = d_symlink;
	o.associate_vnode_devfs = d_associate;
	return o;
}();
struct mac_policy_conf devfs_policy = {"dv", "device labeller", &devfs_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
// No operations are given, which is enough because the tests look the nodes up and relabel them
// without opening them. The relabel test further down uses it again with another minor number.
struct cdevsw mac_sw = {D_VERSION, 0, "ktmac", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// VNON stands for a failed lookup. The type is read before the reference is dropped, since the
// vnode may be reused afterwards.
enum vtype type_of(const char *path)
{
	struct vnode *vp;
	if (kt_namei(path, NAMEI_LOOKUP, 0, &vp) != 0)
		return VNON;
	enum vtype t = vp->v_type;
	vrele(vp);
	return t;
}

} // namespace

KTEST(mac_callers, device_entries_carry_labels_their_vnodes_take)
{
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &devfs_policy), 0);
	// Zeroed after the load, so hooks run while the policy was being added do not enter the sums.
	dv = {};
	// The slash in the name makes a directory "ktmacd" as well as the node "n", so one call gives
	// both kinds of entry to label.
	struct cdev *dev = make_dev(&mac_sw, 0, 0, 0, 0600, "ktmacd/n");
	KT_EXPECT_EQ(type_of("/dev/ktmacd/n"), VCHR);
	KT_EXPECT_EQ(dv.devices, 1);
	KT_EXPECT_EQ(dv.dev, dev);
	KT_EXPECT_EQ(dv.dirs, 3);   // the directory, its "." and ".."
	// A lower bound, since the walk needs vnodes for "ktmacd" and "n" but may also make one for a
	// directory above them.
	KT_EXPECT_GE(dv.associations, 2);
	KT_EXPECT_EQ(kern_symlink(curthread, "n", "/dev/ktmacd/l", UIO_SYSSPACE), 0);
	KT_EXPECT_EQ(dv.symlinks, 1);
	KT_EXPECT_EQ(dv.mismatched, 0);
	KT_EXPECT_EQ(kern_unlink(curthread, "/dev/ktmacd/l", UIO_SYSSPACE), 0);
	destroy_dev(dev);
	KT_EXPECT_EQ(type_of("/dev/ktmacd/n"), VNON);
	// Every entry made had a label; the device's and the link's went back,
	// the directory's three stay with it.
	KT_EXPECT_EQ(dv.inits, 5);
	KT_EXPECT_EQ(dv.destroys, 2);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &devfs_policy), 0);
}

namespace {

// Indexed by the kind column of the cases: 0 for the pipe, 1 for the socket, 2 for the file.
int poll_asked[3];
template <int K, typename... A> int p_check(A...)
{
	poll_asked[K]++;
	return refuse;
}
struct mac_policy_ops poll_ops = [] {
	struct mac_policy_ops o = {};
	o.check_pipe_poll = p_check<0>;
	o.check_socket_poll = p_check<1>;
	o.check_vnode_poll = p_check<2>;
	return o;
}();
struct mac_policy_conf poll_policy = {"pl", "poll refuser", &poll_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

} // namespace

// A refused poll reports no events (never the errno as event bits); the
// same descriptors report theirs once allowed.
KTEST(mac_callers, a_refused_poll_of_a_pipe_a_socket_or_a_file_reports_no_events)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	ktfs_add(mp, ktfs_root_node(mp), "file", VREG);
	int file = kt_vn_openfd("/file", O_RDWR, 0);
	KT_ASSERT_TRUE(file >= 0);
	int fds[2];
	KT_ASSERT_EQ(kern_pipe(curthread, fds), 0);
	uvaddr_t ub = ustr("ab");
	// Two bytes wait in the pipe, so its read end has something to report once the policy allows
	// the poll.
	KT_ASSERT_EQ(kt_sc(SYS_write, {fds[1], (register_t)ub, 2}), 0);
	register_t l = -1, c = -1;
	KT_ASSERT_EQ(kt_sc(SYS_socket, {AF_KTPROTO, SOCK_STREAM, KTPROTO_STREAM}, &l), 0);
	KT_ASSERT_EQ(kt_sc(SYS_bind, {l, (register_t)ktaddr(4712), 16}), 0);
	KT_ASSERT_EQ(kt_sc(SYS_listen, {l, 5}), 0);
	KT_ASSERT_EQ(kt_sc(SYS_socket, {AF_KTPROTO, SOCK_STREAM, KTPROTO_STREAM}, &c), 0);
	KT_ASSERT_EQ(kt_sc(SYS_connect, {c, (register_t)ktaddr(4712), 16}), 0);
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &poll_policy), 0);
	uvaddr_t pfd = kt_umem(8);
	struct {
		int fd, kind;
	} cases[] = {{fds[0], 0}, {(int)c, 1}, {file, 2}};
	for (const auto &k : cases) {
		// A non-zero error is the point of this half: returned in place of events it would make
		// the result differ from 0.
		refuse = ENOLINK;
		int before = poll_asked[k.kind];
		KT_EXPECT_EQ(kt_poll1(pfd, k.fd, POLLIN | POLLOUT), 0);
		KT_EXPECT_EQ(poll_asked[k.kind], before + 1);
		refuse = 0;
		KT_EXPECT_GT(kt_poll1(pfd, k.fd, POLLIN | POLLOUT), 0);
		// One ask for the refused poll and one for the allowed poll, so the count ends exactly 2
		// above where it began.
		KT_EXPECT_EQ(poll_asked[k.kind], before + 2);
	}
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &poll_policy), 0);
	// The casts give the list a single element type, as the pipe ends and the file are int while
	// the sockets are register_t.
	for (register_t fd : {(register_t)fds[0], (register_t)fds[1], c, l, (register_t)file})
		kt_sc(SYS_close, {fd});
}

namespace {

// The System V checks, each refused alone (with ENOTBLK) when named.
enum ipc_kind { MSQGET, MSQSND, MSGMSQ, MSQRCV, MSGRCV, MSQCTL, MSGRMID, SEMGET, SEMOP, SEMCTL, SHMGET, SHMAT,
	SHMDT, SHMCTL, IPC_KINDS };
// No kind has the value -1, so every check answers 0 until a test names one.
int ipc_refused = -1;
int ipc_asked[IPC_KINDS];
int ipc_unlabelled;   // asks that came without the object's label
int ipc_creates, ipc_cleanups;
// The object's type is deduced and whatever follows the label is swallowed by the pack. Because
// just one kind refuses, a call with several checks passes the earlier ones: msgsnd gets through
// MSQSND to reach MSGMSQ.
template <int K, typename T, typename... A> int ipc_check(struct ucred *, T *, struct label *label, A...)
{
	ipc_asked[K]++;
	if (label == nullptr)
		ipc_unlabelled++;
	return K == ipc_refused ? ENOTBLK : 0;
}
// Shared by queues, messages, semaphore sets and segments, so the counts are totals over all four.
template <typename... A> void ipc_create(A...) { ipc_creates++; }
template <typename... A> void ipc_cleanup(A...) { ipc_cleanups++; }
struct mac_policy_ops ipc_ops = [] {
	struct mac_policy_ops o = {};
	o.check_sysv_msqget = ipc_check<MSQGET>;
	o.check_sysv_msqsnd = ipc_check<MSQSND>;
	o.check_sysv_msgmsq = ipc_check<MSGMSQ>;
	o.check_sysv_msqrcv = ipc_check<MSQRCV>;
	o.check_sysv_msgrcv = ipc_check<MSGRCV>;
	o.check_sysv_msqctl = ipc_check<MSQCTL>;
	o.check_sysv_msgrmid = ipc_check<MSGRMID>;
	o.check_sysv_semget = ipc_check<SEMGET>;
	o.check_sysv_semop = ipc_check<SEMOP>;
	o.check_sysv_semctl = ipc_check<SEMCTL>;
	o.check_sysv_shmget = ipc_check<SHMGET>;
	o.check_sysv_shmat = ipc_check<SHMAT>;
	o.check_sysv_shmdt = ipc_check<SHMDT>;
	o.check_sysv_shmctl = ipc_check<SHMCTL>;
	o.create_sysv_msgqueue = ipc_create;
	o.create_sysv_msgmsg = ipc_create;
	o.create_sysv_sem = ipc_create;
	o.create_sysv_shm = ipc_create;
	o.cleanup_sysv_msgqueue = ipc_cleanup;
	o.cleanup_sysv_msgmsg = ipc_cleanup;
	o.cleanup_sysv_sem = ipc_cleanup;
	o.cleanup_sysv_shm = ipc_cleanup;
	return o;
}();
struct mac_policy_conf ipc_policy = {"ip", "System V refuser", &ipc_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

// The call refused at kind k alone, then allowed.
int refused_at(int k, int code, std::initializer_list<register_t> args, register_t *r = nullptr)
{
	ipc_refused = k;
	int before = ipc_asked[k];
	int error = kt_sc(code, args, r);
	// Put back before returning, so the plain calls between refusals are allowed.
	ipc_refused = -1;
	// The call's error is handed on if the named check was asked exactly once, otherwise -1. An
	// ENOTBLK from another source, or a check skipped or repeated, therefore fails the caller's
	// comparison.
	return ipc_asked[k] == before + 1 ? error : -1;
}

} // namespace

KTEST(mac_callers, system_v_queues_semaphores_and_segments_carry_labels_and_every_check_can_refuse)
{
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &ipc_policy), 0);
	// One user buffer in three parts: what is sent at 0, what is received and the semctl argument
	// at 64, and the status structures at 128.
	uvaddr_t ub = kt_umem(256);
	register_t id = -1, n = 0;

	// Message queues.
	KT_ASSERT_EQ(kt_sc(SYS_msgget, {4242, IPC_CREAT | 0600}, &id), 0);
	KT_EXPECT_EQ(ipc_creates, 1);
	KT_EXPECT_EQ(refused_at(MSQGET, SYS_msgget, {4242, 0}), ENOTBLK);
	// The first 4 bytes are the message type, 1 with the low byte first, and the text follows. The
	// sends pass 4 as the size because the type is not counted.
	KT_ASSERT_EQ(copyout("\1\0\0\0abcd", ub, 8), 0);
	KT_EXPECT_EQ(refused_at(MSQSND, SYS_msgsnd, {id, (register_t)ub, 4, IPC_NOWAIT}), ENOTBLK);
	// Refused against the queue, the new message goes back.
	const int cleanups = ipc_cleanups;
	KT_EXPECT_EQ(refused_at(MSGMSQ, SYS_msgsnd, {id, (register_t)ub, 4, IPC_NOWAIT}), ENOTBLK);
	KT_EXPECT_EQ(ipc_cleanups, cleanups + 1);
	// ENOMSG from a receive that may not wait means the queue is empty: neither refused send left
	// a message behind.
	KT_EXPECT_EQ(kt_sc(SYS_msgrcv, {id, (register_t)ub + 64, 16, 0, IPC_NOWAIT}), ENOMSG);
	KT_EXPECT_EQ(kt_sc(SYS_msgsnd, {id, (register_t)ub, 4, IPC_NOWAIT}), 0);
	KT_EXPECT_EQ(refused_at(MSQRCV, SYS_msgrcv, {id, (register_t)ub + 64, 16, 0, IPC_NOWAIT}), ENOTBLK);
	// The queue's check passes this time and the message's own check refuses. The message stays
	// queued, as the later allowed receive gets its 4 bytes.
	KT_EXPECT_EQ(refused_at(MSGRCV, SYS_msgrcv, {id, (register_t)ub + 64, 16, 0, IPC_NOWAIT}), ENOTBLK);
	KT_EXPECT_EQ(refused_at(MSQCTL, SYS_msgctl, {id, IPC_STAT, (register_t)ub + 128}), ENOTBLK);
	// A queued message refusing its removal keeps the queue whole.
	KT_EXPECT_EQ(refused_at(MSGRMID, SYS_msgctl, {id, IPC_RMID, 0}), ENOTBLK);
	KT_EXPECT_EQ(kt_sc(SYS_msgrcv, {id, (register_t)ub + 64, 16, 0, IPC_NOWAIT}, &n), 0);
	KT_EXPECT_EQ(n, 4);
	KT_EXPECT_EQ(kt_sc(SYS_msgctl, {id, IPC_RMID, 0}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_msgget, {4242, 0}), ENOENT);

	// Semaphore sets.
	KT_ASSERT_EQ(kt_sc(SYS_semget, {4243, 1, IPC_CREAT | 0600}, &id), 0);
	KT_EXPECT_EQ(refused_at(SEMGET, SYS_semget, {4243, 1, 0}), ENOTBLK);
	const uint8_t up[6] = {0, 0, 1, 0, 0, 0};   // semaphore 0, +1, no flags
	KT_ASSERT_EQ(copyout(up, ub, sizeof(up)), 0);
	KT_EXPECT_EQ(refused_at(SEMOP, SYS_semop, {id, (register_t)ub, 1}), ENOTBLK);
	KT_EXPECT_EQ(refused_at(SEMCTL, SYS___semctl, {id, 0, GETVAL, (register_t)ub + 64}), ENOTBLK);
	KT_EXPECT_EQ(kt_sc(SYS___semctl, {id, 0, GETVAL, (register_t)ub + 64}, &n), 0);
	// Still 0, so the refused operation did not add its 1. The same operation, allowed below,
	// brings the value to 1.
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(kt_sc(SYS_semop, {id, (register_t)ub, 1}), 0);
	KT_EXPECT_EQ(kt_sc(SYS___semctl, {id, 0, GETVAL, (register_t)ub + 64}, &n), 0);
	KT_EXPECT_EQ(n, 1);
	KT_EXPECT_EQ(kt_sc(SYS___semctl, {id, 0, IPC_RMID, (register_t)ub + 64}), 0);

	// Shared memory, attached in an address space lent to the test thread.
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = vmspace_alloc(M_WAITOK), *saved = p->p_vmspace;
	p->p_vmspace = vm;
	pmap_activate(curthread);
	KT_ASSERT_EQ(kt_sc(SYS_shmget, {4244, 4096, IPC_CREAT | 0600}, &id), 0);
	KT_EXPECT_EQ(refused_at(SHMGET, SYS_shmget, {4244, 0, 0}), ENOTBLK);
	KT_EXPECT_EQ(refused_at(SHMAT, SYS_shmat, {id, 0, 0}), ENOTBLK);
	register_t addr = 0;
	KT_ASSERT_EQ(kt_sc(SYS_shmat, {id, 0, 0}, &addr), 0);
	KT_EXPECT_EQ(refused_at(SHMDT, SYS_shmdt, {addr}), ENOTBLK);
	// Succeeds because the refused detach left the segment attached at this address.
	KT_EXPECT_EQ(kt_sc(SYS_shmdt, {addr}), 0);
	KT_EXPECT_EQ(refused_at(SHMCTL, SYS_shmctl, {id, IPC_STAT, (register_t)ub + 128}), ENOTBLK);
	// Removal comes after the detach, as a segment still attached would live on until its last
	// detach and its label would not yet be released.
	KT_EXPECT_EQ(kt_sc(SYS_shmctl, {id, IPC_RMID, 0}), 0);
	p->p_vmspace = saved;
	pmap_activate(curthread);
	vmspace_free(vm);

	// Three objects and two messages (one refused by its queue) made, each
	// released once it went.
	KT_EXPECT_EQ(ipc_creates, 5);
	// The five are the message refused by its queue, the message received, and the queue, the
	// semaphore set and the segment at their IPC_RMID.
	KT_EXPECT_EQ(ipc_cleanups, 5);
	KT_EXPECT_EQ(ipc_unlabelled, 0);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &ipc_policy), 0);
}

namespace {

int downgrade_takes;   // the rights the policy no longer allows on mapped files
// Runs inside the check, as another thread of the process would while the
// walk sleeps there.
void (*downgrade_meanwhile)(void);
// This hook returns nothing: it answers by clearing bits in *prot, and the bits left are the
// rights still allowed.
void m_downgrade(struct ucred *, struct vnode *, struct label *, int *prot)
{
	*prot &= ~downgrade_takes;
	if (downgrade_meanwhile != nullptr) {
		// Copied and cleared before the call, so it runs once even if the check is asked again.
		// The null left behind also tells the test that it ran.
		void (*f)(void) = downgrade_meanwhile;
		downgrade_meanwhile = nullptr;
		f();
	}
}
struct mac_policy_ops downgrade_ops = [] {
	struct mac_policy_ops o = {};
	o.check_vnode_mmap_downgrade = m_downgrade;
	return o;
}();
struct mac_policy_conf downgrade_policy = {"dg", "mapping downgrader", &downgrade_ops, MAC_POLICY_UNLOADOK, nullptr, 0,
    {}};

} // namespace

// After a relabel the process's file mappings lose the rights the policies
// take back: write (the dirty pages reach the file first; kept for a
// private copy under mmap_revocation_via_cow), execute, or everything with
// read; a console line tells which. Anonymous memory is left alone.
KTEST(mac_callers, a_relabel_takes_back_the_rights_of_mapped_files_the_policies_no_longer_allow)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	ktfs_add(mp, ktfs_root_node(mp), "file", VREG);
	int fd = kt_vn_openfd("/file", O_RDWR, 0);
	KT_ASSERT_TRUE(fd >= 0);
	struct vnode *vp = kt_file(fd)->vnode;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	vnode_create_vobject(vp, 4096, curthread);
	VOP_UNLOCK(vp, 0, curthread);
	struct proc *p = curthread->td_proc;
	struct vmspace *saved = p->p_vmspace;
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &downgrade_policy), 0);
	const int RW = PROT_READ | PROT_WRITE;
	// What the entry keeps: its rights less those taken (kept), or none.
	enum keeps { LESS, ALL, NONE };
	struct {
		// These two are loaded into downgrade_takes and mac_mmap_revocation_via_cow for the row.
		// cow says whether the entry must end up copy-on-write, and a null line means no console
		// text is expected.
		int takes, via_cow;
		keeps k;
		bool cow;
		const char *line;
	} cases[] = {
	    {PROT_WRITE, 0, LESS, true, "revoking -w- perms from "},
	    {PROT_WRITE, 1, ALL, true, "revoking -w- perms from "},
	    {PROT_READ, 0, NONE, false, "revoking r-- perms from "},
	    {0, 0, ALL, false, nullptr},
	};
	for (const auto &c : cases) {
		// A new address space for each row, since rights taken from an entry in one row would
		// otherwise be missing in the next.
		struct vmspace *vm = vmspace_alloc(M_WAITOK);
		p->p_vmspace = vm;
		pmap_activate(curthread);
		struct mmap_args a = {0, 4096, RW, MAP_SHARED, (register_t)fd, 0, 0, 0};
		curthread->td_retval[0] = 0;
		KT_ASSERT_EQ(sys_mmap(curthread, &a), 0);
		const uvaddr_t addr = (uvaddr_t)curthread->td_retval[0];
		uvaddr_t anon = 0;
		KT_ASSERT_EQ(vm_map_anon_find(vm, 0x10000000, 4096, RW, &anon), 0);
		struct vm_map_entry *e = vm_map_lookup_entry(vm, addr);
		KT_ASSERT_TRUE(e != nullptr);
		// Expected values are worked out from what the entry had, as its maximum may hold more
		// than read and write.
		const int max0 = e->max_protection, cur0 = e->protection;
		downgrade_takes = c.takes;
		mac_mmap_revocation_via_cow = c.via_cow;
		// Marks the place in the message buffer, so that just the text written after it is
		// searched.
		u_int seq = msgbufp->write_seq;
		mac_cred_mmapped_drop_perms(curthread, curthread->td_ucred);
		e = vm_map_lookup_entry(vm, addr);
		KT_ASSERT_TRUE(e != nullptr);
		KT_EXPECT_EQ(e->max_protection, c.k == ALL ? max0 : c.k == NONE ? 0 : max0 & ~c.takes);
		// With read 1 and write 2, cur0 is 3. Taking write leaves 3 & ~2 = 1 for LESS, while ALL
		// keeps 3 and NONE gives 0.
		KT_EXPECT_EQ(e->protection, c.k == ALL ? cur0 : c.k == NONE ? 0 : cur0 & ~c.takes);
		KT_EXPECT_EQ((e->eflags & MAP_ENTRY_COW) != 0, c.cow);
		struct vm_map_entry *an = vm_map_lookup_entry(vm, anon);
		KT_EXPECT_TRUE(an != nullptr && an->protection == RW);
		char raw[1024];
		kt_msgbuf_since(seq, raw, sizeof(raw));
		// For the row without a line the && stops before strstr would be given a null pointer, and
		// both sides are false.
		KT_EXPECT_EQ(c.line != nullptr && strstr(raw, c.line) != nullptr, c.line != nullptr);
		// A second walk finds nothing left to take.
		seq = msgbufp->write_seq;
		mac_cred_mmapped_drop_perms(curthread, curthread->td_ucred);
		kt_msgbuf_since(seq, raw, sizeof(raw));
		// This holds for the second row too: its entry keeps the write right the policy still
		// takes, but it is copy-on-write by now and must not be reported again.
		KT_EXPECT_TRUE(strstr(raw, "revoking") == nullptr);
		p->p_vmspace = saved;
		pmap_activate(curthread);
		vmspace_free(vm);
	}
	mac_mmap_revocation_via_cow = 0;

	// The mapping replaced by anonymous memory while the walk slept in the
	// check: the walk takes nothing from the memory that took its place.
	{
		struct vmspace *vm = vmspace_alloc(M_WAITOK);
		p->p_vmspace = vm;
		pmap_activate(curthread);
		struct mmap_args a = {0, 4096, RW, MAP_SHARED, (register_t)fd, 0, 0, 0};
		curthread->td_retval[0] = 0;
		KT_ASSERT_EQ(sys_mmap(curthread, &a), 0);
		// Static because the lambda below has to convert to a plain function pointer and so can
		// capture nothing.
		static uvaddr_t swapped;
		swapped = (uvaddr_t)curthread->td_retval[0];
		downgrade_takes = PROT_WRITE;
		// Unmaps the file and puts anonymous memory at the same address while the walk is inside
		// the hook, so the entry the walk was asking about is no longer there when it goes on.
		downgrade_meanwhile = [] {
			struct vmspace *cvm = curthread->td_proc->p_vmspace;
			(void)vm_map_unmap(cvm, swapped, 4096);
			(void)vm_map_anon(cvm, swapped, 4096, PROT_READ | PROT_WRITE);
		};
		u_int seq = msgbufp->write_seq;
		mac_cred_mmapped_drop_perms(curthread, curthread->td_ucred);
		// Null proves that the hook was asked and the swap made; without that the checks below
		// would not be about the replaced mapping.
		KT_EXPECT_TRUE(downgrade_meanwhile == nullptr);
		struct vm_map_entry *e = vm_map_lookup_entry(vm, swapped);
		KT_ASSERT_TRUE(e != nullptr);
		// A walk that acted on what it found before the swap would have taken write away here or
		// marked the new entry copy-on-write.
		KT_EXPECT_EQ(e->protection, RW);
		KT_EXPECT_EQ(e->max_protection & RW, RW);
		KT_EXPECT_EQ(e->eflags & MAP_ENTRY_COW, 0u);
		char raw[1024];
		kt_msgbuf_since(seq, raw, sizeof(raw));
		KT_EXPECT_TRUE(strstr(raw, "revoking") == nullptr);
		p->p_vmspace = saved;
		pmap_activate(curthread);
		vmspace_free(vm);
	}
	downgrade_takes = 0;
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &downgrade_policy), 0);
	kt_sc(SYS_close, {fd});
}

namespace {

struct {
	int relabels, updates, mismatched;
	struct label *given;
} rl;
void r_relabel(struct ucred *, struct vnode *vp, struct label *vl, struct label *l)
{
	rl.relabels++;
	// Labels are compared by address: the first must be the vnode's own and the second the very
	// one handed to vn_setlabel.
	rl.mismatched += vl != vp->v_label || l != rl.given;
}
void r_update(struct mount *mp, struct devfs_dirent *de, struct label *dl, struct vnode *vp, struct label *vl)
{
	rl.updates++;
	// The entry's label, the vnode's label and the mount must belong together, otherwise the label
	// would be copied to or from the wrong object.
	rl.mismatched += dl != de->de_label || vl != vp->v_label || mp != vp->v_mount;
}
int r_check(struct ucred *, struct vnode *, struct label *, struct label *) { return refuse; }
struct mac_policy_ops relabel_ops = [] {
	struct mac_policy_ops o = {};
	o.relabel_vnode = r_relabel;
	o.update_devfsdirent = r_update;
	o.check_vnode_relabel = r_check;
	return o;
}();
struct mac_policy_conf relabel_policy = {"rl", "device relabeller", &relabel_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

} // namespace

// A device node's relabel relabels its vnode and copies the label to its
// entry; a refused relabel does neither.
KTEST(mac_callers, a_device_node_relabel_reaches_its_entry)
{
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &relabel_policy), 0);
	struct cdev *dev = make_dev(&mac_sw, 1, 0, 0, 0600, "ktmacr");
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/dev/ktmacr", NAMEI_LOOKUP, 0, &vp), 0);
	rl = {};
	// Set after rl is cleared, since clearing would wipe it. The hooks compare against this
	// pointer, so it must stay allocated until the last relabel is done.
	rl.given = mac_vnode_label_alloc();
	// Held across the refused and the allowed relabel, so nothing else can change the vnode's
	// label between them.
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	refuse = EXDEV;
	KT_EXPECT_EQ(vn_setlabel(vp, rl.given, curthread->td_ucred), EXDEV);
	// One sum covers both hooks: it is 0 only if neither the vnode nor its entry was touched.
	KT_EXPECT_EQ(rl.relabels + rl.updates, 0);
	refuse = 0;
	KT_EXPECT_EQ(vn_setlabel(vp, rl.given, curthread->td_ucred), 0);
	VOP_UNLOCK(vp, 0, curthread);
	KT_EXPECT_EQ(rl.relabels, 1);
	KT_EXPECT_EQ(rl.updates, 1);
	KT_EXPECT_EQ(rl.mismatched, 0);
	// The directory holding it too.
	struct vnode *dir;
	KT_ASSERT_EQ(kt_namei("/dev", NAMEI_LOOKUP, 0, &dir), 0);
	vn_lock(dir, LK_EXCLUSIVE | LK_RETRY, curthread);
	KT_EXPECT_EQ(vn_setlabel(dir, rl.given, curthread->td_ucred), 0);
	VOP_UNLOCK(dir, 0, curthread);
	// Not reset since the node's relabel, so 2 means that "/dev" had its own entry updated once.
	KT_EXPECT_EQ(rl.updates, 2);
	KT_EXPECT_EQ(rl.mismatched, 0);
	vrele(dir);
	vrele(vp);
	mac_vnode_label_free(rl.given);
	destroy_dev(dev);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &relabel_policy), 0);
}
