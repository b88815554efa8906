// Interface-card records as the chassis daemon announces them: the
// generic card (every type id without its own card code here), its
// configuration and option hooks, and the report of every add, change and
// delete to the card's ifstate. A card deleted while some peer has not
// taken the delete yet is remembered, so that a card added again in its
// slot reaches that peer only after the delete.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/if/rtsock_pic.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

#include <initializer_list>


MALLOC_DECLARE(M_PIC);

namespace {

constexpr uint32_t IFS_TYPE_PIC = 34;

bool on_replica() { return if_platform()->is_rep != 0; }

// The card's state to the backup routing engine, as a card message its
// routing socket takes.
int pic_state_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ifs == nullptr || op < 1 || op > 3)
		return 0;
	struct mbuf *list = nullptr;
	int error = rts_pic_ifstate_mput(ifs, op, &list);
	if (error == ENOENT || (error == 0 && list == nullptr)) {
		// nothing to send: the backup's position moves past it
		if (peer_is_slave(peer))
			rts_advance_slave_state(peer, ifs);
		return 1;
	}
	if (error != 0) {
		log(LOG_ERR, "%s Couldn't build message err = %d\n", "pic_state_re_update", error);
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	return peer_send_idl_list(peer, list, RE_MSG_TYPE_PIC, RE_MSG_PIC_STATE);
}

// A card's add is its family's.
int pic_add_by_type(const struct pic_req *req)
{
	const struct pic_vector *v = pic_pfe_get_vectors(req->type);
	return v->add != nullptr ? v->add(req) : 0;
}

bool in_list(uint16_t t, std::initializer_list<uint16_t> ids)
{
	for (uint16_t i : ids)
		if (i == t)
			return true;
	return false;
}

void pic_pfe_init(void *)
{
	pic_card_hooks.add = pic_add_by_type;
	pic_card_hooks.svc_options = pic_pfe_serv_options;
	if_svc_hooks.pic_pfe_change = pic_pfe_change;
	re_peer_update_vector[IFS_TYPE_PIC] = pic_state_re_update;
}

} // namespace

const struct pic_vector pic_vector_generic = { pic_pfe_add_generic, nullptr, nullptr, nullptr, nullptr };

// Ids without a family of their own take the generic card.
const struct pic_vector *pic_pfe_get_vectors(uint16_t t)
{
	if (in_list(t, { 534, 609, 610, 614, 615, 616, 626, 662, 675 }))
		return &pic_vector_kpic;
	if (t == 633)
		return &pic_vector_qe3;
	if (in_list(t, { 672, 673, 677, 681 }) || (t >= 741 && t <= 744))
		return &pic_vector_zo2;
	if (t == 763)
		return &pic_vector_cxge;
	if (in_list(t, { 713, 714, 2586, 2621, 2622, 2636 }))
		return &pic_vector_ce;
	if (in_list(t, { 2587, 2638, 2682 }))
		return &pic_vector_cecoc12;
	if (t == 2635 || t == 2683)
		return &pic_vector_ce16xt1e1;
	if (t == 617 || t == 627)
		return &pic_vector_hge;
	if (in_list(t, { 1548, 1549, 1568, 1574, 1575 }) || (t >= 1557 && t <= 1566))
		return &pic_vector_isdn;
	if (t == 1577 || t == 1601)
		return &pic_vector_ct1e1;
	if (t == 1609)
		return &pic_vector_cdt1e1;
	if (t == 1610)
		return &pic_vector_cqt1e1;
	if (t == 756)
		return &pic_vector_zomcc;
	// The channelised MICs' vectors come from their driver module; until
	// one registers, the generic card.
	const struct pic_vector *mic = nullptr;
	if (t == 2576 || t == 2577)
		mic = if_pfe_drv_chmic_ds3_get_pic_vectors();
	else if (t == 2578)
		mic = if_pfe_drv_chmic_8coc3_4coc12_get_pic_vectors();
	else if (t == 2579)
		mic = if_pfe_drv_chmic_4coc3_2coc12_get_pic_vectors();
	else if (t == 2580)
		mic = if_pfe_drv_chmic_1coc48_get_pic_vectors();
	if (mic != nullptr)
		return mic;
	if (in_list(t, { 707, 708, 709, 710, 711, 712, 718, 719, 720, 759 }))
		if (const struct pic_vector *v = pic_pfe_k2pic_get_vectors(t))
			return v;
	if (in_list(t, { 659, 665, 697, 678, 679, 680, 724, 2571, 2572, 2573, 1596 }) || (t >= 2644 && t <= 2648))
		if (const struct pic_vector *v = pic_pfe_serv_get_vectors(t))
			return v;
	return &pic_vector_generic;
}

struct pic *pic_pfe_ifd_pic(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return nullptr;
	if (ifd->ifd_pic != nullptr)
		return ifd->ifd_pic;
	return pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot);
}

