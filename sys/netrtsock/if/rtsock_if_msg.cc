// Handlers of device (5), unit (6), family (7) and address (8) requests:
// each turns the decoded message into a request of the interface model,
// run in the request context of the writing socket, and answers gets with
// the object's message. Add-and-get and change-and-get run as add and
// change and are answered as gets.
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/ifopts.h"
#include "schema/ifl.h"
#include "schema/opaque.h"
#include "lib/libidl/idl_schema.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t MAX_ITEMS = 128;
constexpr uint32_t MAX_ADDI = 144;
constexpr uint32_t MAX_OPAQUE = 64;   // opaque entries of one request

int effective_op(uint8_t op)
{
	return op == RTM_ADDGET ? RTM_ADD : op == RTM_CHANGEGET ? RTM_CHANGE : op;
}

bool answers(uint8_t op)
{
	return op == RTM_GET || op == RTM_GETNEXT || op == RTM_ADDGET || op == RTM_CHANGEGET;
}

int reply_op(uint8_t op) { return op == RTM_ADDGET || op == RTM_CHANGEGET ? RTM_GET : op; }

// The request's info items in the interface model's form, and its
// object-index entries for the request context.
struct request_info {
	struct if_info_item items[MAX_ITEMS];
	uint32_t nitems;
	struct if_obj_entry addi[MAX_ADDI];
	uint32_t naddi;
	struct if_opaque_in opaque[MAX_OPAQUE];
	uint32_t nopaque;
	const rts_msg_info_rec *generic;
};

// The info union's member of type sel, or null.
const idl_member *item_member(uint32_t sel)
{
	const idl_schema &u = idl_schema_rts_msg_info;
	uint32_t lo = 0, hi = u.nmembers;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (u.members[mid].sel < sel)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo == u.nmembers || u.members[lo].sel != sel ? nullptr : &u.members[lo];
}

// Bytes of the record an item of type sel is decoded into in place, 0 for
// a type the info union holds by reference or not at all.
uint32_t item_rec_len(uint32_t sel)
{
	const idl_member *m = item_member(sel);
	return m != nullptr && !m->byref && m->schema != nullptr ? m->schema->rec_size : 0;
}

// 0, or E2BIG for more opaque entries than a request may carry.
int take_items(const rts_hdr_rec &hdr, request_info *ri)
{
	int error = 0;
	ri->nitems = ri->naddi = ri->nopaque = 0;
	ri->generic = nullptr;
	const idl_ptr<rts_msg_info_rec> *list = hdr.info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < hdr.info.count && ri->nitems < MAX_ITEMS; i++) {
		const rts_msg_info_rec *item = list[i].get();
		if (item == nullptr)
			continue;
		struct if_info_item *out = &ri->items[ri->nitems++];
		out->type = item->sel;
		out->data = &item->u;
		out->len = 4;
		out->rec_len = item_rec_len(item->sel);
		const idl_member *m = item_member(item->sel);
		out->by_ref = m != nullptr && m->byref;
		if (item->sel == RTS_INFO_GENERIC && ri->generic == nullptr)
			ri->generic = item;
		if (item->sel == IF_INFO_OBJ_INDEX) {
			const auto &l = item->u.iftlv_type_id_idx_seq.entries;
			const iftlv_type_id_idx_idl_rec *e = l.ptr.get();
			out->data = e;
			out->len = e ? l.count : 0;
			for (uint32_t j = 0; e != nullptr && j < l.count && ri->naddi < MAX_ADDI; j++)
				ri->addi[ri->naddi++] = { e[j].type, e[j].id, e[j].index };
		}
		if (item->sel == IF_INFO_OPAQUE) {
			// The family's opaque list, as the interface model takes it:
			// each entry keyed by its two identifiers together.
			const auto &l = item->u.opaquetlv_block.entries;
			const rts_opaque_info_rec *e = l.ptr.get();
			uint32_t n = e != nullptr ? l.count : 0;
			if (n > MAX_OPAQUE - ri->nopaque) {
				error = E2BIG;
				n = 0;
			}
			out->data = &ri->opaque[ri->nopaque];
			out->len = n;
			for (uint32_t j = 0; j < n; j++)
				ri->opaque[ri->nopaque++] = { (uint32_t)e[j].id1 << 16 | e[j].id2, e[j].data.ptr.get(),
					e[j].data.ptr.get() != nullptr ? e[j].data.len : 0 };
		}
	}
	return error;
}

