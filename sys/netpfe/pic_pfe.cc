// Interface-card records as the chassis daemon announces them: the
// generic card (every type id without its own card code here), its
// configuration and option hooks, and the report of every add, change and
// delete to the card's ifstate. A card deleted while some peer has not
// taken the delete yet is remembered, so that a card added again in its
// slot reaches that peer only after the delete.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if.h"
#include "sys/net/if_pic.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/re_re_msg.h"
#include "sys/netrtsock/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rtsock_pic.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"


int pic_pfe_add(const struct pic_req *req, struct pic **out);
int pic_pfe_config_generic(int op, struct pic *p, const struct pic_req *req);
int pic_pointchange_generic(struct pic *p, const struct pic_req *req);
void pic_pfe_change(struct pic *p);
void pic_pfe_detach(struct pic *p);

namespace {

constexpr uint32_t IFS_TYPE_PIC = 34;

bool on_replica() { return if_platform()->is_rep != 0; }

int pic_pfe_add_generic(const struct pic_req *req) { return pic_pfe_add(req, nullptr); }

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

void pic_pfe_init(void *)
{
	pic_card_hooks.add = pic_pfe_add_generic;
	if_svc_hooks.pic_pfe_change = pic_pfe_change;
	re_peer_update_vector[IFS_TYPE_PIC] = pic_state_re_update;
}

} // namespace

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
	if (req->other_options >= 0)
		p->pic_other_options = (uint8_t)req->other_options;
	if (rts_pic_listeners != 0)
		rts_pic_report(1, p);
	if (pic_ifstate_hooks.attach != nullptr)
		pic_ifstate_hooks.attach(p);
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
		pic_pfe_detach(p);
		return pic_dealloc(p);
	default:
		return 0;
	}
}

int pic_pointchange_generic(struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	if (req->state < 0)
		return 0;
	if (req->state != 0)
		p->flags |= PIC_F_PRESENT;
	else
		p->flags &= (uint16_t)~PIC_F_PRESENT;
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
}

SYSINIT(pic_pfe, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pic_pfe_init, nullptr);