int pic_pfe_pic_context_op(struct ifd_t *ifd, int op, void *input, void *output)
{
	if (ifd == nullptr)
		return EINVAL;
	const struct pic *p = pic_pfe_ifd_pic(ifd);
	const struct pic_vector *v = pic_pfe_get_vectors(p != nullptr ? p->pic_type_id : 0);
	return v->context_op != nullptr ? v->context_op(ifd, op, input, output) : 0;
}

struct ifd_t *if_pfe_get_root_ctlr(struct ifd_t *ifd)
{
	for (struct ifd_t *d = ifd; d != nullptr; d = d->ifd_parent)
		if (d->ifd_level == 0)
			return d;
	// A device out of the model's order is refused, not fatal.
	if (ifd != nullptr)
		log(LOG_ERR, "%s(): No root controller\n", "if_pfe_get_root_ctlr");
	return nullptr;
}

int pic_pfe_add_generic(const struct pic_req *req) { return pic_pfe_add(req, nullptr); }

namespace {

// Bytes of the index map a card's ports share, by type id (0: none).
uint32_t shared_map_size(uint16_t t)
{
	if (in_list(t, { 672, 673, 677, 681 }) || (t >= 741 && t <= 744))
		return 512;
	if (in_list(t, { 2623, 2624, 2626, 2633, 2634, 2655, 2671 }))
		return 128;
	static const uint16_t big[][2] = { { 689, 692 }, { 698, 699 }, { 702, 705 }, { 723, 723 }, { 735, 738 },
		{ 745, 746 }, { 748, 754 }, { 761, 762 }, { 766, 766 }, { 2563, 2563 }, { 2567, 2568 }, { 2598, 2602 },
		{ 2606, 2606 }, { 2625, 2625 }, { 2627, 2628 }, { 2641, 2643 }, { 2656, 2656 }, { 2658, 2661 },
		{ 2666, 2670 }, { 2679, 2679 }, { 2681, 2681 }, { 2686, 2691 }, { 2704, 2706 }, { 61463, 61467 } };
	for (const auto &r : big)
		if (t >= r[0] && t <= r[1])
			return 2048;
	return 0;
}

} // namespace

void pic_pfe_release_buffers(struct pic *p)
{
	if (p->pic_filter_slots == p->pic_shared_map)
		p->pic_filter_slots = nullptr;
	if (p->pic_shared_map != nullptr)
		free(p->pic_shared_map, M_PIC);
	p->pic_shared_map = nullptr;
	p->pic_shared_map_len = 0;
}

void pic_pfe_add_tlvs(struct pic *p, const struct pic_tlv *tlvs, uint8_t count)
{
	for (uint8_t i = 0; tlvs != nullptr && i < count; i++)
		if (tlvs[i].type == PIC_TLV_PPP_SUBSCRIBER)
			p->pic_other_options = tlvs[i].v.byte;
}

int pic_pfe_add(const struct pic_req *req, struct pic **out)
{
	if (out != nullptr)
		*out = nullptr;
	struct pic *p = pic_alloc(req->fpc_slot, req->pic_slot, sizeof(struct pic));
	if (p == nullptr)
		return ENOMEM;
	p->fpc = req->fpc_slot;
	p->pic_num = req->pic_slot;
	p->pic_type_id = req->type;
	p->pic_word = req->word;
	// A new card starts online.
	p->flags = (uint16_t)((req->flags & 8) | PIC_F_PRESENT);
	p->pic_config = pic_pfe_config_generic;
	p->pic_pointchange = pic_pointchange_generic;
	p->pic_mode = req->mode;
	pic_pfe_add_tlvs(p, req->tlvs, req->tlv_count);
	if (uint32_t n = shared_map_size(p->pic_type_id)) {
		p->pic_shared_map = static_cast<uint8_t *>(malloc(n, M_PIC, M_NOWAIT | M_ZERO));
		if (p->pic_shared_map == nullptr) {
			(void)pic_dealloc(p);
			return ENOMEM;
		}
		p->pic_shared_map_len = n;
	}
	if (rts_pic_listeners != 0)
		rts_pic_report(1, p);
	if (pic_ifstate_hooks.attach != nullptr)
		pic_ifstate_hooks.attach(p);
	if (platform_vectors.pic_hook != nullptr &&
	    platform_vectors.pic_hook((uint8_t)p->fpc, (uint8_t)p->pic_num, p->pic_type_id, PLATFORM_PIC_ADD) != 0) {
		pic_pfe_detach(p);
		pic_pfe_release_buffers(p);
		(void)pic_dealloc(p);
		return PIC_OP_NOT_HANDLED;
	}
	if (out != nullptr)
		*out = p;
	// The delete of an earlier card in this slot is still owed somewhere:
	// the new card waits behind it.
	if (p->pic_ifstate != nullptr &&
	    rtsock_peer_unconsumed_obj_update(IFS_TYPE_PIC, nullptr, p->fpc, p->pic_num, p->pic_ifstate) == 0) {
		p->pic_ifstate->rts_ifs_ident.ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
		if (ifstate_unconsumed_obj_debug)
			log(LOG_DEBUG, "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for pic fpc_slot %u pic_slot %u with ifstate = %p \n",
			    "pic_pfe_add", (unsigned)p->fpc, (unsigned)p->pic_num, (void *)p->pic_ifstate);
	}
	return 0;
}