// The request context of one handler call: the socket is current and the
// interface model sees its credentials and object-index information.
// The request being handled, for the accessors of its items.
const request_info *cur_request;

struct request_scope {
	routecb_t *prev;
	const request_info *prev_request;
	struct if_req_ctx ctx;

	request_scope(routecb_t *rtcb, uint8_t type, int op, request_info *ri)
	{
		prev = current_rtcb;
		prev_request = cur_request;
		cur_request = ri;
		current_rtcb = rtcb;
		rtcb->rtcb_type = type;
		rtcb->rtcb_op = (uint8_t)op;
		rts_peer_set_clear(rtcb);
		rts_if_req_ctx_init(rtcb, op, &ctx);
		if (ri->naddi != 0) {
			ctx.addi = ri->addi;
			ctx.addi_count = ri->naddi;
			ctx.addi_valid = 1;
			rtcb->rtcb_addi_valid = 1;
		}
		if_req_enter(&ctx);
	}
	~request_scope()
	{
		if_req_leave();
		routecb_t *rtcb = current_rtcb;
		if (rtcb != nullptr) {
			rtcb->rtcb_type = 0;
			rtcb->rtcb_op = 0;
			rtcb->rtcb_addi_valid = 0;
			rts_peer_set_clear(rtcb);
		}
		current_rtcb = prev;
		cur_request = prev_request;
	}
};

// A unit's logical router must have its name-table entry.
int rts_if_lr_exists(uint32_t lrid)
{
	return lrid <= 0xffff && ntbl_find_id(NTBL_KIND_LR, (uint16_t)lrid) && !ntbl_is_deleting(NTBL_KIND_LR, (uint16_t)lrid);
}

// The kernel form of a request's first link-level address, null when none.
const uint8_t *link_address(const idl_list<sockaddr_idl_rec> &l)
{
	return l.count != 0 && l.ptr ? l.ptr.get()[0].sa.get() : nullptr;
}

// A unit's VLAN tags travel as the VLAN block of its link-level address.
const uint8_t *vlan_tags(const idl_list<sockaddr_idl_rec> &l)
{
	const uint8_t *sa = link_address(l);
	if (sa == nullptr || sa[0] < sizeof(struct ether_vtag))
		return nullptr;
	auto *v = reinterpret_cast<const struct ether_vtag *>(sa);
	return v->family == ETHER_SDL_FAMILY && v->info_type == ETHER_VTAG_INFO ? sa : nullptr;
}

} // namespace

int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *state, uint8_t *group)
{
	for (uint32_t i = 0; cur_request != nullptr && i < cur_request->nitems; i++) {
		const struct if_info_item &it = cur_request->items[i];
		if (it.type == IF_INFO_VRRP_STATE && it.data != nullptr && it.rec_len >= sizeof(ifvrrptlv_vrrp_state_rec)) {
			const auto *v = static_cast<const ifvrrptlv_vrrp_state_rec *>(it.data);
			*state = v->state;
			*group = v->group;
			return 0;
		}
	}
	return EINVAL;
}

int rts_if_req_items(const rts_hdr_rec &hdr, const struct if_info_item **items, uint32_t *nitems)
{
	static request_info ri;   // one request at a time (the request serialisation)
	int e = take_items(hdr, &ri);
	*items = ri.items;
	*nitems = e == 0 ? ri.nitems : 0;
	return e;
}

int rts_if_msg_take_name(const idl_bytes &b, char *name, uint32_t *namelen)
{
	*namelen = 0;
	if (b.len == 0)
		return 0;
	const uint8_t *p = b.ptr.get();
	if (p == nullptr || b.len > IFD_NAMELEN || p[b.len - 1] != 0)
		return EINVAL;
	*namelen = (uint32_t)strnlen((const char *)p, b.len);
	memcpy(name, p, *namelen);
	name[*namelen] = 0;
	return 0;
}

