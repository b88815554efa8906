// The verified-execution policy: what a vnode's fingerprint status means
// for an exec, an open, a module load and the policy's own call, the state
// word the device moves forward, and the marks a file's entry puts on its
// vnode.
#include "security/mac/mac_policy.h"
#include "security/veriexec/mac_veriexec_internal.h"
#include "fs/nullfs/null.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/veriexec.h"
#include "sys/vnode.h"

// Keeps a fingerprint status in each vnode's label slot and turns it into an errno. Exec and the
// descriptor call go through mac_veriexec_fingerprint_check_image, while open and module load
// fetch the status themselves and judge it by their own rules; all read it back from the label
// after the fetch. Until the ACTIVE bit is set, the fingerprint checks pass and module loads
// depend on the securelevel alone. In mount labels the same slot holds the file-system id, saved
// at mount time for use at unmount.
int mac_veriexec_state;
int mac_veriexec_late;
int mac_veriexec_debug;
int mac_veriexec_slot;

SYSCTL_NODE(_security_mac, OID_AUTO, veriexec, CTLFLAG_RW, nullptr, "Talvo MAC/veriexec policy controls");
SYSCTL_INT(_security_mac_veriexec, OID_AUTO, debug, CTLFLAG_RW, &mac_veriexec_debug, 0, "Debug level");
TUNABLE_INT("security.mac.veriexec.debug", &mac_veriexec_debug);

static int sysctl_mac_veriexec_state(SYSCTL_HANDLER_ARGS)
{
	static const struct {
		int bit;
		const char *word;
	} words[] = {{VERIEXEC_STATE_LOADED, "loaded"}, {VERIEXEC_STATE_ACTIVE, "active"},
	    {VERIEXEC_STATE_ENFORCE, "enforce"}, {VERIEXEC_STATE_LOCKED, "locked"}};
	// Large enough for all four words: "loaded active enforce locked" takes 28 characters, so len
	// never reaches the end of the buffer.
	char text[128];
	size_t len = 0;
	// One read of the state, so the words all describe the same moment.
	int state = mac_veriexec_state;
	for (const auto &w : words) {
		if ((state & w.bit) == 0)
			continue;
		// The separator goes before each word but the first. With loaded and enforce set, len goes
		// from 0 to 6 and then to 14.
		len += (size_t)snprintf(text + len, sizeof(text) - len, "%s%s", len != 0 ? " " : "", w.word);
	}
	return SYSCTL_OUT(req, text, len);
}
SYSCTL_PROC(_security_mac_veriexec, OID_AUTO, state, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_mac_veriexec_state, "A", "Verified execution subsystem state");

// ---- State.

int mac_veriexec_get_state(void) { return mac_veriexec_state; }

// Gives back the matching bits, not 0 or 1, and is nonzero when any bit of the mask is set.
int mac_veriexec_in_state(int mask) { return mac_veriexec_state & mask; }

// Bits are only added; the one place here that clears them is mac_veriexec_init.
void mac_veriexec_set_state(int bits) { mac_veriexec_state |= bits; }

// ---- Status in the label.

static long &vnode_slot(struct vnode *vp) { return vp->v_label->slots[mac_veriexec_slot].num; }

// The tag is tested before v_data is read as null-layer data, since other file systems keep their
// own structures there.
static bool vnode_is_null_layer(struct vnode *vp)
{
	return vp->v_tag != nullptr && strcmp(vp->v_tag, "null") == 0 && vp->v_data != nullptr &&
	    NULLVPTOLOWERVP(vp) != nullptr;
}

// Walks down a stack of null mounts and stops at the first verified layer or at the bottom one. An
// unverified upper layer is therefore judged by the file beneath it. A vnode without a label
// counts as FINGERPRINT_INVALID.
int mac_veriexec_get_fingerprint_status(struct vnode *vp)
{
	for (;;) {
		int status = vp->v_label != nullptr ? (int)vnode_slot(vp) : FINGERPRINT_INVALID;
		if (veriexec_status_verified(status) || !vnode_is_null_layer(vp))
			return status;
		vp = NULLVPTOLOWERVP(vp);
	}
}

// Stores the status on the bottom vnode, so that every null mount over the same file finds it by
// walking down. Without a label there the status is dropped.
void mac_veriexec_set_fingerprint_status(struct vnode *vp, int status)
{
	while (vnode_is_null_layer(vp))
		vp = NULLVPTOLOWERVP(vp);
	if (vp->v_label != nullptr)
		vnode_slot(vp) = status;
}

