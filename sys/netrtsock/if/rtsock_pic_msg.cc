// Interface-card requests on the routing socket (type 68), the message
// that answers them, and ifstate type 34, which carries every card to the
// asynchronous clients and the peers.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/info.h"
#include "schema/pic.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/if/rtsock_pic.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int rts_picmproc(void *member, struct mbuf **replies, routecb_t *rtcb);

int rts_pic_listeners;   // Giant

namespace {

rts_listener<rts_pic_listener_fn> rts_pic_reporters[RTS_MAX_LISTENERS];   // Giant

constexpr uint32_t IFS_TYPE_PIC = 34;
constexpr uint8_t RTS_PIC_VERSION = 99;
constexpr uint32_t PICTLV_WZP_OPTIONS = 0x01000003;
constexpr uint32_t PICTLV_OTHER_OPTIONS = 0x01000005;
constexpr uint8_t PIC_KIND_MULTISERVICES = 4;

struct pic_delete_ident {
	uint16_t fpc, pic_num, type;
};

struct rts_pic_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	struct pic_delete_ident *del;
};

struct __attribute__((packed)) rts_pic_info {
	uint16_t index, type, flags;
};
static_assert(sizeof(rts_pic_info) == 6);

rts_pic_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_pic_ifstate *>(ifs); }

struct pic *pic_of(struct rts_ifstate **field)
{
	return field != nullptr ? __containerof(field, struct pic, pic_ifstate) : nullptr;
}

struct pic_svc_options svc_of(const pictlv_wzp_options_rec &o)
{
	return { o.o1, o.o2, { o.o3, o.o11, o.o4, o.o5, o.o6 }, { o.o9, o.o7, o.o8, o.o10, o.o12, o.o13 } };
}

pictlv_wzp_options_rec rec_of_svc(const struct pic_svc_options &o)
{
	return { o.b0, o.b1, o.w[0], o.w[1], o.w[2], o.w[3], o.w[4], o.b[0], o.b[1], o.b[2], o.b[3], o.b[4], o.b[5] };
}

int build(int op, uint32_t seq, uint16_t index, uint16_t type, const struct pic *p, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<pic_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_PIC, RTS_PIC_VERSION, sizeof(pic_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.sender = 0;
	m->addr = index;
	m->pic_type = type;
	if (p != nullptr) {
		m->v4 = p->pic_word;
		m->refcount = p->pic_ifd_count;
		m->flags = p->flags;
		m->app_mode = p->pic_mode;
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, &chain, PICTLV_OTHER_OPTIONS);
		if (it == nullptr) {
			m_freem(chain);
			return ENOBUFS;
		}
		it->u.pictlv_other_options.options = p->pic_other_options;
		m->has_items = 1;
		const struct pic_svc_options *svc =
		    pic_card_hooks.svc_options != nullptr ? pic_card_hooks.svc_options(p) : nullptr;
		if (p->pic_mode == PIC_KIND_MULTISERVICES && svc != nullptr) {
			it = rts_rnh_info_add(&m->hdr, &chain, PICTLV_WZP_OPTIONS);
			if (it == nullptr) {
				m_freem(chain);
				return ENOBUFS;
			}
			it->u.pictlv_wzp_options = rec_of_svc(*svc);
		}
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_picasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	rts_pic_ifstate *r = rec_of(ifs);
	struct mbuf *chain = nullptr;
	int error;
	if (op == RTM_DELETE) {
		if (r->del == nullptr)
			return IFS_ASYNC_NOTHING;
		error = rts_picdelmput(ident, &chain);
		if (error != 0) {
			printf("In rts_picasyncdelmsg, rts_picdelmput returned error code %d", error);
			return error;
		}
	} else {
		const struct pic *p = pic_of(ifs->rts_ifs_ptr);
		if (p == nullptr)
			return EINVAL;
		error = rts_picmput(op, 0, p, &chain);
		if (error != 0) {
			log(LOG_ERR, "%s : rts_picmput returned error code %d\n", "rts_picasyncmsg", error);
			return error;
		}
	}
	return rts_inputifstate_idl(chain, ifs, rtcb);
}

// A card added again while the delete of its predecessor is still owed:
// that delete reaches the client first.
struct rts_ifstate *rts_pic_get_dependent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct pic *p = pic_of(field);
	if (p == nullptr || p->pic_ifstate == nullptr ||
	    !(p->pic_ifstate->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL))
		return nullptr;
	return rtsock_peer_unconsumed_obj_get_del_pending(IFS_TYPE_PIC, nullptr, p->fpc, p->pic_num, client);
}

