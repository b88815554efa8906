// The forwarding-engine half of the tunnel devices: their context and
// driver record, the tunnel information of their units, the engines'
// get-info exchange, the tunnel address block and the host-path hooks.
// Also the PIC attributes the tunnel kinds read: attribute 15 of a PIC type
// says which tunnel options (bit 0 key, 1 clear-dont-fragment, 2 reassembly)
// it supports and whether it manages its tunnel channels (bit 8).
#include "sys/netpfe/ifmedia/if_pfe_tun.h"

#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

// Ties tunnel devices and their units to the forwarding engines. A device add takes two steps: the
// start step checks the location and keeps one spare context ready, and the done step hangs that
// context on the device and announces it, so start must come first for the add to be sure of its
// memory. Statistics and engine answers later find the context through the device's record. The
// message builders share one path: ask whether the peer needs the message, build and zero the
// body, fill it in network order, send. Encapsulation channels also keep a per-peer memory of what
// was sent, so that a later change or delete can withdraw it.
struct if_pfe_tun_errors_t if_pfe_tun_errors;
bool if_pfe_tun_message_registered;

// The all-zero entry ends the table; new messages go before it.
const struct if_pfe_msg_desc if_pfe_tun_msg_block[] = {
	{ IF_MSG_TUN_GET_INFO, IF_MSG_KEY_IFD, "Tunnel get info" },
	{ 0, 0, nullptr },
};

// The address of this record also serves as a type mark: if_pfe_tun_ctx_of takes a device's record
// for a tunnel context just when its driver pointer is this one.
const struct if_pfe_driver if_pfe_tun_driver = { if_pfe_tun_ifdconfig_tlv, if_pfe_tun_ifdstat_ipc, nullptr };

namespace {

// One context made ready by the start step so that the done step of an
// add need not allocate.
struct if_pfe_tun_ctx *if_pfe_tun_memory;

inline constexpr uint32_t PIC_ATTR_TUNNEL = 15;

// Returns the attribute's first two bytes as a little-endian word, or 0, meaning no options, when
// the PIC type has none. Bytes 07 01 give 0x0107: the three tunnel options and managed channels. A
// one-byte attribute leaves the high byte 0.
uint16_t pic_attr15(uint32_t pic_type)
{
	struct attrib_value v = {};
	if (attrib_pic_get(pic_type, PIC_ATTR_TUNNEL, &v) != 0 || v.bytes == nullptr || v.len == 0)
		return 0;
	return (uint16_t)(v.bytes[0] | (v.len > 1 ? v.bytes[1] << 8 : 0));
}

// A port of a tunnel PIC needs the PIC's 8-byte tunnel attribute with
// bit 3 set.
bool pic_has_tunnel_attr(uint32_t pic_id)
{
	struct attrib_value v = {};
	// The length must be exactly 8; a shorter or longer attribute under the same number does not
	// make the PIC a tunnel PIC.
	return attrib_pic_get(pic_id, PIC_ATTR_TUNNEL, &v) == 0 && v.bytes != nullptr && v.len == 8 &&
	    (v.bytes[0] & 0x8) != 0;
}

struct if_pfe_tun_ctx *ctx_alloc(void)
{
	return static_cast<struct if_pfe_tun_ctx *>(malloc(sizeof(struct if_pfe_tun_ctx), M_DEVBUF, M_NOWAIT | M_ZERO));
}

void ctx_fill(struct if_pfe_tun_ctx *c, const struct ifd_t *ifd)
{
	c->pfe.driver = &if_pfe_tun_driver;
	c->pfe.stat_tlv_len = TUN_STAT_TLV_LEN;
	c->misc_handler = if_pfe_tun_misc_handler;
	// The mask holds one bit for the device's slot: slot 3 gives 0x8, stored big-endian. Slots
	// from 64 up must not reach the shift, which C++ leaves undefined there, and get an empty
	// mask.
	const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
	// A device of the routing engine itself (slot 255) has no engine.
	be64enc(c->peer_mask, fpc < 64 ? 1ull << fpc : 0);
}

int hook_iflconfig(struct ifl_t *ifl, int op, void *arg) { return if_pfe_tun_iflconfig(ifl, op, arg); }

void hook_ifd(struct ifd_t *ifd)
{
	if (ifd != nullptr)
		ifd->ifd_statsop = if_pfe_tun_stat;
}

int hook_update_cos(struct ifd_t *ifd, void *peer)
{
	return if_pfe_ifd_update_cos(ifd, static_cast<struct pfe_peer_t *>(peer));
}

} // namespace

namespace {

bool sul_apis() { return if_pfe_drv_sul_get_apis() != nullptr; }

void sul_link_state(struct ifl_t *uplink, int state)
{
	// The driver entry is looked up on each call, since one may be registered after this file's
	// hooks are set; with none, or none that wants it, the state is dropped.
	const struct if_pfe_sul_drv_apis *a = if_pfe_drv_sul_get_apis();
	if (a != nullptr && a->link_state != nullptr)
		a->link_state(uplink, state);
}

} // namespace

// The entries are matched by position, so their order must follow the members of struct
// tun_pfe_ops.
const struct tun_pfe_ops tun_pfe_hooks = { pic_attr15, if_pfe_tun_ifd_start, if_pfe_tun_ifd_done, hook_ifd,
	hook_iflconfig, hook_update_cos, sul_apis, sul_link_state };

struct tun_pfe_loc tun_pfe_loc_of(const struct ifmedia_t *m, uint8_t pic_slot)
{
	// Port and channel stay 0 here. With those values the start step neither asks for the PIC
	// attribute nor refuses the channel.
	struct tun_pfe_loc l = {};
	l.fpc = m->ifm_fpc_slot;
	l.pic = pic_slot;
	l.porttype = m->ifm_porttype;
	l.pic_id = (uint16_t)pic_pfe_get_id(m->ifm_fpc_slot, pic_slot);
	l.link = m->ifm_link;
	return l;
}

