// The packet-capture policy: a process without the capture privilege may
// open capture devices when the policy engine grants its executable the
// resource "/net/bpf"; the credential that did so is marked, holds the
// capture privilege from then on, and its captures stay off the internal
// interface's units.
#include "security/mac/mac_policy.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/policy_eng.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Carries one mark from credential to capture descriptor through the label slot this index
// selects. A granted open marks the credential, mac_pcap_priv_grant then answers for the privilege
// from that mark, and mac_pcap_create_bpfdesc copies it to the descriptor, where
// mac_pcap_check_bpf_setif reads it. The descriptor holds its own copy, so the interface limit
// does not depend on which credential later uses it.
int mac_pcap_slot;

constexpr long PCAP_MARKED = 1;
constexpr uint8_t PCAP_INTERNAL_MEDIA = 60;
constexpr uint32_t PCAP_INTERNAL_UNIT_A = 16383, PCAP_INTERNAL_UNIT_B = 16384;
constexpr int PCAP_ACC_WRITE = 0x80;
const char PCAP_RESOURCE[] = "/net/bpf";

long &slot(struct label *l) { return l->slots[mac_pcap_slot].num; }

void mac_pcap_init_cred_label(struct label *l) { slot(l) = 0; }
void mac_pcap_destroy_cred_label(struct label *l) { slot(l) = 0; }
void mac_pcap_copy_cred_label(struct label *src, struct label *dest) { slot(dest) = slot(src); }

int mac_pcap_externalize_cred_label(struct label *l, char *element_name, struct sbuf *sb, int *claimed)
{
	// Other element names are left unclaimed for other policies.
	if (strcmp(element_name, "pcap") != 0)
		return 0;
	(*claimed)++;
	return sbuf_printf(sb, "%ld", slot(l)) == -1 ? EINVAL : 0;
}

void mac_pcap_create_bpfdesc(struct ucred *cred, struct bpfdesc *, struct label *l) { slot(l) = slot(cred->cr_label); }

int mac_pcap_check_vnode_open(struct ucred *cred, struct vnode *vp, struct label *, int acc_mode)
{
	if (vp->v_type != VCHR || vp->v_rdev == nullptr || vp->v_rdev->si_devsw == nullptr ||
	    vp->v_rdev->si_devsw->d_name == nullptr || strcmp(vp->v_rdev->si_devsw->d_name, "bpf") != 0)
		return 0;
	// Holders of the privilege return before the marking step, so their captures are not limited
	// on the internal interface.
	if (priv_check_cred(cred, PRIV_BPF, 0) == 0)
		return 0;
	// Writing asks for read and write together; any other mode asks for read alone.
	uint16_t perm = (acc_mode & PCAP_ACC_WRITE) ? POLICY_ENG_PERM_READ | POLICY_ENG_PERM_WRITE : POLICY_ENG_PERM_READ;
	if (policy_eng_check_resource_access(curthread->td_proc, PCAP_RESOURCE, perm) != 0)
		return EACCES;
	slot(cred->cr_label) = PCAP_MARKED;
	return 0;
}

int mac_pcap_priv_grant(struct ucred *cred, int priv)
{
	return priv == PRIV_BPF && cred->cr_label != nullptr && slot(cred->cr_label) == PCAP_MARKED ? 0 : EPERM;
}

int mac_pcap_check_bpf_setif(struct bpfdesc *d, struct ifd_t *ifd, struct ifl_t *ifl)
{
	// Unmarked descriptors and other media types pass untouched.
	if (d->bd_label == nullptr || slot(d->bd_label) != PCAP_MARKED || ifd->ifd_media.ifm_type != PCAP_INTERNAL_MEDIA)
		return 0;
	// A missing logical interface is refused, since its unit cannot be compared. For a marked
	// descriptor on the internal media, unit 16383 gives EPERM and unit 5 gives 0.
	if (ifl == nullptr || ifl->ifl_subunit == PCAP_INTERNAL_UNIT_A || ifl->ifl_subunit == PCAP_INTERNAL_UNIT_B)
		return EPERM;
	return 0;
}

struct mac_policy_ops mac_pcap_ops = [] {
	struct mac_policy_ops o = {};
	o.init_cred_label = mac_pcap_init_cred_label;
	o.destroy_cred_label = mac_pcap_destroy_cred_label;
	o.copy_cred_label = mac_pcap_copy_cred_label;
	o.externalize_cred_label = mac_pcap_externalize_cred_label;
	o.create_bpfdesc = mac_pcap_create_bpfdesc;
	o.check_vnode_open = mac_pcap_check_vnode_open;
	o.priv_grant = mac_pcap_priv_grant;
	o.check_bpf_setif = mac_pcap_check_bpf_setif;
	return o;
}();

// The slot index is filled in through the pointer to mac_pcap_slot, which the label accessors
// depend on.
struct mac_policy_conf mac_pcap_mac_policy_conf = {"mac_pcap", "TALVO MAC/pcap", &mac_pcap_ops, MAC_POLICY_NOTLATE,
    &mac_pcap_slot, 0, {}};

moduledata_t mac_pcap_mod = {"mac_pcap", mac_policy_modevent, &mac_pcap_mac_policy_conf};

} // namespace

DECLARE_MODULE(mac_pcap, mac_pcap_mod, SI_SUB_MAC_POLICY, SI_ORDER_MIDDLE);
MODULE_VERSION(mac_pcap, 1);