int pic_pfe_config_generic(int op, struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	switch (op) {
	case 2:
		if (!on_replica())
			return EPERM;
		p->flags = (uint16_t)((p->flags & 0xfff4) | (req->flags & 0x000b));
		return 0;
	case 3:
		if (p->pic_ifd_count != 0)
			return 66;
		if (platform_vectors.pic_hook != nullptr)
			(void)platform_vectors.pic_hook((uint8_t)p->fpc, (uint8_t)p->pic_num, p->pic_type_id,
			    PLATFORM_PIC_DELETE);
		pic_pfe_detach(p);
		pic_pfe_release_buffers(p);
		return pic_dealloc(p);
	default:
		return 0;
	}
}

int pic_pointchange_generic(struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	const struct pic_tlv *state = pic_req_tlv(req, PIC_TLV_STATE);
	if (state == nullptr)
		return 0;
	if (state->v.byte != 0) {
		p->flags |= PIC_F_PRESENT;
	} else {
		// Bundles losing their members on this card go down first.
		if_pfe_ae_check_and_process_bundle_down(p);
		p->flags &= (uint16_t)~PIC_F_PRESENT;
	}
	pic_pfe_change(p);
	return 0;
}

void pic_pfe_change(struct pic *p)
{
	if (p == nullptr)
		return;
	if (rts_pic_listeners != 0)
		rts_pic_report(2, p);
	if (pic_ifstate_hooks.change != nullptr)
		pic_ifstate_hooks.change(p);
}

void pic_pfe_detach(struct pic *p)
{
	if (rts_pic_listeners != 0)
		rts_pic_report(3, p);
	if (p->pic_ifstate != nullptr && !on_replica() && if_platform()->track_unconsumed)
		rtsock_peer_unconsumed_obj_add(IFS_TYPE_PIC, nullptr, p->fpc, p->pic_num, p->pic_ifstate);
	if (pic_ifstate_hooks.detach != nullptr)
		pic_ifstate_hooks.detach(p);
	// The card's own connection does not outlive it; a close left to the
	// peer's proxy must not find this record any more.
	if (struct pfe_peer_t *peer = p->pic_pfe_peer) {
		fwmdan_close_pic_peer(peer);
		p->pic_pfe_peer = nullptr;
	}
}

void pic_pfe_peer_op(struct pfe_peer_t *peer, uint32_t slot_key, int attach)
{
	if (peer == nullptr)
		return;
	uint16_t fpc = (uint16_t)((slot_key >> 2) & 0xffff);
	uint16_t pic_num = (uint16_t)(slot_key & 3);
	struct pic *p = pic_find(fpc, pic_num);
	if (p == nullptr || (p->pic_pfe_peer != nullptr && p->pic_pfe_peer != peer)) {
		log(LOG_CRIT, "%s: Error, op %d peer %p, pic %p, pic->pic_pfe_peer %p, slot %d/%d\n", "pic_pfe_peer_op",
		    attach, (void *)peer, (void *)p, p != nullptr ? (void *)p->pic_pfe_peer : nullptr, (int)fpc,
		    (int)pic_num);
		return;
	}
	p->pic_pfe_peer = attach != 0 ? peer : nullptr;
}

const uint8_t *pic_pfe_tlv_getnext(uint16_t fpc, uint16_t pic, const uint8_t **cursor, size_t *remaining)
{
	const uint8_t *tlv = *cursor;
	if (tlv == nullptr)
		return nullptr;
	// The length word must itself be inside what is left.
	if (*remaining < 4) {
		log(LOG_ERR, "%s: short length TLV for PIC at fpc-slot %d, pic-slot %d (TLV length %d, info length %zu\n",
		    "pic_pfe_tlv_getnext", (int)fpc, (int)pic, 0, *remaining);
		return nullptr;
	}
	uint16_t len;
	memcpy(&len, tlv + 2, sizeof(len));
	if (len < 4) {
		log(LOG_ERR, "%s: short length TLV for PIC at fpc-slot %d, pic-slot %d (TLV length %d, info length %zu\n",
		    "pic_pfe_tlv_getnext", (int)fpc, (int)pic, (int)len, *remaining);
		return nullptr;
	}
	if (len > *remaining) {
		log(LOG_ERR, "%s: giant length TLV for PIC at fpc-slot %d, pic-slot %d (TLV length %d, info length %zu\n",
		    "pic_pfe_tlv_getnext", (int)fpc, (int)pic, (int)len, *remaining);
		return nullptr;
	}
	const size_t step = ((size_t)len + 3) & ~(size_t)3;
	*remaining = step < *remaining ? *remaining - step : 0;
	*cursor = *remaining != 0 ? tlv + step : nullptr;
	return tlv;
}

SYSINIT(pic_pfe, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pic_pfe_init, nullptr);