void rts_if_req_ctx_init(routecb_t *rtcb, int op, struct if_req_ctx *ctx)
{
	*ctx = {};
	ctx->cred = rtcb->rtcb_socket ? rtcb->rtcb_socket->so_cred : nullptr;
	ctx->sender = rtcb->rtcb_src_id;
	// The scopes this socket may write for this operation: the
	// interface model's check adds the privilege of its credential. The
	// chassis-local scope is not asked for where it cannot exist: the
	// check would log its refusal for every request of every daemon.
	int last = rts_chassis_local_allowed() ? RTS_SCOPE_CHASSIS_LOCAL : RTS_SCOPE_CHASSIS_LOCAL - 1;
	for (int sc = RTS_SCOPE_GLOBAL; sc <= last; sc++)
		if (rts_rtcb_op_ok(rtcb, sc, op))
			ctx->scope_mask |= (uint8_t)(1u << sc);
}

int (*rts_devrt_if_msg)(uint8_t type, uint8_t op, const void *member);

int rts_ifdmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifdev_msg_rec *>(member);
	int op = effective_op(m->hdr.op);
	uint32_t seq = m->hdr.seq;
	struct ifd_req req = {};
	if (rts_if_msg_take_name(m->name, req.name, &req.namelen) != 0)
		return EINVAL;
	if (rts_devrt_if_msg != nullptr)
		if (int claimed = rts_devrt_if_msg(RTS_TYPE_IFD, (uint8_t)op, m); claimed != -1)
			return claimed;
	static request_info ri;   // one request at a time (the request serialisation)
	if (int e = take_items(m->hdr, &ri); e != 0)
		return e;
	req.index = m->devidx;
	req.snmp_id = m->snmp_id.index;
	req.gen = m->generation;
	req.flags = (m->hdr.flags & IFDR_F_GEN) | (m->attr & IFDR_F_VEXA) | (m->chg_flags & IFDR_F_POINTCHANGE);
	// The point-change flags are the changed-field mask (0x20: the SNMP id).
	req.change_flags = m->pc_flags;
	req.pc.fields = m->pc_flags;
	req.pc.snmp_id = m->snmp_id.index;
	req.pc.lladdr = link_address(m->lladdr1);
	req.change_time = { (int32_t)m->change_time.tv_sec, (int32_t)m->change_time.tv_usec };
	req.repl_time = { (int32_t)m->time2.tv_sec, (int32_t)m->time2.tv_usec };
	req.items = ri.items;
	req.nitems = ri.nitems;
	// A point change takes the items through the device's hook, and the
	// raw TLVs of the request's block before them.
	req.pc.items = ri.items;
	req.pc.nitems = ri.nitems;
	if (ri.generic != nullptr) {
		const auto &block = ri.generic->u.iftlv_generic.block;
		req.pc.tlv = block.ptr.get();
		req.pc.tlv_len = req.pc.tlv != nullptr ? block.len : 0;
	}
	req.dev_flags = m->flags;
	// The device's link-level address carries its keepalive block; the
	// adapter's decode bounded its length byte by the bytes it holds.
	req.ka_cfg = link_address(m->lladdr1);
	struct ifd_attrs attrs = {};
	struct ifd_media_blk blk = {};
	if (const ifmedia_rec *md = m->media.count ? m->media.ptr.get() : nullptr) {
		if (md->cos.v1 > RTS_IFD_MAX_QUEUES) {
			log(LOG_NOTICE, "%s: device %.*s: %u queues, at most %u\n", "rts_ifdmproc", (int)req.namelen, req.name,
			    (unsigned)md->cos.v1, (unsigned)RTS_IFD_MAX_QUEUES);
			return EINVAL;
		}
		// The record's fields at the offsets the download reads them.
		blk.speed = md->speed;
		blk.mtu = md->mtu;
		blk.physsel = md->m3;
		blk.clocksel = md->m4;
		blk.linksel = md->m5;
		blk.sel4 = md->m6;
		blk.type = md->type;
		blk.link = md->link;
		blk.hdrlen = md->m9;
		blk.linkflags = md->flags;
		blk.min_links = md->m11;
		blk.min_bandwidth = md->m12;
		blk.card_assoc = md->m30;
		blk.porttype = md->porttype;
		blk.up_hold = md->m20;
		blk.down_hold = md->m21;
		blk.b52 = md->m22;
		blk.w54 = md->m23;
		blk.w56 = md->m24;
		blk.b60 = md->m26;
		blk.w64 = md->m27;
		blk.b68 = md->m28;
		blk.w100 = md->m46;
		blk.b94 = md->m41;
		blk.b108 = md->m47;
		blk.damp_suppress = md->m60;
		attrs.blk = &blk;
		attrs.media.ifm_type = md->type;
		attrs.media.ifm_link = md->link;
		attrs.media.ifm_fpc_slot = md->fpc_slot;
		attrs.media.ifm_porttype = md->porttype;
		attrs.media.ifm_card_id = md->pic_i2c_id;
		attrs.media.ifm_hold[0] = md->m20;
		attrs.media.ifm_hold[1] = md->m21;
		attrs.media.ifm_speed = md->speed;
		attrs.media.ifm_mtu = md->mtu;
		attrs.media.ifm_pic_slot = md->pic_slot;
		attrs.media.ifm_nqueues = md->cos.v1;
		attrs.media.ifm_qflags = md->cos.v2;
		attrs.pic_slot = md->pic_slot;
		attrs.loc2 = md->m14;
		attrs.port = md->m16;
		attrs.channel = md->m18;
		attrs.mtu = md->mtu;
		attrs.lladdr = link_address(m->lladdr1);
		attrs.hwaddr = link_address(m->lladdr2);
		// The third link-level address is the port's alternate-address
		// block; its media checks it.
		attrs.altaddr = link_address(m->lladdr3);
		req.attrs = &attrs;
	}
	// A named related device must exist.
	if (m->rel_devidx != 0 && ifd_get_by_index(m->rel_devidx) == nullptr)
		return EINVAL;
	req.parent_index = m->rel_devidx;
	int err;
	struct ifd_t *ifd = nullptr;
	{
		request_scope scope(rtcb, RTS_TYPE_IFD, op, &ri);
		err = ifd_request(op, &req, &ifd);
	}
	if (err == 0 && answers(m->hdr.op) && ifd != nullptr)
		err = rts_ifdmput(reply_op(m->hdr.op), seq, ifd, RTS_IFD_REPLY_MASK, replies);
	return err;
}