void rts_pic_ifstate_free(struct rts_ifstate *ifs)
{
	rts_pic_ifstate *r = rec_of(ifs);
	if (r->del != nullptr) {
		struct rts_ifstate *parked = rtsock_peer_unconsumed_obj_free(IFS_TYPE_PIC, nullptr, r->del->fpc,
		    r->del->pic_num, ifs);
		if (parked != nullptr) {
			parked->rts_ifs_ident.ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
			if (ifstate_unconsumed_obj_debug)
				log(LOG_DEBUG, "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from PIC %u.%u with ifstate = %p\n",
				    "rts_pic_ifstate_free", (unsigned)r->del->fpc, (unsigned)r->del->pic_num, (void *)parked);
		}
		free(r->del, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_PIC, &r->ackmask);
	free(r, M_IFSTATE);
}

int rts_pic_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(rts_pic_info);
	rts_pic_info info = {};
	const struct pic *p = pic_of(field);
	const rts_pic_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	if (p != nullptr) {
		info = { (uint16_t)(p->fpc * PIC_PER_FPC + p->pic_num), p->pic_type_id, p->flags };
	} else if (r->del != nullptr) {
		info = { (uint16_t)(r->del->fpc * PIC_PER_FPC + r->del->pic_num), r->del->type, 0 };
	}
	memcpy(buffer, &info, sizeof(info));
	return (int)sizeof(rts_pic_info);
}

void *rts_pic_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_pic_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct pic *p = pic_of(ifs->rts_ifs_ptr);
	const rts_pic_ifstate *r = rec_of(ifs);
	uint32_t idx = p ? p->fpc * PIC_PER_FPC + p->pic_num : r->del ? r->del->fpc * PIC_PER_FPC + r->del->pic_num : 0;
	uint32_t type = p ? p->pic_type_id : r->del ? r->del->type : 0;
	snprintf(buf, (size_t)len, "%s  PIC: idx 0x%x i2c id 0x%x flags 0x%x\n", tag, idx, type, p ? p->flags : 0u);
}

const struct rts_ifstate_methods rts_pic_methods = { rts_picasyncmsg, rts_pic_get_dependent, nullptr,
	rts_pic_ifstate_free, rts_pic_ifstate_info, nullptr, rts_pic_get_handle, rts_pic_log, nullptr };

