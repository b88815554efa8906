// Virtual-node tables: the auxiliary record of each table marked
// RTBF_VNODE, its shared VLAN and value, and the address listener that
// runs while any such table exists.
#include "sys/net/route/rtb_vnode_aux.h"

#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_VIRTUAL_NODE, "virtual-node", "virtual-node table records");

struct vnode_stats_t vnode_stats;
struct patroot vnode_rtb_aux_root, vnode_rtb_aux_vlan_id_root;
namespace {
void vn_no_pkt_rec(void) {}
void vn_no_ifa_listener(int, struct rtb *, struct ifa_t *) {}
int vn_no_create(struct rtb *, struct mbuf *) { return EOPNOTSUPP; }
int vn_no_match(struct rtb *, void *, uint32_t, const uint8_t *) { return EOPNOTSUPP; }
} // namespace
// Until IPv4 fills it: no packet records, a request for one refused.
struct vn_inet_ops vn_inet_hooks = {vn_no_pkt_rec, vn_no_pkt_rec, vn_no_ifa_listener, vn_no_create, vn_no_match};

namespace {

PATNODE_TO_STRUCT(aux_of_rtb_node, struct vn_rtb_aux, vn_rtb_node)

constexpr uint16_t RTB_KEY_LEN = sizeof(((struct vn_rtb_aux *)nullptr)->vn_rtb_aux_key);
constexpr uint16_t VLAN_KEY_LEN = sizeof(((struct vn_rtb_aux *)nullptr)->vn_vlan_patkey);

bool watcher_registered;

void rtb_key(uint8_t af, uint16_t tid, uint8_t key[4])
{
	be16enc(key, af);
	be16enc(key + 2, tid);
}

void vn_get_patroot_and_node(struct vn_rtb_aux *aux, uint32_t type, struct patroot **root,
    struct patnode **node)
{
	switch (type) {
	case VN_PATRICIA_RTB_ID_AF:
		*root = &vnode_rtb_aux_root;
		*node = &aux->vn_rtb_node;
		return;
	case VN_PATRICIA_VLAN_ID:
		*root = &vnode_rtb_aux_vlan_id_root;
		*node = &aux->vn_vlan_node;
		return;
	default:
		panic("%s(): Unexpected tree-type %u\n", "vn_get_patroot_and_node", type);
	}
}

bool vn_insert_rtb_aux(struct vn_rtb_aux *aux, uint32_t type)
{
	struct patroot *root;
	struct patnode *node;
	vn_get_patroot_and_node(aux, type, &root, &node);
	patricia_node_init_length(node, type == VN_PATRICIA_VLAN_ID ? VLAN_KEY_LEN : RTB_KEY_LEN);
	return patricia_add(root, node);
}

bool delete_vnode_rtb_aux(struct vn_rtb_aux *aux, uint32_t type)
{
	struct patroot *root;
	struct patnode *node;
	vn_get_patroot_and_node(aux, type, &root, &node);
	return patricia_delete(root, node);
}

void vlan_leave(struct vn_rtb_aux *aux)
{
	if (!(aux->vn_flags & VN_RTB_AUX_HAS_VLAN))
		return;
	if (!delete_vnode_rtb_aux(aux, VN_PATRICIA_VLAN_ID))
		panic("Assertion %s failed", "delete_vnode_rtb_aux(vnode_rtb_aux, VN_PATRICIA_VLAN_ID)");
	aux->vn_flags &= (uint8_t)~VN_RTB_AUX_HAS_VLAN;
	vnode_stats.vlan_count--;
}

void vn_initialize_ifa_watcher()
{
	if (vn_rts_hooks.ifa_register(0, (void *)vn_ifa_watcher, nullptr) != 1)
		log(LOG_CRIT, "%s(): Could not register ifa listener callback", "vn_initialize_ifa_watcher");
	else
		watcher_registered = true;
}

void vn_un_initialize_ifa_watcher()
{
	if (!watcher_registered || vn_rts_hooks.ifa_register(1, (void *)vn_ifa_watcher, nullptr) != 1)
		log(LOG_CRIT, "%s(): Could not un-register ifa listener callback", "vn_un_initialize_ifa_watcher");
	watcher_registered = false;
}

} // namespace

bool vn_ifa_watcher_registered(void)
{
	return watcher_registered;
}