// Gives null for a device without a record or with another driver's, so callers need no check of
// their own. The cast holds because the record is the context's first member.
struct if_pfe_tun_ctx *if_pfe_tun_ctx_of(const struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_tun_driver)
		return nullptr;
	return reinterpret_cast<struct if_pfe_tun_ctx *>(ifd->ifd_pfe);
}

// Judges an add before the device gets its context. Each refusal has its own counter in
// if_pfe_tun_errors, which tells which check failed where the caller sees just EINVAL. Other
// operations are counted and let through.
int if_pfe_tun_ifd_start(int op, const struct tun_pfe_loc *loc)
{
	struct if_pfe_tun_errors_t &e = if_pfe_tun_errors;
	switch (op) {
	case IFR_CHANGE:
		e.start_change++;
		return 0;
	case IFR_DELETE:
		e.start_delete++;
		return 0;
	case IFR_ADD:
		break;
	default:
		e.start_other++;
		e.start_last_op = (uint32_t)op;
		return 0;
	}
	// Registered on the first add, even one the checks below refuse; the flag keeps the block from
	// being registered twice.
	if (!if_pfe_tun_message_registered) {
		if_pfe_msg_register(if_pfe_tun_msg_block);
		if_pfe_tun_message_registered = true;
	}
	e.start_add++;
	if (loc == nullptr) {
		e.start_no_loc++;
		return EINVAL;
	}
	if (loc->porttype != TUN_PORTTYPE) {
		e.start_porttype++;
		return EINVAL;
	}
	if (loc->fpc >= if_platform()->max_fpc_slots) {
		e.start_fpc++;
		return EINVAL;
	}
	// PIC slots run from 0 to 3.
	if (loc->pic > 3) {
		e.start_pic++;
		return EINVAL;
	}
	// Port 0 and ps links need no tunnel attribute; any other port does. Port 1 of a PIC whose
	// attribute is missing is refused here.
	if (loc->port != 0 && loc->link != TUN_LINK_PS && !pic_has_tunnel_attr(loc->pic_id)) {
		e.start_pic_attr++;
		return EINVAL;
	}
	if (loc->link != TUN_LINK_PS && loc->channel != 0) {
		e.start_channel++;
		return EINVAL;
	}
	// A spare left by an add that never finished is used again, so repeated starts hold at most
	// one context.
	if (if_pfe_tun_memory == nullptr && (if_pfe_tun_memory = ctx_alloc()) == nullptr) {
		e.start_prealloc++;
		return ENOMEM;
	}
	return 0;
}

// Finishes what the start step allowed. It returns nothing, so a failure here shows in the
// counters and the log alone.
void if_pfe_tun_ifd_done(int op, struct ifd_t *ifd, uint32_t change_flags)
{
	struct if_pfe_tun_errors_t &e = if_pfe_tun_errors;
	switch (op) {
	case IFR_ADD: {
		e.done_add++;
		if (ifd == nullptr)
			return;
		// Taking the spare and clearing the pointer hands ownership over; without the clearing the
		// next add would give two devices the same context.
		struct if_pfe_tun_ctx *c = if_pfe_tun_memory;
		if_pfe_tun_memory = nullptr;
		if (c == nullptr) {
			// Two adds may have shared one start, or none ran; a second attempt to allocate is
			// made before giving up.
			e.done_add_no_spare++;
			if ((c = ctx_alloc()) == nullptr) {
				e.done_add_alloc++;
				log(LOG_ERR, "if_pfe_tun: memory allocation failed for ifd %u\n", (unsigned)ifd->ifd_index);
				return;
			}
		}
		// A device that has a forwarding-engine record keeps it; the
		// context stays spare for the next add.
		if (ifd->ifd_pfe != nullptr) {
			if_pfe_tun_memory = c;
			log(LOG_ERR, "if_pfe_tun: ifd %u has a PFE context already\n", (unsigned)ifd->ifd_index);
			return;
		}
		bzero(c, sizeof(*c));
		ifd->ifd_pfe = &c->pfe;
		if (ifd->ifd_media.ifm_nqueues != 0) {
			int q = if_pfe_ifd_qstats_setup(ifd, ifd->ifd_media.ifm_nqueues, 0, 0);
			// Missing queue counters do not stop the add: the device comes up without them.
			if (q != 0)
				log(LOG_ERR, "%s: stats alloc failed  ifd %s err %d \n", "if_pfe_tun_ifd_done",
				    ifd->ifd_name[0] != '\0' ? ifd->ifd_name : "noname", q);
		}
		// This board has no tunnel-device hook of its own (the device
		// hook of the platform ran with the device's attach).
		ctx_fill(c, ifd);
		// The announcement comes last, when driver, handler and peer mask are filled in, because
		// whoever handles it may read them.
		ifd_change(ifd, change_flags);
		return;
	}
	case IFR_CHANGE:
		// A device not present has nothing at the engines to change.
		if (ifd == nullptr || (ifd->ifd_devflags & 1) == 0)
			return;
		e.done_change++;
		// A device without a tunnel context of this driver is logged and not announced.
		if (if_pfe_tun_ctx_of(ifd) == nullptr) {
			e.done_change_no_ctx++;
			log(LOG_ERR, "if_pfe_tun: no PFE context for ifd %u\n", (unsigned)ifd->ifd_index);
			return;
		}
		ifd_change(ifd, change_flags);
		return;
	case IFR_DELETE: {
		e.done_delete++;
		// The lookup accepts a null device, so a delete for one ends in the log line, which prints
		// index 0.
		struct if_pfe_tun_ctx *c = if_pfe_tun_ctx_of(ifd);
		if (c == nullptr) {
			e.done_delete_no_ctx++;
			log(LOG_ERR, "if_pfe_tun: no PFE context for ifd %u\n", ifd != nullptr ? (unsigned)ifd->ifd_index : 0u);
			return;
		}
		// Detaches the device and frees the context (its first member).
		static_assert(offsetof(struct if_pfe_tun_ctx, pfe) == 0);
		(void)if_pfe_ifdconfig_delete(ifd);
		return;
	}
	default:
		e.done_other++;
		e.done_last_op = (uint32_t)op;
		return;
	}
}

