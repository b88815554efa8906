// ATM and Frame Relay circuits on the routing socket (type 27): daemons
// add, change, read, walk and clear a unit's circuits through its device's
// circuit hooks; replies carry the circuit, the counters the kernel keeps
// for it and what the device's producer adds; subscribers of bit 18 and
// the ifstate stream hear every circuit made, changed and gone.
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

static_assert(sizeof(ifvc_msg_rec) == RTS_IFVC_RECSIZE);
// The kernel's current and baseline counter blocks are the list element's
// image.
static_assert(sizeof(ifvcstats_rec) == IFVC_STATS_BYTES);

namespace {

ifvc_msg_rec *ifvc_msg_new(struct mbuf **chain, int op, uint32_t seq)
{
	auto *m = static_cast<ifvc_msg_rec *>(rts_if_msg_new(chain, RTS_TYPE_IFVC, sizeof(ifvc_msg_rec)));
	if (m != nullptr)
		rts_if_msg_hdr(&m->hdr, RTS_IFVC_VERSION, RTS_TYPE_IFVC, op, seq, 0, RTS_IFVC_RECSIZE);
	return m;
}

// One element holding a copy of a counter block; nothing without a block.
int stats_list(struct mbuf **chain, idl_list<ifvcstats_rec> *out, const void *block)
{
	if (block == nullptr)
		return 0;
	auto *e = static_cast<ifvcstats_rec *>(rts_idl_alloc(sizeof(ifvcstats_rec), chain));
	if (e == nullptr || !out->ptr.set(e))
		return ENOBUFS;
	memcpy(e, block, sizeof(*e));
	out->count = 1;
	return 0;
}

} // namespace

int rts_ifvc_delete_msg(uint32_t ifl_index, uint32_t key, uint32_t dst, struct mbuf **list)
{
	// A delete carries the key fields alone, as a notification does.
	struct mbuf *chain;
	ifvc_msg_rec *m = ifvc_msg_new(&chain, IF_OP_DELETE, 0);
	if (m == nullptr)
		return ENOBUFS;
	m->ifl_index.value = ifl_index;
	m->vpci = key;
	m->ip_dst = dst;
	m->query_mode = 1;
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifvcmput(int op, uint32_t seq, uint8_t selector, struct ifvc_t *vc, struct mbuf **list)
{
	struct ifl_t *ifl = vc->ifvc_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (op == IF_OP_DELETE)
		return rts_ifvc_delete_msg(ifl != nullptr ? ifl->ifl_index : 0, vc->ifvc_vcdlci, vc->ifvc_dst, list);
	struct mbuf *chain;
	ifvc_msg_rec *m = ifvc_msg_new(&chain, op, seq);
	if (m == nullptr)
		return ENOBUFS;
	if (ifd == nullptr || ifd->ifd_name[0] == 0 ||
	    rts_if_msg_name(&chain, &m->ifd_name, ifd->ifd_name, sizeof(ifd->ifd_name)) != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	m->ifl_unit = ifl->ifl_subunit;
	m->ifl_index.value = ifl->ifl_index;
	m->ifd_index = ifd->ifd_index;
	m->query_mode = selector;
	m->circuit_flags = vc->ifvc_flags;
	m->vpci = vc->ifvc_vcdlci;
	m->ip_dst = vc->ifvc_dst;
	m->attr21 = vc->ifvc_flap_count;
	// A full reply adds the counters as last collected and their baseline.
	if (selector == 0 && (stats_list(&chain, &m->traffic_stats, vc->ifvc_stats[0]) != 0 ||
				 stats_list(&chain, &m->baseline_stats, vc->ifvc_stats[1]) != 0)) {
		m_freem(chain);
		return ENOBUFS;
	}
	if (ifd->ifd_vcstats != nullptr)
		ifd->ifd_vcstats(ifd, vc, m, selector, &chain);
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifvcmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifvc_msg_rec *>(member);
	int op = m->hdr.op;
	if (op != IFR_ADD && op != IFR_CHANGE && op != IFR_GET && op != IFR_GETNEXT && op != IFR_CLEAR)
		return EOPNOTSUPP;
	char name[IFD_NAMELEN + 1];
	uint32_t namelen = 0;
	if (rts_if_msg_take_name(m->ifd_name, name, &namelen) != 0)
		return EINVAL;
	struct ifvc_req req = { m->ifl_index.value, m->ifd_index, m->ifl_unit, (int32_t)m->vpci, m->circuit_flags,
		nullptr, 0 };
	if (int e = rts_if_req_items(m->hdr, &req.items, &req.nitems); e != 0)
		return e;
	struct pfestat_info relay = { m->cflags, m->relay_id, RTS_TYPE_IFVC, 0 };
	struct ifvc_t *vc = nullptr;
	int err;
	{
		rts_plain::req_scope scope(rtcb, RTS_TYPE_IFVC, (uint8_t)op, &relay);
		struct if_req_ctx ctx;
		rts_if_req_ctx_init(rtcb, op, &ctx);
		if_req_enter(&ctx);
		// The device reads what it keeps of the circuit from the message.
		err = ifvc_request(op, &req, namelen, namelen != 0 ? name : nullptr, m, &vc);
		if_req_leave();
	}
	if (err == 0 && (op == IFR_GET || op == IFR_GETNEXT) && vc != nullptr) {
		err = rts_ifvcmput(op, m->hdr.seq, m->query_mode, vc, replies);
		if (err != 0)
			log(LOG_ERR, "%s : rts_ifvcmput returned error code %d\n", "rts_ifvcmproc", err);
	}
	// Counters sent for come back later on their own.
	return err == EAGAIN ? 0 : err;
}

namespace {

void rts_ifvc_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_IFVC, rts_ifvcmproc);
}

} // namespace

SYSINIT(rts_ifvc_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ifvc_msg_init, nullptr);
