// The run-as-non-root policy: an exec of a file whose provider id has its
// top bit set runs under the user id registered for that provider (39 when
// none is), with the fixed groups 39 and 73.
#include "security/mac/mac_policy.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

constexpr uint16_t RUNASNONROOT_PROVIDER_BIT = 0x8000;
constexpr gid_t RUNASNONROOT_GID = 39, RUNASNONROOT_GROUP2 = 73;

// The executable's provider id, looked up with the vnode unlocked: the
// lookup takes Giant, which ranks below vnode locks.
bool runs_as_provider(struct vnode *vp, uint16_t *id)
{
	struct thread *td = curthread;
	bool locked = VOP_ISLOCKED(vp, td) == (int)LK_EXCLUSIVE;
	if (locked)
		VOP_UNLOCK(vp, 0, td);
	int error = provider_info_get_vnode_provider_id(vp, id);
	if (locked)
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return error == 0 && (*id & RUNASNONROOT_PROVIDER_BIT) != 0;
}

int mac_runasnonroot_execve_will_transition(struct ucred *, struct vnode *vp, struct label *, struct label *,
    struct image_params *, struct label *)
{
	uint16_t id;
	return runs_as_provider(vp, &id) ? 1 : 0;
}

void mac_runasnonroot_execve_transition(struct ucred *, struct ucred *newcred, struct vnode *vp, struct label *,
    struct label *, struct image_params *, struct label *)
{
	uint16_t id;
	if (!runs_as_provider(vp, &id))
		return;
	uint32_t uid;
	if (provider_info_get_provider_id_mapped_uid(id, &uid) != 0)
		uid = PROVIDER_DEFAULT_UID;
	struct uidinfo *uip = uifind(uid);
	change_ruid(newcred, uip);
	change_euid(newcred, uip);
	uifree(uip);
	change_svuid(newcred, uid);
	newcred->cr_ngroups = 2;
	newcred->cr_groups[0] = RUNASNONROOT_GID;
	newcred->cr_groups[1] = RUNASNONROOT_GROUP2;
	change_rgid(newcred, RUNASNONROOT_GID);
	change_svgid(newcred, RUNASNONROOT_GID);
}

struct mac_policy_ops mac_runasnonroot_ops = [] {
	struct mac_policy_ops o = {};
	o.execve_will_transition = mac_runasnonroot_execve_will_transition;
	o.execve_transition = mac_runasnonroot_execve_transition;
	return o;
}();

struct mac_policy_conf mac_runasnonroot_mac_policy_conf = {"mac_runasnonroot", "TALVO MAC/runasnonroot",
    &mac_runasnonroot_ops, MAC_POLICY_NOTLATE, nullptr, 0, {}};

moduledata_t mac_runasnonroot_mod = {"mac_runasnonroot", mac_policy_modevent, &mac_runasnonroot_mac_policy_conf};

} // namespace

DECLARE_MODULE(mac_runasnonroot, mac_runasnonroot_mod, SI_SUB_MAC_POLICY, SI_ORDER_MIDDLE);
MODULE_VERSION(mac_runasnonroot, 1);