int if_pfe_tun_iflconfig(struct ifl_t *ifl, int op, void *arg)
{
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE: {
		if (ifl == nullptr)
			return EINVAL;
		auto *a = static_cast<struct ifl_config_arg *>(arg);
		// Without a request the list stays empty and the unit is configured with no items. List
		// and request live on this stack and last just for the call below.
		struct if_item_list list = { nullptr, 0 };
		if (a != nullptr && a->req != nullptr) {
			list.items = a->req->items;
			list.count = a->req->nitems;
		}
		struct ifl_cfg_req req = { nullptr, &list };
		// The unit's forwarding-engine record and its queue counters
		// come with the first configuration.
		return if_pfe_iflconfig_change(ifl, op, &req);
	}
	case IFR_DELETE:
		return if_pfe_iflconfig_delete(ifl, op, nullptr);
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_tun_misc_handler(struct ifd_t *ifd, int op, uint32_t *out)
{
	if (op != 1)
		return EINVAL;
	// A caller may ask without wanting the value; that succeeds and writes nothing.
	if (out == nullptr)
		return 0;
	*out = ifd != nullptr && ifd->ifd_media.ifm_kind == TUN_MEDIA_ETHER_PIC ? 4 : 0;
	return 0;
}

// Returns the number of bytes put in out: 2, or 0 for a PIC type that takes no prefix, when out is
// left untouched. In the second group the port sits in bits 3 to 6: port 0 gives 80 80, port 3
// gives 80 98. Ports above 15 would repeat these values.
uint32_t if_pfe_tun_rewrite_prefix(uint32_t t, uint16_t port, uint8_t out[2])
{
	switch (t) {
	case 672: case 673: case 677: case 681: case 741: case 742: case 743: case 744:
		out[0] = 0x08;
		out[1] = 0x00;
		return 2;
	case 689: case 690: case 691: case 692: case 698: case 699: case 702: case 703: case 704: case 705:
	case 723: case 745: case 746: case 748: case 749: case 750: case 2567: case 2568:
		out[0] = 0x80;
		out[1] = (uint8_t)(0x80 | (port << 3));
		return 2;
	default:
		return 0;
	}
}

// Puts the PIC's two-byte prefix in front of a packet. The head may change, so the caller must go
// on with *mp. After ENETDOWN or ENOBUFS the packet is gone and *mp is null; a return of 0 also
// covers packets that need no prefix and are unchanged.
int if_pfe_tun_append_rewrite_info(struct mbuf **mp, struct ifd_t *ifd)
{
	if (mp == nullptr || *mp == nullptr)
		return EINVAL;
	if (ifd == nullptr) {
		m_freem(*mp);
		*mp = nullptr;
		return ENETDOWN;
	}
	if (ifd->ifd_media.ifm_kind != TUN_MEDIA_ETHER_PIC)
		return 0;
	struct pic *p = pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot);
	if (p == nullptr)
		return 0;
	uint8_t pre[2];
	// The port number of a tunnel port is not carried here: port 0.
	if (if_pfe_tun_rewrite_prefix(pic_pfe_get_id(p->fpc, p->pic_num), 0, pre) == 0)
		return 0;
	struct mbuf *m = *mp;
	// Two free bytes before the data are enough to grow the first buffer in place; otherwise
	// m_prepend puts a new buffer in front, and it frees the chain when it can get none.
	if (m_leadingspace(m) > 1) {
		m->m_data -= 2;
		m->m_len += 2;
	} else {
		m = m_prepend(m, 2, M_NOWAIT);
		*mp = m;
		if (m == nullptr)
			return ENOBUFS;
	}
	// The steps above settle the first buffer's own length; the packet's total is brought in line
	// here for both.
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len += 2;
	memcpy(mtod(m, uint8_t *), pre, 2);
	return 0;
}

// ---- tunnel information and the tunnel address block

int if_pfe_tun_info_update(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr || peer == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	struct ifd_t *ifd = ifl->ifl_dev;
	// Tunnel information goes out for GRE units and for units on devices of media kind 12; others
	// succeed with nothing sent.
	if (ifl->ifl_linktype != IFL_LT_GRE && ifd->ifd_media.ifm_kind != 12)
		return 0;
	const uint32_t key = if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer);
	// One bit for the peer's class: class 2 gives 0x04. The mask with 7 keeps the shift inside the
	// byte.
	const uint8_t cmask = (uint8_t)(1u << (peer_class(peer) & 7));
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_TUN_INFO, key, 0, cmask))
		return 0;
	auto *b = static_cast<struct if_msg_tun_info_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_TUN_INFO, sizeof(struct if_msg_tun_info_body)));
	if (b == nullptr)
		return ENOMEM;
	// The body is zeroed before the filter call and the fields, so a byte that nobody fills goes
	// out as 0.
	bzero(b, sizeof(*b));
	(void)peer_build_ipc_relayg_filter(peer, b, key, cmask, 1);
	uint32_t gkey = 0;
	uint8_t src[4] = {}, dst[4] = {};
	gre_ifl_get_tun_info(ifl, &gkey, src, dst);
	be32enc(b->ifl_index, ifl->ifl_index);
	be32enc(b->gre_key, gkey);
	memcpy(b->src, src, 4);
	memcpy(b->dst, dst, 4);
	// Both addresses are IPv4, four bytes each.
	b->addr_len = 4;
	return peer_send(peer, b);
}