void rts_pic_ifstate_attach(struct pic *p)
{
	if (rts_ifstate_type_methods(IFS_TYPE_PIC) == nullptr)
		return;
	auto *r = static_cast<rts_pic_ifstate *>(malloc(sizeof(rts_pic_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return;
	if (ifs_mask_init(IFS_TYPE_PIC, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_PIC, &p->pic_ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_PIC, &r->ackmask);
		free(r, M_IFSTATE);
		p->pic_ifstate = nullptr;
		return;
	}
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

void rts_pic_ifstate_change(struct pic *p)
{
	if (p->pic_ifstate == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(p->pic_ifstate, &ident, 0);
	rts_ifstate_stamp_sender(&p->pic_ifstate->rts_ifs_ident);
}

void rts_pic_ifstate_detach(struct pic *p)
{
	struct rts_ifstate *ifs = p->pic_ifstate;
	if (ifs == nullptr)
		return;
	auto *d = static_cast<pic_delete_ident *>(malloc(sizeof(pic_delete_ident), M_IFSTATE, M_WAITOK | M_ZERO));
	*d = { p->fpc, p->pic_num, p->pic_type_id };
	rec_of(ifs)->del = d;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	p->pic_ifstate = nullptr;
}

// The request's card items in their order (an M_TEMP array the caller
// frees); items of other types are left out. EINVAL for more items than a
// request holds.
int read_items(const pic_msg_rec *m, struct pic_req *req, struct pic_tlv **out)
{
	*out = nullptr;
	if (m->has_items != 1 || m->hdr.info.count == 0)
		return 0;
	const idl_ptr<rts_msg_info_rec> *items = m->hdr.info.ptr.get();
	if (items == nullptr)
		return 0;
	if (m->hdr.info.count > UINT8_MAX)
		return EINVAL;
	auto *t = static_cast<struct pic_tlv *>(malloc(sizeof(struct pic_tlv) * m->hdr.info.count, M_TEMP, M_NOWAIT | M_ZERO));
	if (t == nullptr)
		return ENOBUFS;
	uint8_t n = 0;
	for (uint32_t i = 0; i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it == nullptr)
			continue;
		struct pic_tlv &v = t[n];
		v.type = it->sel;
		switch (it->sel) {
		case PIC_TLV_MODE:
			v.v.byte = it->u.pictlv_app_mode.app_mode;
			break;
		case PIC_TLV_STATE:
			v.v.byte = it->u.pictlv_presence.present;
			break;
		case PIC_TLV_SVC_OPTIONS:
			v.v.svc = svc_of(it->u.pictlv_wzp_options);
			break;
		case PIC_TLV_SVC_FLAG:
			v.v.byte = it->u.pictlv_pic_bounce.bounce;
			break;
		case PIC_TLV_PPP_SUBSCRIBER:
			v.v.byte = it->u.pictlv_other_options.options;
			break;
		default:
			continue;
		}
		n++;
	}
	req->tlvs = t;
	req->tlv_count = n;
	*out = t;
	return 0;
}

void rts_pic_ifstate_init(void *)
{
	if (rts_ifstate_registry != nullptr) {
		int ret = rts_ifstate_register(IFS_TYPE_PIC, &rts_pic_methods, 0);
		if (ret != 0)
			panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_pic_ifstate",
			    __LINE__);
	}
	pic_ifstate_hooks.attach = rts_pic_ifstate_attach;
	pic_ifstate_hooks.change = rts_pic_ifstate_change;
	pic_ifstate_hooks.detach = rts_pic_ifstate_detach;
}

// Subscribers of the card topic, in every logical router.
void rts_pic_reporter(void *arg, int op, const struct pic *p)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct mbuf *chain = nullptr;
	int error = rts_picmput(op, 0, p, &chain);
	if (error != 0 || chain == nullptr) {
		printf("In %s,  rts_picmput returned error code %d", "rts_pic_reporter", error);
		rts_bumpseq(list, 0, RTS_TYPE_PIC);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_PIC, nullptr);
}

int topic_pic_register(int unregister, struct rts_topic_list *list)
{
	return rts_pic_register(unregister, rts_pic_reporter, list);
}

void rts_pic_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_PIC, rts_picmproc);
	rts_topic_register[RTS_TOPIC_PIC] = topic_pic_register;
}

} // namespace

uint32_t rts_picmlen(void) { return sizeof(pic_msg_rec); }

uint32_t rts_picdelmlen(void) { return sizeof(pic_msg_rec); }

int rts_picdelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	if (ident == nullptr || ident->ifs_type != IFS_TYPE_PIC)
		return ENOENT;
	const rts_pic_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	if (r->del == nullptr)
		return ENOENT;
	return build(RTM_DELETE, 0, (uint16_t)(r->del->fpc * PIC_PER_FPC + r->del->pic_num), r->del->type, nullptr,
	    list);
}