// Returns 0 for a trusted process and EPERM otherwise, so it must not be read as a boolean. A
// process with no text vnode is not trusted.
int mac_veriexec_trusted(struct proc *p)
{
	// Callers may come with or without the process lock; only a lock taken here is released here.
	bool owned = PROC_LOCKED(p) != 0;
	if (!owned)
		PROC_LOCK(p);
	struct vnode *text = p->p_textvp;
	int error = text != nullptr && (text->v_vflag & VNODE_TRUSTED) ? 0 : EPERM;
	if (!owned)
		PROC_UNLOCK(p);
	return error;
}

// ---- Verdicts.

const char *identify_error(struct image_params *imgp)
{
	static char buf[1152];
	struct vattr *va = imgp->attr;
	// Missing parts print as an empty name or zeros. The descriptor call relies on this, as its
	// image has no args.
	const char *name = imgp->args != nullptr && imgp->args->fname != nullptr ? imgp->args->fname : "";
	struct proc *p = imgp->proc;
	snprintf(buf, sizeof(buf), "file='%s' fsid=%u fileid=%lu gen=%lu uid=%u pid=%u", name,
	    va != nullptr ? va->va_fsid : 0u, va != nullptr ? (unsigned long)va->va_fileid : 0ul,
	    va != nullptr ? (unsigned long)va->va_gen : 0ul,
	    p != nullptr && p->p_ucred != nullptr ? (unsigned)p->p_ucred->cr_ruid : 0u,
	    p != nullptr ? (unsigned)p->p_pid : 0u);
	return buf;
}

int mac_veriexec_fingerprint_check_image(struct image_params *imgp, int check_files, struct thread *td)
{
	if (!mac_veriexec_in_state(VERIEXEC_STATE_ACTIVE))
		return 0;
	struct vnode *vp = imgp->vp;
	int error = mac_veriexec_metadata_fetch_fingerprint_status(vp, imgp->attr, td, check_files);
	// EAUTH does not end the call: the switch below still has to log the case and decide by
	// strictness. Other errors mean that no status could be obtained.
	if (error != 0 && error != EAUTH)
		return error;
	struct ucred *cred = td != nullptr ? td->td_ucred : nullptr;
	// Strict means a securelevel above 1 or the ENFORCE bit. Without a credential the ENFORCE bit
	// alone decides.
	bool strict = (cred != nullptr && securelevel_gt(cred, 1) != 0) ||
	    mac_veriexec_in_state(VERIEXEC_STATE_ENFORCE);
	int status = mac_veriexec_get_fingerprint_status(vp);
	switch (status) {
	// Refused even when not strict, because after a successful fetch some real status is expected.
	case FINGERPRINT_INVALID:
		log(LOG_ERR, "Talvo MAC/veriexec: got unexpected FINGERPRINT_INVALID: %s\n", identify_error(imgp));
		return EPERM;
	case FINGERPRINT_VALID:
		return error;
	case FINGERPRINT_INDIRECT_ONLY: {
		// Such a file may run only by way of an interpreter, so an interpreted image passes and a
		// direct exec is logged with its parent and grandparent.
		if (imgp->interpreted)
			return error;
		struct proc *p = imgp->proc;
		struct proc *pp = p != nullptr ? p->p_pptr : nullptr;
		struct proc *gpp = pp != nullptr ? pp->p_pptr : nullptr;
		log(LOG_ERR, "Talvo MAC/veriexec: attempted direct execution of %s ppid=%u gppid=%u\n",
		    identify_error(imgp), pp != nullptr ? (unsigned)pp->p_pid : 0u,
		    gpp != nullptr ? (unsigned)gpp->p_pid : 0u);
		return strict ? EPERM : error;
	}
	case FINGERPRINT_NOT_EXECUTABLE:
		// Only a check made for execution refuses this status. For a file with no execute bits the
		// descriptor call passes VERIEXEC_CHECK_NOEXEC and gets through.
		if (check_files != VERIEXEC_CHECK_EXEC)
			return error;
		return strict ? EPERM : error;
	case FINGERPRINT_MISMATCH:
		log(LOG_ERR, "veriexec: fingerprint for %s does not match loaded value\n", identify_error(imgp));
		// Not strict: logged only, whether the mismatch was found now or
		// recorded before.
		return strict ? EAUTH : 0;
	case FINGERPRINT_NO_ENTRY:
		log(LOG_ERR, "veriexec: no fingerprint for %s\n", identify_error(imgp));
		return strict ? EAUTH : error;
	case FINGERPRINT_NO_DEVICE:
		log(LOG_ERR, "veriexec: no signatures for device. %s\n", identify_error(imgp));
		return strict ? EAUTH : error;
	// Values outside the known set are refused whatever the strictness.
	default:
		log(LOG_ERR, "veriexec: invalid status field for vnode %p\n", (void *)vp);
		return EPERM;
	}
}