namespace {

// One buffer serves all calls: the block handed out by if_pfe_tun_ifl_get_addr holds until the
// next call, so a caller must copy or send it before then.
uint8_t tun_addr_buf[64];

} // namespace

int if_pfe_tun_ifl_get_addr(struct ifl_t *ifl, uint8_t *len_out, const uint8_t **block_out)
{
	struct if_tunnel_data *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype != TUN_PORTTYPE ||
	    t == nullptr) {
		// The engines would take a broken address: refused, not sent.
		log(LOG_ERR, "if_pfe_tun_ifl_get_addr not a tunnel!\n");
		return EINVAL;
	}
	// The block is the decapsulation cookie, a marker and encapsulation for the lt, ut, xt and ps
	// kinds, the encapsulation cookie, then a second marker pair for lt, ut and xt. A GRE unit
	// thus gives 4 bytes, a ps unit 6, a ut or xt unit 8, and an lt unit 8 plus the Ethernet
	// header if it has one.
	uint8_t *p = tun_addr_buf;
	be16enc(p, t->iftun_decap_cookie);
	p += 2;
	const uint8_t lt = ifl->ifl_linktype;
	// The encapsulation inside an lt, ut or xt unit goes by the microcode's
	// numbers; a logical tunnel unit's peer's follows its cookie.
	struct lt_ifl *ltu = lt == IFL_LT_LT ? lt_unit(ifl) : nullptr;
	if (lt == IFL_LT_LT || lt == IFL_LT_UT || lt == IFL_LT_XT || lt == IFL_LT_PS || lt == IFL_LT_PS_VLAN) {
		*p++ = LT_HDR_MARKER;
		*p++ = lt == IFL_LT_PS || lt == IFL_LT_PS_VLAN ? ifl->ifl_encaps : lt_ifl_encaps_to_ucode_encaps(ifl->ifl_encaps);
	}
	be16enc(p, t->iftun_encap_cookie);
	p += 2;
	if (lt == IFL_LT_LT) {
		*p++ = LT_HDR_MARKER;
		*p++ = ltu != nullptr ? lt_ifl_encaps_to_ucode_encaps(ltu->lt_peer_encaps) : 0;
		// the Ethernet kinds' header, as the peer sees the frame
		if (ltu != nullptr && (ifl->ifl_encaps == 14 || ifl->ifl_encaps == 57))
			p += lt_ether_hdr_build(p, ifl, nullptr);
	} else if (lt == IFL_LT_UT || lt == IFL_LT_XT) {
		*p++ = LT_HDR_MARKER;
		*p++ = 0x00;
	}
	// No unit here keeps a link rewrite record.
	*len_out = (uint8_t)(p - tun_addr_buf);
	*block_out = tun_addr_buf;
	return 0;
}

// ---- the engines' get-info exchange and the statistics hook

namespace {

// Empty because no step of the exchange needs a callback: if_pfe_tun_ifdstat_ipc puts each answer
// into the device's context itself.
const struct pfestat_ops tun_info_ops = {};

// Asks every engine serving the device's slot for its tunnel
// information and waits for their answers; 0 or an errno.
int get_info(struct ifd_t *ifd)
{
	struct if_msg_tun_get_info_req body = {};
	be32enc(body.ifd_index, ifd->ifd_index);
	// The offset names the place of the request number in the body; the answer brings a number
	// back in its own req_id, by which it is matched. The body may live on the stack because the
	// call waits for the answers.
	struct if_pfe_ask ask = { { IF_MSG_TUN_GET_INFO, 0 }, 1, &body, sizeof(body),
		offsetof(struct if_msg_tun_get_info_req, req_id), &tun_info_ops, "if_pfe_tun_ifdstat: timed out\n" };
	return if_pfe_ifd_ask_engines(ifd, &ask);
}

} // namespace

int if_pfe_tun_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply)
{
	// Traffic counters need nothing from the tunnel context, so they are served before it is
	// looked up.
	if (kind == IFSTAT_TRAFFIC)
		return if_pfe_ifd_statsop(ifd, request, nullptr, kind, reply);
	if (kind != 0 && kind != 2)
		return -1;
	if (ifl != nullptr)
		return if_pfe_iflstat(ifd, request, ifl, kind, reply);
	struct if_pfe_tun_ctx *c = if_pfe_tun_ctx_of(ifd);
	if (c == nullptr)
		return -1;
	// The engines are asked first so that the tunnel information appended below is fresh. A clear
	// skips the question.
	if (request == IFR_GET || request == IFR_GETNEXT) {
		if (int e = get_info(ifd); e != 0)
			return e;
	}
	// The buffer's size is kept because the call below may replace tlv_len with the length used;
	// the later checks need the original.
	const uint32_t room = reply != nullptr ? reply->tlv_len : 0;
	int e = if_pfe_ifd_statsop(ifd, request, nullptr, kind, reply);
	// After a clear, or with no buffer given, there is nowhere to append the two closing items.
	if (e != 0 || request == IFR_CLEAR || reply == nullptr || reply->tlv == nullptr)
		return e;
	if (reply->tlv_len > room)
		return -1;
	// The engines' peer mask and the tunnel information close the buffer.
	if (!if_pfe_stat_put_tlv(reply, room, 5, c->peer_mask, sizeof(c->peer_mask)) ||
	    !if_pfe_stat_put_tlv(reply, room, 38, c->drv_data, sizeof(c->drv_data))) {
		log(LOG_CRIT, "Mismatch of allocated tlv_stat len(%d) and current pfe_tlv_len(%d) for IFD %s \n", (int)room,
		    (int)c->pfe.stat_tlv_len, ifd->ifd_name);
		return -1;
	}
	return 0;
}