int rts_picmput(int op, uint32_t seq, const struct pic *p, struct mbuf **list)
{
	return build(op, seq, (uint16_t)(p->fpc * PIC_PER_FPC + p->pic_num), p->pic_type_id, p, list);
}

int rts_pic_ifstate_mput(struct rts_ifstate *ifs, int op, struct mbuf **list)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_PIC)
		return ENOENT;
	rts_pic_ifstate *r = rec_of(ifs);
	if (op == RTM_DELETE)
		return r->del != nullptr ? rts_picdelmput(&ifs->rts_ifs_ident, list) : ENOENT;
	const struct pic *p = pic_of(ifs->rts_ifs_ptr);
	if (p == nullptr)
		return ENOENT;
	return rts_picmput(op, 0, p, list);
}

int rts_pic_register(int unregister, rts_pic_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_pic_reporters, &rts_pic_listeners, unregister, cb, arg);
}

void rts_pic_report(int op, const struct pic *p)
{
	if (op < RTM_ADD || op > RTM_DELETE)
		return;
	for (int i = 0; i < rts_pic_listeners; i++)
		rts_pic_reporters[i].cb(rts_pic_reporters[i].arg, op, p);
}

namespace {
int pic_request(int op, const pic_msg_rec *m, struct pic_req &req, struct mbuf **replies);
}

int rts_picmproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<const pic_msg_rec *>(member);
	if (m == nullptr)
		return EINVAL;
	struct pic_req req = {};
	req.fpc_slot = (uint16_t)(m->addr / PIC_PER_FPC);
	req.pic_slot = (uint16_t)(m->addr % PIC_PER_FPC);
	req.type = m->pic_type;
	req.flags = m->flags;
	req.mode = m->app_mode;
	req.req_flags = m->req_flags;
	const int op = m->hdr.op;
	if (op < RTM_ADD || op > RTM_GETNEXT)
		return EOPNOTSUPP;
	struct pic_tlv *tlvs = nullptr;
	if (int error = read_items(m, &req, &tlvs))
		return error;
	int error = pic_request(op, m, req, replies);
	if (tlvs != nullptr)
		free(tlvs, M_TEMP);
	return error;
}

namespace {

int pic_request(int op, const pic_msg_rec *m, struct pic_req &req, struct mbuf **replies)
{
	struct pic *p = pic_find(req.fpc_slot, req.pic_slot);
	switch (op) {
	case RTM_ADD:
		if (p != nullptr)
			return EEXIST;
		if (pic_card_hooks.add == nullptr)
			return ENOENT;
		return pic_card_hooks.add(&req);
	case RTM_CHANGE:
		if (p == nullptr)
			return ENOENT;
		if (req.req_flags & 1)
			return p->pic_pointchange != nullptr ? p->pic_pointchange(p, &req) : 0;
		return p->pic_config != nullptr ? p->pic_config(RTM_CHANGE, p, &req) : 0;
	case RTM_DELETE:
		if (p == nullptr)
			return ENOENT;
		return p->pic_config != nullptr ? p->pic_config(RTM_DELETE, p, &req) : 0;
	case RTM_GET:
		if (p == nullptr)
			return ENOENT;
		break;
	default: {
		p = nullptr;
		const uint32_t nfpc = if_platform()->max_fpc_slots;
		for (uint32_t idx = (uint32_t)m->addr + 1; p == nullptr && idx < nfpc * PIC_PER_FPC; idx++)
			p = pic_find((uint16_t)(idx / PIC_PER_FPC), (uint16_t)(idx % PIC_PER_FPC));
		if (p == nullptr)
			return ENOENT;
		break;
	}
	}
	return rts_picmput(op, m->hdr.seq, p, replies);
}

} // namespace

SYSINIT(rts_pic_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_pic_ifstate_init, nullptr);
SYSINIT(rts_pic_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_pic_msg_init, nullptr);