struct vn_rtb_aux *get_vnode_rtb_aux(uint8_t af, uint16_t tid)
{
	if (vnode_stats.rtb_aux_count == 0)
		return nullptr;
	uint8_t key[4];
	rtb_key(af, tid, key);
	return aux_of_rtb_node(patricia_get(&vnode_rtb_aux_root, RTB_KEY_LEN, key));
}

int vn_setup_rtb_aux(struct rtb *rtb)
{
	if (get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id))
		return EEXIST;
	auto *aux = static_cast<struct vn_rtb_aux *>(malloc(sizeof(struct vn_rtb_aux), M_VIRTUAL_NODE,
	    M_NOWAIT | M_ZERO));
	if (aux == nullptr)
		return ENOMEM;
	rtb_key(rtb->rtb_af, rtb->rtb_id, aux->vn_rtb_aux_key);
	strlcpy(aux->vn_rtb_name, rtb->rtb_name, sizeof(aux->vn_rtb_name));
	if (vnode_stats.rtb_aux_count == 0) {
		// the key sits right after each node
		if (patricia_root_init(&vnode_rtb_aux_root, false, RTB_KEY_LEN, 0) == nullptr)
			panic("Assertion %s failed", "patricia_root_init(&vnode_rtb_aux_root, FALSE, sizeof(dummy->vn_rtb_aux_key), key_offset)");
		if (patricia_root_init(&vnode_rtb_aux_vlan_id_root, false, VLAN_KEY_LEN, 0) == nullptr)
			panic("Assertion %s failed", "patricia_root_init(&vnode_rtb_aux_vlan_id_root, FALSE, sizeof(dummy->vn_vlan_patkey), key_offset)");
		vn_inet_hooks.initialize_pkt_rec();
		vn_initialize_ifa_watcher();
	}
	if (!vn_insert_rtb_aux(aux, VN_PATRICIA_RTB_ID_AF))
		panic("Assertion %s failed", "vn_insert_rtb_aux(vnode_rtb_aux, VN_PATRICIA_RTB_ID_AF)");
	vnode_stats.rtb_aux_count++;
	return 0;
}

int vn_teardown_rtb_aux(struct rtb *rtb)
{
	struct vn_rtb_aux *aux = get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id);
	if (aux == nullptr)
		return ENOENT;
	vlan_leave(aux);
	if (!delete_vnode_rtb_aux(aux, VN_PATRICIA_RTB_ID_AF))
		panic("Assertion %s failed", "delete_vnode_rtb_aux(vnode_rtb_aux, VN_PATRICIA_RTB_ID_AF)");
	free(aux, M_VIRTUAL_NODE);
	if (--vnode_stats.rtb_aux_count == 0) {
		if (!patricia_isempty(&vnode_rtb_aux_root))
			panic("Assertion %s failed", "patricia_isempty(&vnode_rtb_aux_root)");
		if (!patricia_isempty(&vnode_rtb_aux_vlan_id_root))
			panic("Assertion %s failed", "patricia_isempty(&vnode_rtb_aux_vlan_id_root)");
		vn_inet_hooks.un_initialize_pkt_rec();
		vn_un_initialize_ifa_watcher();
	}
	return 0;
}

int vn_rtb_aux_op(struct rtb *rtb, int op)
{
	switch (op) {
	case IF_OP_ADD:
		return vn_setup_rtb_aux(rtb);
	case IF_OP_DELETE:
		return vn_teardown_rtb_aux(rtb);
	case IF_OP_CHANGE: {
		const bool has = get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id) != nullptr;
		const bool wants = (rtb->rtb_flags & RTBF_VNODE) != 0;
		if (has && !wants)
			return vn_teardown_rtb_aux(rtb);
		if (!has && wants)
			return vn_setup_rtb_aux(rtb);
		return 0;
	}
	default:
		return EINVAL;
	}
}