int if_pfe_tun_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	struct if_pfe_tun_ctx *c = if_pfe_tun_ctx_of(ifd);
	if (c == nullptr || msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	// The header is copied out because the message need not be aligned for it.
	memcpy(&h, msg, sizeof(h));
	if (h.subtype != IF_MSG_TUN_GET_INFO)
		return 0;
	// The length is checked before any field of the answer is read.
	if (h.length < sizeof(struct if_msg_tun_get_info_reply))
		return EINVAL;
	const auto *r = reinterpret_cast<const struct if_msg_tun_get_info_reply *>(msg + PFE_IPC_HDR_LEN);
	const uint16_t id = be16dec(r->req_id);
	struct pfestat_req *req = nullptr;
	// An answer counts when its number is that of an open request of the same kind and it names
	// this device. A late one, whose request has timed out, ends here and is no error.
	if (pfestat_req_get(id, &req) != 0 || req == nullptr || req->subtype != IF_MSG_TUN_GET_INFO ||
	    be32dec(r->ifd_index) != ifd->ifd_index) {
		log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_tun_ifdstat_ipc",
		    (int)id, ifd->ifd_name, (int)ifd->ifd_index);
		return 0;
	}
	// An engine that was not asked, or has answered already, owes nothing; its message must not
	// count towards the end of the wait.
	if (slot < 0 || !pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_TUN_GET_INFO, 0, (uint32_t)slot))
		return 0;
	// Just the low byte of the word is kept: 0x103 is stored as 3. It is stored before the request
	// is credited, since that may end the wait in if_pfe_tun_stat, which then reads it. With
	// several engines the last answer stands.
	c->drv_data[0] = (uint8_t)be32dec(r->tun_info);
	return pfestat_req_receive(req, 0, msg, slot);
}

int if_pfe_tun_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *, const struct if_info_item *)
{
	// No ps or lt device exists here: their options have nowhere to go.
	if (ifd != nullptr && (ifd->ifd_media.ifm_link == TUN_LINK_PS || ifd->ifd_media.ifm_link == TUN_LINK_LT) &&
	    type != 324)
		log(LOG_ERR, "%s: lt ifd %s ignoring unknown option %d\n", "if_pfe_tun_ifdconfig_tlv", ifd->ifd_name,
		    (int)type);
	return 0;
}

// ---- encapsulation channels

namespace {

// The channel builders' common steps: the peer's filter for the device's
// slot, the 48-byte body zeroed.
struct if_msg_ifl_channel_body *channel_msg(struct pfe_peer_t *peer, uint16_t subtype, struct ifd_t *ifd, uint16_t fpc,
    uint8_t ack = 0)
{
	// Without a device, as in a delete that comes after it is gone, the slot the caller remembered
	// is the key and the class mask falls back to 1.
	const uint32_t key = ifd != nullptr ? if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer)
					    : fpc;
	const uint8_t cmask = ifd != nullptr ? get_peer_class_mask(ifd, peer) : 1;
	// Null stands for a peer that does not need the message as well as for no buffer; both channel
	// functions return 0 on it.
	if (peer == nullptr || !peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, key, 1, cmask))
		return nullptr;
	auto *b = static_cast<struct if_msg_ifl_channel_body *>(
	    peer_build_ipc_ack(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_ifl_channel_body), ack));
	if (b != nullptr) {
		bzero(b, sizeof(*b));
		(void)peer_build_ipc_relayg_filter(peer, b, key, cmask, 2);
	}
	return b;
}

#define TUN_DEBUG(...)                                  \
	do {                                            \
		if (debug_tunnels != 0)                 \
			log(LOG_DEBUG, __VA_ARGS__);    \
	} while (0)

// The sent bit vector: an index past its size is a broken invariant.
void bit_check(const struct if_pfe_tun_ifs *s, uint32_t bit, const char *what)
{
	// The bit is a peer index. Past the end it would touch the index array that lies behind the
	// vector in the same block, so the kernel stops instead.
	if (bit >= s->nbits)
		panic("%s: Out of bounds access: size = %u, bit accessed = %u \n", what, s->nbits, bit);
}
bool bit_test(const struct if_pfe_tun_ifs *s, uint32_t bit)
{
	bit_check(s, bit, "RTS_GEN_BITVECTOR_BIT_TEST");
	// 64 peers to a word: peer 70 is bit 6 of word 1.
	return (s->sent[bit / 64] >> (bit % 64)) & 1;
}
void bit_set(struct if_pfe_tun_ifs *s, uint32_t bit)
{
	bit_check(s, bit, "RTS_GEN_BITVECTOR_BIT_SET");
	s->sent[bit / 64] |= 1ull << (bit % 64);
}
void bit_clear(struct if_pfe_tun_ifs *s, uint32_t bit)
{
	bit_check(s, bit, "RTS_GEN_BITVECTOR_BIT_CLEAR");
	s->sent[bit / 64] &= ~(1ull << (bit % 64));
}

} // namespace