int mac_veriexec_vnode_check_nofips(struct vnode *vp, struct vattr *vap)
{
	uint8_t flags;
	// When no entry is found the vnode keeps the marks it already has, and the FIPS test below
	// still uses them. Marks are only added here, never cleared.
	if (mac_veriexec_metadata_get_file_flags(vap->va_fsid, vap->va_fileid, vap->va_gen, &flags, 0) == 0) {
		if (flags & VE_NO_FIPS)
			vp->v_vflag |= VNODE_NO_FIPS;
		if (flags & VE_NO_DEBUG)
			vp->v_vflag |= VNODE_NO_DEBUG;
		// Trusted also implies no debugging, so a trusted process is not left open to a debugger.
		if (flags & VE_TRUSTED)
			vp->v_vflag |= VNODE_NO_DEBUG | VNODE_TRUSTED;
	}
	if ((vp->v_vflag & VNODE_NO_FIPS) && fips_level > 0) {
		log(LOG_ERR, "veriexec: no FIPS: dev %u, file %lu.%lu\n", vap->va_fsid, (unsigned long)vap->va_fileid,
		    (unsigned long)vap->va_gen);
		return EAUTH;
	}
	return 0;
}

// ---- The policy's slots.

static int mac_veriexec_vnode_check_exec(struct ucred *, struct vnode *vp, struct label *,
    struct image_params *imgp, struct label *)
{
	// The fingerprint comes first. While the policy is inactive this step returns 0, yet the
	// file's flags are still applied below.
	int error = mac_veriexec_fingerprint_check_image(imgp, VERIEXEC_CHECK_EXEC, curthread);
	if (error != 0)
		return error;
	return mac_veriexec_vnode_check_nofips(vp, imgp->attr);
}

static int mac_veriexec_vnode_check_open(struct ucred *cred, struct vnode *vp, struct label *, int acc_mode)
{
	if (!mac_veriexec_in_state(VERIEXEC_STATE_ACTIVE))
		return 0;
	struct thread *td = curthread;
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, cred, td);
	if (error != 0)
		return error;
	if (acc_mode & VOPEN_CREATED)
		return 0;
	// Some opens are reserved for processes whose executable carries the trusted mark.
	if ((acc_mode & VOPEN_TRUSTED_ONLY) && mac_veriexec_trusted(td->td_proc) != 0)
		return EPERM;
	error = mac_veriexec_metadata_fetch_fingerprint_status(vp, &va, td, VERIEXEC_CHECK_FILE);
	// EAUTH is let through because an ordinary read of an unverified file is allowed; the tests
	// below decide.
	if (error != 0 && error != EAUTH)
		return error;
	error = mac_veriexec_vnode_check_nofips(vp, &va);
	if (error != 0)
		return error;
	bool verified = veriexec_status_verified(mac_veriexec_get_fingerprint_status(vp));
	// Writing to a verified file would make its contents differ from the fingerprint already
	// checked.
	if ((acc_mode & VWRITE) && verified)
		return EPERM;
	// An unverified file fails only when the opener asked for verification with VOPEN_VERIFY.
	if ((acc_mode & VOPEN_VERIFY) && !verified)
		return EAUTH;
	return 0;
}

static int mac_veriexec_check_kld_load(struct ucred *cred, struct vnode *vp, struct label *)
{
	// With no active fingerprints to consult, modules load only while the securelevel is 0 or
	// lower.
	if (!mac_veriexec_in_state(VERIEXEC_STATE_ACTIVE))
		return securelevel_gt(cred, 0);
	struct thread *td = curthread;
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, cred, td);
	if (error != 0)
		return error;
	error = mac_veriexec_metadata_fetch_fingerprint_status(vp, &va, td, VERIEXEC_CHECK_FILE);
	if (error != 0 && error != EAUTH)
		return error;
	// Strictness plays no part for modules: an unverified one is always refused once the policy is
	// active.
	if (!veriexec_status_verified(mac_veriexec_get_fingerprint_status(vp)))
		return EAUTH;
	return error;
}