int rts_iflmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifl_msg_rec *>(member);
	// A link address whose length byte says 0 is malformed.
	if (m->lladdr.count != 0 && m->lladdr.ptr) {
		const sockaddr_idl_rec &a = m->lladdr.ptr.get()[0];
		const uint8_t *sa = a.sa.get();
		if (sa != nullptr && sa[0] == 0)
			return EMSGSIZE;
	}
	int op = effective_op(m->hdr.op);
	uint32_t seq = m->hdr.seq;
	struct ifd_req req = {};
	if (rts_if_msg_take_name(m->devname, req.name, &req.namelen) != 0)
		return EINVAL;
	if (rts_devrt_if_msg != nullptr)
		if (int claimed = rts_devrt_if_msg(RTS_TYPE_IFL, (uint8_t)op, m); claimed != -1)
			return claimed;
	static request_info ri;
	if (int e = take_items(m->hdr, &ri); e != 0)
		return e;
	req.index = m->devidx;
	req.items = ri.items;
	req.nitems = ri.nitems;
	req.pc.items = ri.items;
	req.pc.nitems = ri.nitems;
	// A unit's point change takes the raw TLVs of its block as well.
	if (ri.generic != nullptr) {
		const auto &block = ri.generic->u.iftlv_generic.block;
		req.pc.tlv = block.ptr.get();
		req.pc.tlv_len = req.pc.tlv != nullptr ? block.len : 0;
	}
	req.change_flags = m->pc_flags;
	req.pc.fields = m->pc_flags;
	req.pc.snmp_id = m->snmp_id.index;
	struct ifl_req lreq = {};
	lreq.unit = m->subunit;
	lreq.index = m->ifl_index.index;
	lreq.snmp_id = m->snmp_id.index;
	lreq.gen = m->generation;
	lreq.lrid = m->v22;
	lreq.flags = (m->hdr.flags & IFLR_F_GEN) | (m->chg_flags & IFLR_F_POINTCHANGE);
	lreq.ifl_flags = m->flags;
	lreq.flap_time = { (int32_t)m->updown_time.tv_sec, (int32_t)m->updown_time.tv_usec };
	lreq.flap_count = m->transitions;
	lreq.options = m->v30;
	lreq.rate = m->rate;
	lreq.vtag = vlan_tags(m->lladdr);
	lreq.lladdr = link_address(m->lladdr);
	if (m->linkparams.len != 0 && m->linkparams.ptr) {
		lreq.linkparams = m->linkparams.ptr.get();
		lreq.linkparams_len = m->linkparams.len;
	}
	int err;
	struct ifl_t *ifl = nullptr;
	{
		request_scope scope(rtcb, RTS_TYPE_IFL, op, &ri);
		err = ifl_request(op, &req, &lreq, &ifl);
		// A replicating engine takes the master's channel of the unit.
		if (err == 0 && ifl != nullptr && if_platform()->is_rep && (op == RTM_ADD || op == RTM_CHANGE) &&
		    m->v27 != 0) {
			ifl->ifl_channel = m->v27;
			if (op == RTM_CHANGE)
				ifl_change(ifl, 0x800);
		}
	}
	if (err == 0 && answers(m->hdr.op) && ifl != nullptr)
		err = rts_iflmput(reply_op(m->hdr.op), seq, ifl, RTS_IFL_REPLY_MASK, replies, nullptr);
	return err;
}