// A tunnel unit's per-peer area, made on first use.
struct if_pfe_tun_ifs *tun_ifs_get(struct rts_ifl_ifstate *r)
{
	// The size is settled on first use; later calls return the same area with its record of what
	// was sent.
	if (r->tun != nullptr)
		return static_cast<struct if_pfe_tun_ifs *>(r->tun);
	uint32_t n = pfe_stat_get_max_peer();
	// Rounds the peer count up to whole 64-bit words, at least one: 10 peers give 64 bits, 100
	// give 128.
	n = (n < 64 ? 64 : n + 63) / 64 * 64;
	// A single block holds the structure, the bit vector and one unit index for each peer; for 128
	// peers that is 16 bytes of bits and 512 of indexes. The 64-bit words come before the 32-bit
	// ones so that both stay aligned, and one free releases it all.
	const size_t size = sizeof(struct if_pfe_tun_ifs) + n / 8 + n * sizeof(uint32_t);
	auto *s = static_cast<struct if_pfe_tun_ifs *>(malloc(size, M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return nullptr;
	s->nbits = n;
	s->sent = reinterpret_cast<uint64_t *>(s + 1);
	s->encap_ifl = reinterpret_cast<uint32_t *>(s->sent + n / 64);
	r->tun = s;
	return s;
}

namespace {

constexpr uint8_t ENCAPS_PPPOE_SESSION = 63;
bool pppoa_encaps(uint8_t e) { return e == 6 || e == 7 || e == 55; }

} // namespace

int if_msg_ifl_channel_add(struct ifl_t *ifl, uint32_t channel, const uint32_t *chan_ifl_index, struct pfe_peer_t *peer,
    int mode)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "if_msg_ifl_channel_add(%u) channel 0x%xchannel_index(%d) peer(%p) channel_mode = %d\n",
		    (unsigned)ifl->ifl_index, (unsigned)channel, chan_ifl_index != nullptr ? (int)*chan_ifl_index : 0,
		    static_cast<void *>(peer), mode);
	// A device that is not present gets no channels unless adds for absent devices are switched
	// on; the caller sees success.
	if (if_pfe_msg_ifd_present(ifd) != 0 && !if_pfe_send_absent_adds)
		return 0;
	struct ifl_t *chan = chan_ifl_index != nullptr ? ifl_get_by_index(*chan_ifl_index) : nullptr;
	// The PPP daemon's subscriber channels are acknowledged, but PPPoA's.
	const bool wpppd = is_ifl_supported_in_wpppd(ifl);
	const uint8_t ack = wpppd && !pppoa_encaps(ifl->ifl_encaps) ? 1 : 0;
	// Tunnel mode hands the session to an access concentrator, whose
	// parameters no unit here keeps: nothing half-made goes out.
	if (mode == 1 && chan != nullptr && chan->ifl_encaps == ENCAPS_PPPOE_SESSION) {
		log(LOG_ERR, "%s received tunnel mode but lac params is empty \n", "if_msg_ifl_channel_add");
		return ENOENT;
	}
	// For PPPoA it is the unit's own encapsulation that counts, where the check above looks at the
	// channel's unit.
	if (mode == 1 && pppoa_encaps(ifl->ifl_encaps)) {
		log(LOG_ERR, "%s received tunnel mode but lac params is empty for PPPoA ifl index = %d \n",
		    "if_msg_ifl_channel_add", (int)ifl->ifl_index);
		return ENOENT;
	}
	struct if_msg_ifl_channel_body *b = channel_msg(peer, IF_MSG_IFL_CHANNEL_ADD, ifd, 0, ack);
	if (b == nullptr)
		return 0;
	be32enc(b->channel, channel);
	be32enc(b->ifl_index, ifl->ifl_index);
	// An index of 0 tells the engine that no encapsulating unit was given.
	be32enc(b->chan_ifl_index, chan_ifl_index != nullptr ? *chan_ifl_index : 0);
	be16enc(b->unit, (uint16_t)ifl->ifl_subunit);
	b->tunnel_mode = mode == 1 ? 1 : 0;
	return peer_send(peer, b);
}

// ---- tunnel tokens

namespace {

// Common half of the token messages. The slot comes from the token record, so a delete reaches the
// engine even when the unit is gone; the device serves tracing alone and may be null. The format
// in line must take the seven arguments passed below, in that order.
int token_send(const struct xt_token_info *t, struct pfe_peer_t *peer, uint16_t subtype, struct ifd_t *ifd,
    const char *fn, const char *line)
{
	const uint8_t cmask = (uint8_t)(1u << peer->pfe_class);
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, t->fpc, 1, cmask))
		return 0;
	auto *b = static_cast<struct if_msg_ifl_tunnel_token_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_ifl_tunnel_token_body)));
	const bool traced = ifd != nullptr && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0;
	// Logged before the null test, so that a failed build shows in the trace as well.
	if (traced)
		log(LOG_DEBUG, line, fn, (unsigned)t->ifl_index, (unsigned)t->underlying, (int)t->fpc, (int)peer->pfe_class,
		    (int)peer->pfe_index, b);
	if (b == nullptr)
		return ENOMEM;
	bzero(b, sizeof(*b));
	(void)peer_build_ipc_relayg_filter(peer, b, t->fpc, cmask, 2);
	be32enc(b->ifl_index, t->ifl_index);
	be32enc(b->peer_ifl_index, t->underlying);
	// Each token is a 16-bit part and a 32-bit part, printed as a pair in the trace: rx(kind.next
	// hop), tx(aux.token).
	be16enc(b->rx_high, t->rx_kind);
	be32enc(b->rx_low, t->rx_nh);
	be16enc(b->tx_high, t->tx_aux);
	be32enc(b->tx_low, t->tx_token);
	if (traced)
		log(LOG_DEBUG, "%s: ifl idx (%u) peer ifl idx(%u) nic_slot(%u) token: rx(%u.%u), tx(%u.%u)\n", fn,
		    (unsigned)t->ifl_index, (unsigned)t->underlying, (unsigned)t->fpc, (unsigned)t->rx_kind,
		    (unsigned)t->rx_nh, (unsigned)t->tx_aux, (unsigned)t->tx_token);
	return peer_send(peer, b);
}

} // namespace

