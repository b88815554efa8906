// VLAN download: the type-42 slot of the forwarding-engine and card
// vectors turns the bridge's VLAN entries into VLAN add, change and delete
// messages (route messages 15 to 17). The lists of an entry travel only in
// VLAN change, so an add with lists is followed by a change.
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/netbridge/vlan.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

uint32_t client_of(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
}

void put_head(struct rt_msg_vlan_head *h, const struct vlan_entry *ve)
{
	be32enc(h->index, ve->ve_index);
	be32enc(h->msti, ve->ve_msti);
	be32enc(h->hw_token, ve->ve_hw_token);
	be32enc(h->attr_word, ve->ve_primary);
	be16enc(h->instance, ve->ve_table_id);
	be16enc(h->tag, ve->ve_tag);
	be32enc(h->mac_aging, ve->ve_cfg);
	be32enc(h->l3_ifl, ve->ve_l3_ifl_index);
	be32enc(h->flags_low, ve->ve_flags);
	be32enc(h->flags_high, ve->ve_flags2);
	be32enc(h->in_filter, ve->ve_attr1);
	be32enc(h->out_filter, ve->ve_attr2);
}

void put_string(uint8_t (&to)[RT_VLAN_STRING_BYTES], const uint8_t *from, uint8_t len)
{
	if (from != nullptr)
		memcpy(to, from, len < RT_VLAN_STRING_BYTES ? len : RT_VLAN_STRING_BYTES);
}

// The four relayed strings and two bytes.
void put_strings(struct rt_msg_vlan_strings *b, const struct vlan_entry *ve)
{
	put_string(b->string1, ve->ve_data1, ve->ve_data1_len);
	put_string(b->string2, ve->ve_data2, ve->ve_data2_len);
	put_string(b->string3, ve->ve_data3, ve->ve_data3_len);
	b->attr_a = ve->ve_opt1;
	b->attr_b = ve->ve_opt2;
	put_string(b->string4, ve->ve_data4, ve->ve_data4_len);
}

// A zeroed body of a VLAN message, or null (logged).
template <typename Body>
Body *vlan_body(const char *who, struct pfe_peer_t *peer, uint16_t subtype, uint32_t len)
{
	auto *b = static_cast<Body *>(peer_build_ipc(peer, PFE_MSG_TYPE_RT, subtype, len));
	if (b == nullptr)
		log(LOG_ERR, "%s Could'nt allocate ipc space!\n", who);
	return b;
}

uint32_t list_tlv_len(uint8_t count, const uint32_t *list)
{
	return count != 0 && list != nullptr ? (uint32_t)sizeof(struct rt_msg_vlan_tlv) + 4u * count : 0;
}

uint8_t *put_list(uint8_t *at, uint16_t type, uint8_t count, const uint32_t *list)
{
	uint32_t len = list_tlv_len(count, list);
	if (len == 0)
		return at;
	auto *t = reinterpret_cast<struct rt_msg_vlan_tlv *>(at);
	be16enc(t->type, type);
	be16enc(t->length, (uint16_t)len);
	for (uint32_t i = 0; i < count; i++)
		be32enc(at + sizeof(*t) + 4 * i, list[i]);
	return at + len;
}

int sent(const char *who, struct pfe_peer_t *peer, void *body)
{
	int error = peer_send(peer, body);
	if (error != 0)
		log(LOG_ERR, "%s: For peer %d returns %d\n", who, (int)peer->pfe_index, error);
	return error;
}

int rt_msg_vlan_add(struct pfe_peer_t *peer, struct rts_ifstate_ident *ident, const struct vlan_entry *ve)
{
	if (ve == nullptr) {
		log(LOG_ERR, "%s vlan node not found\n", "rt_msg_vlan_add");
		return EINVAL;
	}
	if (peer_need_send(peer, PFE_MSG_TYPE_RT, RT_MSG_VLAN_ADD, 255, 0, 0)) {
		auto *b = vlan_body<struct rt_msg_vlan_add_body>("rt_msg_vlan_add", peer, RT_MSG_VLAN_ADD,
		    sizeof(struct rt_msg_vlan_add_body));
		if (b == nullptr) {
			rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d ret=%d", "rt_pfe_vlan_update", 1, ENOMEM);
			return ENOMEM;
		}
		put_head(&b->head, ve);
		strlcpy(b->name, vlan_name(ve), sizeof(b->name));
		put_strings(&b->strings, ve);
		int error = sent("rt_msg_vlan_add", peer, b);
		if (error != 0)
			return error;
	}
	return rt_vlan_variable_data_len(ve) != 0 ? rt_msg_vlan_change(peer, ve) : 0;
}

int rt_msg_vlan_delete(struct pfe_peer_t *peer, const struct vlan_entry *copy)
{
	if (copy == nullptr) {
		log(LOG_ERR, "%s vlan ident not found\n", "rt_msg_vlan_delete");
		return EINVAL;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, RT_MSG_VLAN_DELETE, 255, 0, 0))
		return 0;
	auto *b = vlan_body<struct rt_msg_vlan_delete_body>("rt_msg_vlan_delete", peer, RT_MSG_VLAN_DELETE,
	    sizeof(struct rt_msg_vlan_delete_body));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->index, copy->ve_index);
	be32enc(b->hw_token, copy->ve_hw_token);
	return sent("rt_msg_vlan_delete", peer, b);
}

} // namespace

uint32_t rt_vlan_variable_data_len(const struct vlan_entry *ve)
{
	return list_tlv_len(ve->ve_list1_count, ve->ve_list1) + list_tlv_len(ve->ve_list2_count, ve->ve_list2);
}

int rt_msg_vlan_change(struct pfe_peer_t *peer, const struct vlan_entry *ve)
{
	if (ve == nullptr) {
		log(LOG_ERR, "%s vlan node not found\n", "rt_msg_vlan_change");
		return EINVAL;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, RT_MSG_VLAN_CHANGE, 255, 0, 0))
		return 0;
	auto *b = vlan_body<struct rt_msg_vlan_change_body>("rt_msg_vlan_change", peer, RT_MSG_VLAN_CHANGE,
	    RT_VLAN_CHANGE_LEN + rt_vlan_variable_data_len(ve));
	if (b == nullptr)
		return ENOMEM;
	put_head(&b->head, ve);
	put_strings(&b->strings, ve);
	uint8_t *at = reinterpret_cast<uint8_t *>(b) + sizeof(*b);
	at = put_list(at, RT_VLAN_TLV_LIST_A, ve->ve_list1_count, ve->ve_list1);
	put_list(at, RT_VLAN_TLV_LIST_B, ve->ve_list2_count, ve->ve_list2);
	return sent("rt_msg_vlan_change", peer, b);
}

int rt_pfe_vlan_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct vlan_entry *ve = rts_vlan_ifstate_entry(ifs);
	int error = 0;
	switch (op) {
	case 1:
		error = rt_msg_vlan_add(peer, ident, ve);
		if (error == ENOMEM)
			return 0;
		break;
	case 2:
		error = rt_msg_vlan_change(peer, ve);
		break;
	case 3: {
		// The deletion copy keeps the index and token of the gone entry.
		const struct vlan_entry *copy = rts_vlan_ifstate_del_ident(ifs);
		error = rt_msg_vlan_delete(peer, copy != nullptr ? copy : ve);
		break;
	}
	default:
		break;
	}
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d ret=%d", "rt_pfe_vlan_update", op, error);
	return error == 0 ? 1 : 0;
}