static int mac_veriexec_syscall(struct thread *td, int call, uvaddr_t arg)
{
	if (call != MAC_VERIEXEC_CHECK_FD)
		return EOPNOTSUPP;
	struct file *fp;
	int error = fget(td, (int)arg, &fp);
	if (error != 0)
		return error;
	if (fp->type != DTYPE_VNODE || fp->vnode == nullptr) {
		fdrop(fp, td);
		return EINVAL;
	}
	struct vnode *vp = fp->vnode;
	struct vattr va;
	// Zeroed, so interpreted is off and an indirect-only file is judged as if run directly.
	struct image_params img = {};
	img.proc = td->td_proc;
	img.vp = vp;
	img.attr = &va;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	// Any execute bit selects the exec check: mode 0755 masks to 0111 and gets
	// VERIEXEC_CHECK_EXEC, while 0644 masks to 0 and gets VERIEXEC_CHECK_NOEXEC.
	if (error == 0)
		error = mac_veriexec_fingerprint_check_image(&img,
		    (va.va_mode & 0111) == 0 ? VERIEXEC_CHECK_NOEXEC : VERIEXEC_CHECK_EXEC, td);
	// Unlocked before the file reference is dropped, since that reference is what keeps the vnode
	// in place.
	VOP_UNLOCK(vp, 0, td);
	fdrop(fp, td);
	return error;
}

static void mac_veriexec_mount_init_label(struct label *label) { label->slots[mac_veriexec_slot].num = 0; }
static void mac_veriexec_vnode_init_label(struct label *label) { label->slots[mac_veriexec_slot].num = 0; }
static void mac_veriexec_copy_label(struct label *src, struct label *dest)
{
	dest->slots[mac_veriexec_slot].num = src->slots[mac_veriexec_slot].num;
}

static void mac_veriexec_vfs_mounted(void *, struct mount *mp, struct vnode *root, struct thread *td)
{
	struct vattr va;
	if (mp->mnt_mntlabel == nullptr || VOP_GETATTR(root, &va, td->td_ucred, td) != 0)
		return;
	// Saved now so that the unmount handler can name the file system without asking its root
	// vnode.
	mp->mnt_mntlabel->slots[mac_veriexec_slot].num = va.va_fsid;
}

static void mac_veriexec_vfs_unmounted(void *, struct mount *mp, struct thread *td)
{
	if (mp->mnt_mntlabel == nullptr)
		return;
	uint32_t fsid = (uint32_t)mp->mnt_mntlabel->slots[mac_veriexec_slot].num;
	// Zero means no id was recorded at mount time, so there is nothing to report.
	if (fsid != 0)
		mac_veriexec_metadata_unmounted(fsid, td);
}

static void mac_veriexec_init(struct mac_policy_conf *)
{
	mac_veriexec_state = 0;
	mac_veriexec_fingerprint_init();
	mac_veriexec_metadata_init();
	// Runs first among the mount handlers and last among the unmount ones, so the id is present
	// while the others run.
	eventhandler_register(nullptr, "vfs_mounted", (eventhandler_fn_t)mac_veriexec_vfs_mounted, nullptr,
	    EVENTHANDLER_PRI_FIRST);
	eventhandler_register(nullptr, "vfs_unmounted", (eventhandler_fn_t)mac_veriexec_vfs_unmounted, nullptr,
	    EVENTHANDLER_PRI_LAST);
	kld_on_securelevel = 1;
}

static struct mac_policy_ops mac_veriexec_ops = [] {
	struct mac_policy_ops o = {};
	o.policy_init = mac_veriexec_init;
	o.policy_syscall = mac_veriexec_syscall;
	o.init_mount_label = mac_veriexec_mount_init_label;
	o.init_vnode_label = mac_veriexec_vnode_init_label;
	// The init routines double as destroy routines, since clearing the slot is all either has to
	// do.
	o.destroy_mount_label = mac_veriexec_mount_init_label;
	o.destroy_vnode_label = mac_veriexec_vnode_init_label;
	o.copy_vnode_label = mac_veriexec_copy_label;
	o.check_kld_load = mac_veriexec_check_kld_load;
	o.check_vnode_exec = mac_veriexec_vnode_check_exec;
	o.check_vnode_open = mac_veriexec_vnode_check_open;
	return o;
}();

static struct mac_policy_conf mac_veriexec_mac_policy_conf = {"mac_veriexec", "Talvo MAC/veriexec",
    &mac_veriexec_ops, MAC_POLICY_NOTLATE, &mac_veriexec_slot, 0, {}};

static moduledata_t mac_veriexec_mod = {"mac_veriexec", mac_policy_modevent, &mac_veriexec_mac_policy_conf};
DECLARE_MODULE(mac_veriexec, mac_veriexec_mod, SI_SUB_MAC_POLICY, SI_ORDER_MIDDLE);
MODULE_VERSION(mac_veriexec, 1);

static void mac_veriexec_late_init(void *) { mac_veriexec_late = 1; }
SYSINIT(mac_veriexec_late, SI_SUB_MAC_LATE, SI_ORDER_ANY, mac_veriexec_late_init, nullptr);