int if_msg_ifl_tunnel_token_add(const struct xt_token_info *t, struct pfe_peer_t *peer)
{
	if (t == nullptr || peer == nullptr)
		return 0;
	struct ifl_t *ifl = ifl_get_by_index(t->ifl_index);
	// An add needs a living unit and answers EINVAL without one; a device that is not present is
	// passed over with success.
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_dev == nullptr || if_pfe_msg_ifd_present(ifl->ifl_dev) != 0)
		return 0;
	return token_send(t, peer, IF_MSG_IFL_TUNNEL_TOKEN_ADD, ifl->ifl_dev, "if_msg_ifl_tunnel_token_add",
	    "%s: ifl idx(%u) peer ifl idx(%u) nic=%d, pfe class=%d,  pfe slot=%d, msg=%p\n");
}

int if_msg_ifl_tunnel_token_delete(const struct xt_token_info *t, struct pfe_peer_t *peer)
{
	if (t == nullptr || peer == nullptr)
		return 0;
	// The unit may have been removed before its token; the delete is sent all the same, without
	// the trace lines.
	struct ifl_t *ifl = ifl_get_by_index(t->ifl_index);
	return token_send(t, peer, IF_MSG_IFL_TUNNEL_TOKEN_DELETE, ifl != nullptr ? ifl->ifl_dev : nullptr,
	    "if_msg_ifl_tunnel_token_delete", "%s: ifl idx (%u) peer ifl idx(%u)nic=%d, pfe class=%d,  pfe slot=%d, msg=%p\n");
}

int if_msg_ifl_tunnel_token_update(struct pfe_peer_t *peer, struct rts_substruct_node *node)
{
	const struct xt_token_info *t = rts_xt_token_of(node);
	if (t == nullptr)
		return 0;
	// Operation 1 adds and 3 deletes; a token has no change, so any other is refused.
	switch (t->op) {
	case 1: return if_msg_ifl_tunnel_token_add(t, peer);
	case 3: return if_msg_ifl_tunnel_token_delete(t, peer);
	default: return EOPNOTSUPP;
	}
}

// Takes plain numbers instead of the unit, because the unit may be gone by the time its channel is
// withdrawn.
int if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t chan_ifl_index, struct pfe_peer_t *peer,
    uint16_t fpc, uint16_t ifd_index, int mode)
{
	struct ifd_t *ifd = peer != nullptr && ifd_index != 0 ? ifd_get_by_index(ifd_index) : nullptr;
	if (mode == 1) {
		struct ifl_t *chan = ifl_get_by_index(chan_ifl_index);
		if (chan == nullptr) {
			log(LOG_ERR, " %s chan_ifl = %p channel_ifl_index = %d \n", "if_msg_ifl_channel_delete",
			    static_cast<void *>(chan), (int)chan_ifl_index);
			return ENOENT;
		}
		if (chan->ifl_encaps == ENCAPS_PPPOE_SESSION) {
			log(LOG_ERR, "%s received tunnel mode but lac params is empty \n", "if_msg_ifl_channel_delete");
			return ENOENT;
		}
		if (pppoa_encaps(chan->ifl_encaps)) {
			log(LOG_DEBUG, "%s scheduled channel delete for PPPoA subscriber ifl index = %d channel = %d "
			    "channel_ifl_index = %d \n", "if_msg_ifl_channel_delete", (int)ifl_index, (int)channel,
			    (int)chan_ifl_index);
			// A PPPoA subscriber's channel goes by its unit's index: a delete for channel 5 with
			// channel unit 90 goes out with 90 in both fields.
			channel = chan_ifl_index;
		}
	}
	struct if_msg_ifl_channel_body *b = channel_msg(peer, IF_MSG_IFL_CHANNEL_DELETE, ifd, fpc);
	if (b == nullptr)
		return 0;
	be32enc(b->channel, channel);
	be32enc(b->ifl_index, ifl_index);
	be32enc(b->chan_ifl_index, chan_ifl_index);
	be16enc(b->ifd_index, ifd_index);
	b->tunnel_mode = mode == 1 ? 1 : 0;
	return peer_send(peer, b);
}