int rts_iffmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<iff_msg_rec *>(member);
	int op = effective_op(m->hdr.op);
	uint32_t seq = m->hdr.seq;
	char name[IFD_NAMELEN + 1];
	uint32_t namelen;
	if (rts_if_msg_take_name(m->devname, name, &namelen) != 0)
		return EINVAL;
	const uint8_t *lladdr = nullptr;
	if (m->lladdr.count != 0 && m->lladdr.ptr) {
		const uint8_t *sa = m->lladdr.ptr.get()[0].sa.get();
		if (sa != nullptr && sa[0] == 0)
			return EMSGSIZE;
		lladdr = sa;
	}
	static request_info ri;
	if (int e = take_items(m->hdr, &ri); e != 0)
		return e;
	struct iff_req freq = {};
	freq.af = m->af;
	freq.rtbid = m->rtb_idx;
	freq.gen = m->generation;
	freq.flags = (m->hdr.flags & IFFR_F_GEN) | (m->chg_flags & IFFR_F_POINTCHANGE);
	freq.iff_flags = m->flags;
	freq.mtu = m->mtu;
	freq.items = ri.items;
	freq.nitems = ri.nitems;
	// A point change hands the items to the device's family hook.
	freq.pc.items = ri.items;
	freq.pc.nitems = ri.nitems;
	freq.lladdr = lladdr;
	int err;
	struct iff_t *iff = nullptr;
	{
		request_scope scope(rtcb, RTS_TYPE_IFF, op, &ri);
		err = iff_request(op, m->ifl_index.index, m->devidx, namelen, namelen ? name : nullptr, m->subunit,
		    m->filters_set ? &m->filters : nullptr, &freq, &iff);
	}
	if (err == 0 && answers(m->hdr.op) && iff != nullptr)
		err = rts_iffmput(reply_op(m->hdr.op), seq, iff, 1, 0, replies, nullptr);
	return err;
}

int rts_ifamproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifa_msg_rec *>(member);
	int op = effective_op(m->hdr.op);
	uint32_t seq = m->hdr.seq;
	struct ifa_req req = {};
	if (rts_if_msg_take_name(m->devname, req.name, &req.namelen) != 0)
		return EINVAL;
	static request_info ri;
	if (int e = take_items(m->hdr, &ri); e != 0)
		return e;
	req.ifl_index = m->ifl_index.index;
	req.dev_index = m->devidx;
	req.unit = m->subunit;
	req.af = m->af;
	req.flags = m->flags;
	req.gen = m->generation;
	req.addr = m;   // the family's address fields are the message's
	req.items = ri.items;
	req.nitems = ri.nitems;
	int err;
	struct ifa_t *ifa = nullptr;
	{
		request_scope scope(rtcb, RTS_TYPE_IFA, op, &ri);
		err = ifa_request(op, &req, &ifa);
	}
	if (err == ENOMEM && ifa == nullptr)
		log(LOG_DEBUG, "%s: ifa_request returns NULL ifa: out of memory\n", "rts_ifamproc");
	if (err == 0 && answers(m->hdr.op)) {
		// A family that answers without a record is its fault, not the
		// daemon's: refused, not fatal.
		if (ifa == nullptr) {
			log(LOG_ERR, "rts_ifamproc: ifa_request returned NULL ifa\n");
			return EINVAL;
		}
		err = rts_ifamput(reply_op(m->hdr.op), seq, ifa, 0, replies, nullptr);
	}
	return err;
}