int vn_rtb_set_tlv_info(struct rtb *rtb, const uint8_t *items, int count)
{
	struct vn_rtb_aux *aux = get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id);
	if (aux == nullptr) {
		vnode_stats.no_rtb_aux++;
		return 0;
	}
	int applied = 0;
	for (int i = 0; items != nullptr && i < count; i++) {
		const uint8_t *e = items + (size_t)i * RTB_TLV_SIZE;
		const uint32_t type = le32dec(e);
		switch (type) {
		case VN_TLV_SHARED_VLAN: {
			uint8_t key[2];
			be16enc(key, le16dec(e + 4));
			if (patricia_get(&vnode_rtb_aux_vlan_id_root, VLAN_KEY_LEN, key) != nullptr) {
				vnode_stats.vlan_taken++;
				break;
			}
			vlan_leave(aux);
			memcpy(aux->vn_vlan_patkey, key, sizeof(key));
			aux->vn_flags |= VN_RTB_AUX_HAS_VLAN;
			if (!vn_insert_rtb_aux(aux, VN_PATRICIA_VLAN_ID))
				panic("Assertion %s failed", "vn_insert_rtb_aux(vnode_rtb_aux, VN_PATRICIA_VLAN_ID)");
			vnode_stats.vlan_count++;
			applied++;
			break;
		}
		case VN_TLV_VALUE:
			aux->vn_tlv23 = le32dec(e + 4);
			applied++;
			break;
		default:
			log(LOG_DEBUG, "%s(): Unknown TLV type %u\n", "vn_rtb_set_tlv_info", type);
			break;
		}
	}
	return applied;
}

int vn_rtb_get_tlv_info(struct rtb *rtb, uint8_t *items, int count)
{
	struct vn_rtb_aux *aux = get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id);
	if (aux == nullptr) {
		if (rtb->rtb_flags & RTBF_DELETED)   // a deleted table may have lost it
			return 0;
		panic("Assertion %s failed", "0");
	}
	int n = 0;
	auto room = [&] { return count == 0 || n < count; };
	if ((aux->vn_flags & VN_RTB_AUX_HAS_VLAN) && room()) {
		if (items) {
			uint8_t *e = rtb_tlv_entry(items, n, VN_TLV_SHARED_VLAN);
			le16enc(e + 4, be16dec(aux->vn_vlan_patkey));
		}
		n++;
	}
	if (room()) {
		if (items) {
			uint8_t *e = rtb_tlv_entry(items, n, VN_TLV_VALUE);
			le32enc(e + 4, aux->vn_tlv23);
		}
		n++;
	}
	return n;
}

int vn_get_shared_vlan(struct rtb *rtb, uint16_t *vlan, int quiet)
{
	if (rtb == nullptr || !(rtb->rtb_flags & RTBF_VNODE)) {
		vnode_stats.vlan_not_vnode++;
		return EOPNOTSUPP;
	}
	struct vn_rtb_aux *aux = get_vnode_rtb_aux(rtb->rtb_af, rtb->rtb_id);
	if (aux == nullptr) {
		vnode_stats.no_rtb_aux++;
		return ENOENT;
	}
	if (!(aux->vn_flags & VN_RTB_AUX_HAS_VLAN)) {
		vnode_stats.vlan_unset++;
		return quiet ? 0 : EINVAL;
	}
	*vlan = be16dec(aux->vn_vlan_patkey);
	return 0;
}

void vn_ifa_watcher(void *, int event, struct ifa_t *ifa)
{
	struct iff_t *iff = ifa ? ifa->ifa_iff : nullptr;
	if (iff == nullptr)
		return;
	struct rtb *rtb = rt_table_get(iff->iff_af, ifa->ifa_rtbid);
	if (rtb == nullptr || !(rtb->rtb_flags & RTBF_VNODE)) {
		vnode_stats.ifa_ignored++;
		return;
	}
	if (iff->iff_af == 2 && (event == IF_OP_ADD || event == IF_OP_DELETE))
		vn_inet_hooks.ifa_listener(event, rtb, ifa);
	vnode_stats.ifa_passed++;
}

struct ifl_t *vn_vlan_id_to_ifl(struct ifd_t *ifd, uint16_t vlan)
{
	return ifd ? ifl_find(ifd, vlan) : nullptr;
}

struct ifl_t *vn_vlan_tag_to_ifl(struct ifd_t *ifd, uint16_t tag)
{
	struct ether_vtag key;
	memset(&key, 0, sizeof(key));
	be16enc(key.outer_vid, tag & 0x0fff);
	be16enc(key.outer_tpid, 0x8100);
	be16enc(key.inner_tpid, 0x8100);
	be16enc(key.tag_count, 1);
	return ether_vid_ifl_find(ifd, reinterpret_cast<const uint8_t *>(&key));
}