// Brings one peer in step with a unit's encapsulation channel. Add and change first note the
// tunnel's present state in the unit's area; a delete works from those notes alone and may be
// called with a null unit. For each peer the area holds a sent bit and the encapsulating unit's
// index last sent.
int if_pfe_tun_encap_update(struct pfe_peer_t *peer, int op, struct rts_ifl_ifstate *r, struct ifl_t *ifl)
{
	const char *fn = "if_pfe_tun_encap_update";
	if (peer == nullptr || r == nullptr || peer_index(peer) < 0)
		return 0;
	const uint32_t p = (uint32_t)peer_index(peer);
	struct if_pfe_tun_ifs *s;
	uint32_t cur = 0;
	struct ifl_t *owner = nullptr;
	if (op == IFR_DELETE) {
		s = static_cast<struct if_pfe_tun_ifs *>(r->tun);
		// A delete has nothing to withdraw when no area was made or no tunnel was noted in it; an
		// area with flag bit 0 set is passed over too.
		if (s == nullptr || !s->tunnel || (s->flags & 1))
			return 0;
	} else {
		struct if_tunnel_data *t = ifl != nullptr && if_is_tunnel_ifl(ifl) ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
		if (t == nullptr)
			return 0;
		// No pseudo-service device exists here; its units would take
		// the service rules.
		if (ifl->ifl_linktype == IFL_LT_PS || ifl->ifl_linktype == IFL_LT_PS_VLAN) {
			TUN_DEBUG("%s: no-op for service ps ifl %s.%d \n", fn, ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
			return 0;
		}
		// A tunnel may name another unit as its owner; the channel is then added in that unit's
		// name and the cookie is taken from its tunnel data when it has any.
		owner = t->iftun_ifl != nullptr ? t->iftun_ifl : ifl;
		struct if_tunnel_data *ot = if_tunnel_ptr_from_ifl_ptr(owner);
		if ((s = tun_ifs_get(r)) == nullptr)
			return 0;
		s->ifl_index = ifl->ifl_index;
		s->tunnel = 1;
		s->cookie = ot != nullptr ? ot->iftun_encap_cookie : t->iftun_encap_cookie;
		s->fpc = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
		s->want_encap = t->iftun_encaps_ifl != nullptr;
		cur = t->iftun_encaps_ifl != nullptr ? t->iftun_encaps_ifl->ifl_index : 0;
	}
	// A cookie of 0 means that no channel was assigned, so there is nothing to name in a message.
	if (s->cookie == 0)
		return 0;
	if (pfe_relay_enabled())
		r->ifs.rts_ifs_ident.ifs_flags |= IFS_F_RELAYG_DEP;
	// The channel is the cookie's low 13 bits: cookie 0x2005 gives channel 5.
	const uint32_t channel = s->cookie & 0x1fff;
	auto add = [&] {
		TUN_DEBUG("%s: Add: encap ifl %d encap_cookie %d\n", fn, (int)cur, (int)s->cookie);
		(void)if_msg_ifl_channel_add(owner, channel, cur != 0 ? &cur : nullptr, peer, 0);
		// The index is kept with the bit because a later withdrawal must name the encapsulating
		// unit that was sent, not the present one.
		s->encap_ifl[p < s->nbits ? p : 0] = cur;
		bit_set(s, p);
	};
	auto del = [&] {
		(void)if_msg_ifl_channel_delete(s->ifl_index, channel, s->encap_ifl[p < s->nbits ? p : 0], peer, s->fpc, 0, 0);
		bit_clear(s, p);
	};
	switch (op) {
	case IFR_ADD:
		// Without an encapsulating unit nothing is sent, and the bit is cleared so that a later
		// delete sends nothing for this peer either.
		if (!s->want_encap) {
			bit_clear(s, p);
			return 0;
		}
		add();
		return 0;
	case IFR_CHANGE:
		// If 40 was sent and the unit is still 40, nothing happens. If it is now 52, the channel
		// with 40 is deleted before the one with 52 is added, as both use the same channel number.
		// If there is none now, just the delete goes out.
		if (bit_test(s, p)) {
			if (s->encap_ifl[p] == cur)
				return 0;
			TUN_DEBUG("%s: Change: deleting old encap ifl %d encap_cookie %d ifl_index %d\n", fn,
			    (int)s->encap_ifl[p], (int)s->cookie, (int)s->ifl_index);
			del();
		}
		if (s->want_encap) {
			TUN_DEBUG("%s: Change: Adding new encap ifl %d encap_cookie %d \n", fn, (int)cur, (int)s->cookie);
			add();
		}
		return 0;
	case IFR_DELETE:
		// A peer that was not told of the channel gets no delete for it.
		if (bit_test(s, p)) {
			TUN_DEBUG("%s: Del: ifl idx %d encap ifl %d encap_cookie %d\n", fn, (int)s->ifl_index,
			    (int)s->encap_ifl[p], (int)s->cookie);
			del();
		}
		return 0;
	default:
		return 0;
	}
}

void if_pfe_tun_fixup_post_relayg_split(struct rts_ifl_ifstate *r, uint32_t old_index, uint32_t new_index)
{
	// Copies one peer's state to a second index, so that the peer found there counts as told and
	// later changes compare correctly. The old index keeps its state. Both indexes pass the bit
	// checks before the index array is touched.
	auto *s = r != nullptr ? static_cast<struct if_pfe_tun_ifs *>(r->tun) : nullptr;
	if (s == nullptr || !bit_test(s, old_index))
		return;
	bit_set(s, new_index);
	s->encap_ifl[new_index] = s->encap_ifl[old_index];
}

// Sends a unit's channel to a peer again and returns its number. 0 means there was nothing to
// send, -1 that this kind of unit has no such channel. The sent bits of the per-peer area are not
// touched.
int if_pfe_tunnel_resync_encaps_channel(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr)
		return -1;
	switch (ifl->ifl_linktype) {
	case IFL_LT_IPIP: case IFL_LT_GRE: case IFL_LT_IPIP6: break;
	case IFL_LT_IPSEC: return 0;
	default: return -1;
	}
	struct if_tunnel_data *t = if_tunnel_ptr_from_ifl_ptr(ifl);
	struct ifd_t *ifd = ifl->ifl_dev;
	if (t == nullptr || ifd == nullptr || t->iftun_encaps_ifl == nullptr)
		return 0;
	// A tunnel whose destination is unknown or down gets no channel, except on devices of media
	// kind 18.
	if ((t->iftun_dest == nullptr || t->iftun_dest->iftd_down) && ifd->ifd_media.ifm_kind != 18)
		return 0;
	const uint32_t channel = t->iftun_encap_cookie & 0x1fff;
	const uint32_t encaps = t->iftun_encaps_ifl->ifl_index;
	(void)if_msg_ifl_channel_add(ifl, channel, &encaps, peer, 0);
	return (int)channel;
}