int rts_ifdstmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifdest_msg_rec *>(member);
	int op = m->hdr.op;
	if (op != RTM_CHANGE && op != RTM_GET && op != RTM_GETNEXT)
		return EOPNOTSUPP;
	char name[IFD_NAMELEN + 1];
	uint32_t namelen = 0;
	if (rts_if_msg_take_name(m->devname, name, &namelen) != 0)
		return EINVAL;
	// The destination's bits must be in the message.
	uint16_t dlen = m->dst.plen;
	const uint8_t *dst = m->dst.addr.ptr.get();
	if (dlen != 0 && (dst == nullptr || m->dst.addr.len < (dlen + 7u) / 8))
		return EINVAL;
	static request_info ri;
	ri.nitems = ri.naddi = ri.nopaque = 0;
	ri.generic = nullptr;
	struct ifa_t *ifa = nullptr;
	int err;
	{
		request_scope scope(rtcb, RTS_TYPE_IFDEST, op, &ri);
		err = rt_ifdest_request(op, m->af, m->ifl_index.index, m->devidx, namelen != 0 ? name : nullptr,
		    m->subunit, dlen, dst, m->state & 1, &ifa);
	}
	if (err != 0 || op == RTM_CHANGE || ifa == nullptr)
		return err;
	err = rts_ifdstmput(op, m->hdr.seq, ifa, replies);
	if (err != 0)
		printf("\n In %s, rts_ifdstmput returned error code %d", "rts_ifdstmproc", err);
	return err;
}

void rts_if_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_IFD, rts_ifdmproc);
	rts_msgproc_idl_register(RTS_TYPE_IFL, rts_iflmproc);
	rts_msgproc_idl_register(RTS_TYPE_IFF, rts_iffmproc);
	rts_msgproc_idl_register(RTS_TYPE_IFA, rts_ifamproc);
	rts_msgproc_idl_register(RTS_TYPE_IFDEST, rts_ifdstmproc);
	rts_if_topics_init();
	rts_dump_services.ifds = rts_if_dump;
	struct if_req_svc svc = if_req_svcs;
	svc.lr_exists = rts_if_lr_exists;
	if_req_svc_register(&svc);
	static const struct if_rts_ops ops = {
		.ifd_ifstate_attach = rts_ifd_ifstate_attach,
		.ifl_ifstate_attach = rts_ifl_ifstate_attach,
		.iff_ifstate_attach = rts_iff_ifstate_attach,
		.ifa_ifstate_attach = rts_ifa_ifstate_attach,
		.ifd_ifstate_change = rts_ifd_ifstate_change,
		.ifl_ifstate_change = rts_ifl_ifstate_change,
		.iff_ifstate_change = rts_iff_ifstate_change,
		.ifa_ifstate_change = rts_ifa_ifstate_change,
		.ifvc_ifstate_attach = rts_ifvc_ifstate_attach,
		.ifvp_ifstate_attach = rts_ifvp_ifstate_attach,
		.ifvc_ifstate_change = rts_ifvc_ifstate_change,
		.ifvp_ifstate_change = rts_ifvp_ifstate_change,
		.ifd_ifstate_detach = rts_ifd_ifstate_detach,
		.ifl_ifstate_detach = rts_ifl_ifstate_detach,
		.iff_ifstate_detach = rts_iff_ifstate_detach,
		.ifa_ifstate_detach = rts_ifa_ifstate_detach,
		.ifvc_ifstate_detach = rts_ifvc_ifstate_detach,
		.ifvp_ifstate_detach = rts_ifvp_ifstate_detach,
		.ifdreport = rts_ifdreport,
		.iflreport = rts_iflreport,
		.ifl_kern_report = rts_ifl_kern_report,
		.iffreport = rts_iffreport,
		.iff_kern_report = rts_iff_kern_report,
		.ifareport = rts_ifareport,
		.ifalreport = rts_ifalreport,
		.ifvcreport = rts_ifvcreport,
		.ifvpreport = rts_ifvpreport,
		.unconsumed_obj_add = rts_if_unconsumed_obj_add,
		.repl_gen = if_req_addi_gen,
		.ifdalmreport = rts_ifdalmreport,
		.ifmm_listening = rts_ifmm_listening,
		.ifmmreport = rts_ifmmreport,
	};
	if_rts_ops_register(&ops);
}
SYSINIT(rts_if_msg, SI_SUB_IFSTATE, SI_ORDER_THIRD, rts_if_msg_init, nullptr);
