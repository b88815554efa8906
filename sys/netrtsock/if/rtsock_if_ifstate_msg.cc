// The interface ifstate types' messages: what one record of the chain
// becomes for one routing socket (the same message a get answers for adds
// and changes, a short message from the delete identity for deletes), and
// the order in which a client receives them: a unit never before its
// device, a family never before its unit, an address never before its
// family.
#include "schema/dfw_blob.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/tree/itable.h"
#include "sys/net/if/if_stats.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

namespace {

// The routing socket of a client, or null for clients of other kinds
// (peers take their records through their own layers).
routecb_t *rtcb_of(struct rts_ifstate_client **owner)
{
	if (owner == nullptr || *owner == nullptr || (*owner)->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return nullptr;
	return rts_client_rtcb(owner);
}

// Takes over the chain: on an error from rts_inputifstate_idl it is freed here, so a caller must
// not touch its list again whatever the result.
int deliver(struct mbuf *chain, struct rts_ifstate_ident *ident, routecb_t *rtcb)
{
	int err = rts_inputifstate_idl(chain, rts_ifs_of_ident(ident), rtcb);
	if (err != 0)
		m_freem(chain);
	return err;
}

// One built message (pushed onto *list, empty before) to the socket.
int deliver_built(int err, struct mbuf **list, struct rts_ifstate_ident *ident, routecb_t *rtcb)
{
	// A builder that fails must leave no chain behind, because *list is not freed on this path.
	// The delete builders here keep to that by pushing onto the list as their last step.
	if (err != 0)
		return err;
	return deliver(*list, ident, rtcb);
}

// Starts a delete message: a zero-op-argument header over a record of type R. The header carries
// the caller's size constant, while the allocation uses sizeof(R). On null, *chain must not be
// used or freed, which is why the callers test the record before calling m_freem.
template <typename R> R *del_rec(struct mbuf **chain, uint8_t type, uint8_t version, uint16_t size)
{
	R *m = (R *)rts_if_msg_new(chain, type, sizeof(R));
	if (m != nullptr)
		rts_if_msg_hdr(&m->hdr, version, type, IF_OP_DELETE, 0, 0, size);
	return m;
}

// Returns the typed record that holds the identity, not the delete identity itself; callers go on
// to read its del field. The cast holds because each typed record has its struct rts_ifstate as
// first member, so R must be the type the ident really belongs to.
template <typename R> R *del_ident(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<R *>(rts_ifs_of_ident(ident));
}

// Names are optional parts of a delete: without room they stay empty.
void del_name(struct mbuf **chain, idl_bytes *out, const char *name)
{
	if (rts_if_msg_name(chain, out, name, IFD_NAMELEN) != 0)
		*out = {};
}

} // namespace

int rts_ifddelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_ifd_del_ident *d = del_ident<rts_ifd_ifstate>(ident)->del;
	struct mbuf *chain;
	auto *m = del_rec<ifdev_msg_rec>(&chain, RTS_TYPE_IFD, RTS_IFD_VERSION, RTS_IFD_RECSIZE);
	// A missing identity and a failed allocation both end as ENOBUFS. The record is allocated
	// before d is tested, so it has to be given back when only the identity is missing.
	if (m == nullptr || d == nullptr) {
		if (m != nullptr)
			m_freem(chain);
		return ENOBUFS;
	}
	m->devidx = d->index;
	m->snmp_id.index = d->snmp_id;
	m->generation = d->gen;
	del_name(&chain, &m->name, d->name);
	// Pushed only once the record is complete, so an error return leaves the caller's list as it
	// was.
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifldelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_ifl_del_ident *d = del_ident<rts_ifl_ifstate>(ident)->del;
	struct mbuf *chain;
	auto *m = del_rec<ifl_msg_rec>(&chain, RTS_TYPE_IFL, RTS_IFL_VERSION, RTS_IFL_RECSIZE);
	if (m == nullptr || d == nullptr) {
		if (m != nullptr)
			m_freem(chain);
		return ENOBUFS;
	}
	m->ifl_index.index = d->index;
	m->generation = d->gen;
	m->devidx = d->devidx;
	m->subunit = d->unit;
	m->v22 = d->lrid;
	m->v31 = d->blob_key;
	m->snmp_id.index = d->snmp_id;
	del_name(&chain, &m->devname, d->name);
	rts_if_msg_push(list, chain);
	return 0;
}

// A name field full to its last byte takes the whole field.
static uint32_t name_full(const char *name) { return name[IFD_NAMELEN - 1] != 0; }

uint32_t rts_ifddelmlen(struct rts_ifstate_ident *ident)
{
	const rts_ifd_del_ident *d = del_ident<rts_ifd_ifstate>(ident)->del;
	if (d == nullptr)
		return 0;
	// The name takes whole 4-byte words with room for its terminator. An 8-character name gives 8
	// + 152 = 160 bytes, a 7-character one 4 + 152 = 156. IFD_NAMELEN is 60 (the 80-byte
	// rts_ifd_info fixes it), so a full name gives 152 + 60 = 212.
	return name_full(d->name) ? 212 : (uint32_t)(strnlen(d->name, IFD_NAMELEN) & ~3u) + 152;
}

uint32_t rts_ifldelmlen(struct rts_ifstate_ident *ident)
{
	const rts_ifl_del_ident *d = del_ident<rts_ifl_ifstate>(ident)->del;
	if (d == nullptr)
		return 0;
	// Counts the name and its terminator in 4-byte words: 7 characters give (7 + 4) / 4 = 2 words,
	// 8 characters give 3. A 59-character name takes 15 words; a full field has no terminator in
	// its 60 bytes and is counted as 16.
	uint32_t words = name_full(d->name) ? 16 : ((uint32_t)strnlen(d->name, IFD_NAMELEN) + 4) / 4;
	return RTS_IFL_RECSIZE + 4 * words;
}

uint32_t rts_iffdelmlen(struct rts_ifstate_ident *ident)
{
	return del_ident<rts_iff_ifstate>(ident)->del != nullptr ? RTS_IFF_RECSIZE : 0;
}

uint32_t rts_ifvpdelmlen(struct rts_ifstate_ident *ident)
{
	return del_ident<rts_ifvp_ifstate>(ident)->del != nullptr ? RTS_IFVP_RECSIZE : 0;
}

uint32_t rts_ifadelmlen(struct rts_ifstate_ident *ident)
{
	const rts_ifa_del_ident *d = del_ident<rts_ifa_ifstate>(ident)->del;
	if (d == nullptr)
		return 0;
	// Prefix lengths are in bits, and each prefix is rounded up to whole 32-bit words. A 64-bit
	// destination, a 128-bit local address and no broadcast give 2 + 4 + 0 = 6 words, so 24 bytes
	// on top of the record; a zero length adds nothing.
	return RTS_IFA_RECSIZE + 4 * ((d->dst_len + 31u) / 32 + (d->local_len + 31u) / 32 + (d->bcast_len + 31u) / 32);
}

int rts_iffdelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_iff_del_ident *d = del_ident<rts_iff_ifstate>(ident)->del;
	struct mbuf *chain;
	auto *m = del_rec<iff_msg_rec>(&chain, RTS_TYPE_IFF, RTS_IFF_VERSION, RTS_IFF_RECSIZE);
	if (m == nullptr || d == nullptr) {
		if (m != nullptr)
			m_freem(chain);
		return ENOBUFS;
	}
	m->ifl_index.index = d->ifl_index;
	m->devidx = d->devidx;
	m->subunit = d->unit;
	m->generation = d->gen;
	m->mtu = d->mtu;
	m->flags = d->flags;
	m->rtb_idx = d->rtbid;
	m->af = d->af;
	del_name(&chain, &m->devname, d->name);
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifadelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_ifa_del_ident *d = del_ident<rts_ifa_ifstate>(ident)->del;
	struct mbuf *chain;
	auto *m = del_rec<ifa_msg_rec>(&chain, RTS_TYPE_IFA, RTS_IFA_VERSION, RTS_IFA_RECSIZE);
	if (m == nullptr || d == nullptr) {
		if (m != nullptr)
			m_freem(chain);
		return ENOBUFS;
	}
	// The daemon that deleted the address is named as the sender from the identity, where its
	// socket id was kept.
	m->hdr.sender = d->rtsid;
	m->ifl_index.index = d->ifl_index;
	m->generation = d->gen;
	m->devidx = d->devidx;
	m->subunit = d->unit;
	m->flags = d->flags;
	m->af = d->af;
	del_name(&chain, &m->devname, d->name);
	// The prefixes the address had; without room they go empty.
	(void)rts_msg_prefix(&chain, &m->dst, d->dst_len, d->dst);
	(void)rts_msg_prefix(&chain, &m->local, d->local_len, d->local);
	(void)rts_msg_prefix(&chain, &m->bcast, d->bcast_len, d->bcast);
	rts_if_msg_push(list, chain);
	return 0;
}

// ---- asyncmsg

int rts_ifdasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct mbuf *list = nullptr;
	// Deletes are handled before the live object is looked up: the device may be gone by now, and
	// the identity holds what the message needs.
	if (op == IF_OP_DELETE)
		return deliver_built(rts_ifddelmput(ident, &list), &list, ident, rtcb);
	struct ifd_t *ifd = rts_ifs_ifd(field);
	if (ifd == nullptr)
		return EINVAL;
	struct rts_ifstate *ifs = rts_ifs_of_ident(ident);
	uint32_t flags = rts_ifstate_flags_get(*owner, ifs);
	// An alarm-only change has no device message; its alarm goes only to
	// those who take device alarms.
	const bool device = op == IF_OP_ADD || (flags != 0 && flags != IFD_CHANGE_ALARM);
	const struct rts_ifd_alarm *alarm = reinterpret_cast<rts_ifd_ifstate *>(ifs)->alarm;
	const uint32_t who = (*owner)->rts_ifcl_num;
	const bool alarmed = (flags & IFD_CHANGE_ALARM) && alarm != nullptr &&
	    ((*owner)->rts_ifcl_interest & (1ull << IFS_TYPE_ALARM));
	// A change whose only flag is the alarm reaches this point with nothing to send when the
	// client takes no device alarms or the record has no alarm. The same goes for a change with no
	// flags at all. Both return 0, not an error.
	if (!device && !alarmed)
		return 0;
	if (device)
		if (int err = rts_ifdmput(op, 0, ifd, flags & 0x7f, &list); err != 0)
			return err;
	// The alarm message is built and its socket space checked before the device message is
	// delivered. A failure up to that point frees both messages and returns with nothing sent, so
	// the client does not get the device half of a record that is then reported as failed.
	struct mbuf *am = nullptr;
	if (alarmed) {
		// The alarm bits this client was last told of. Without a table, or with a client number
		// beyond it, this is 0 and every set bit counts as changed. With last 0x3 and current bits
		// 0x6 the message carries 0x6 as state and 0x6 ^ 0x3 = 0x5 as change: one bit gone, one
		// new.
		const uint32_t last = alarm->sent != nullptr && who < ifs_max_clients ? alarm->sent[who] : 0;
		const uint32_t size = rts_ifdalmlen(ifd);
		uint8_t buf[RTS_IFDALM_HDRLEN + IFD_NAMELEN + 4 + RTS_IFDALM_MEDIA];
		// The message is assembled in the stack buffer and then copied into the mbuf, so a size
		// beyond the buffer is refused as ENOBUFS before anything is written.
		am = size <= sizeof(buf) ? rts_getbuf((int)size, nullptr, 0) : nullptr;
		int err = am == nullptr ? ENOBUFS : 0;
		if (err == 0) {
			// The mbuf and the space check both rely on the length from rts_ifdalmlen. If the
			// builder wrote another amount, the copy would carry unset stack bytes or cut the
			// message short, so a mismatch stops the kernel.
			if ((uint32_t)rts_ifdalmput(IF_OP_CHANGE, 0, ifd, alarm->alarm, alarm->bits, alarm->bits ^ last, buf) !=
			    size)
				panic("rts_ifdalmput length mismatch");
			m_copyback(am, 0, (int)size, buf);
			err = rts_input_checkspace(rtcb, (int)size);
		}
		if (err != 0) {
			if (am != nullptr)
				m_freem(am);
			if (list != nullptr)
				m_freem(list);
			return err;
		}
	}
	if (device)
		if (int err = deliver(list, ident, rtcb); err != 0) {
			// The device chain was already freed by deliver; only the alarm message is still owned
			// here.
			if (am != nullptr)
				m_freem(am);
			return err;
		}
	if (am == nullptr)
		return 0;
	// This call bypasses deliver, so the message has to be freed here on error.
	if (int err = rts_inputifstate(am, ifs, rtcb); err != 0) {
		m_freem(am);
		return err;
	}
	// Recorded only after the alarm was accepted. After a failure the old word stays, and the next
	// attempt still reports the full difference.
	if (alarm->sent != nullptr && who < ifs_max_clients)
		alarm->sent[who] = alarm->bits;
	return 0;
}

int rts_iflasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	auto *r = reinterpret_cast<rts_ifl_ifstate *>(rts_ifs_of_ident(ident));
	struct mbuf *list = nullptr;
	if (op == IF_OP_DELETE) {
		// The checks made on a live unit further down are repeated here on the values saved in the
		// identity: a unit on device index 0, or in a logical router that does not match the
		// socket's, is not reported.
		if (r->del == nullptr || r->del->devidx == 0 || !lr_rtcb_match(r->del->lrid, rtcb))
			return IFS_ASYNC_NOTHING;
		int err = rts_ifldelmput(ident, &list);
		if (err != 0) {
			log(LOG_ERR, "%s : rts_ifldelmput returned error code %d\n", "rts_iflasyncdelmsg", err);
			return err;
		}
		return deliver(list, ident, rtcb);
	}
	struct ifl_t *ifl = rts_ifs_ifl(field);
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0 || !lr_rtcb_match(ifl->ifl_lrid, rtcb))
		return IFS_ASYNC_NOTHING;
	int err = deliver_built(rts_iflmput(op, 0, ifl, r->changed, &list, nullptr), &list, ident, rtcb);
	// The changed bits sit on the record and are shared by its clients. They are cleared only
	// after a delivered change, and only when rts_ifstate_ops_overall finds no change outstanding;
	// clearing them sooner would leave later clients with a message that does not say what
	// changed.
	if (err == 0 && op == IF_OP_CHANGE &&
	    !rts_ifstate_ops_overall(&r->ifs, IFS_OP_CHG, (*owner)->rts_ifcl_num, ifstate_all_clients_mask))
		r->changed = 0;
	return err;
}

int rts_iffasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	auto *r = reinterpret_cast<rts_iff_ifstate *>(rts_ifs_of_ident(ident));
	struct mbuf *list = nullptr;
	if (op == IF_OP_DELETE) {
		// The address family is tested on the delete as well as on the live path, so a socket is
		// not told of the end of a family whose add was withheld.
		if (r->del == nullptr || !lr_rtcb_match(r->del->lrid, rtcb) || r->del->devidx == 0 ||
		    rts_iff_ignore(r->del->af, 1))
			return IFS_ASYNC_NOTHING;
		return deliver_built(rts_iffdelmput(ident, &list), &list, ident, rtcb);
	}
	struct iff_t *iff = rts_ifs_iff(field);
	if (iff == nullptr)
		return EINVAL;
	if (rts_iff_ignore(iff->iff_af, 1))
		return IFS_ASYNC_NOTHING;
	struct ifl_t *ifl = iff->iff_ifl;
	// A family without a unit is an error, whereas a unit without a usable device, or of another
	// logical router, just means there is nothing for this socket.
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0 || !lr_rtcb_match(ifl->ifl_lrid, rtcb))
		return IFS_ASYNC_NOTHING;
	int err = rts_iffmput(op, 0, iff, 1, 0, &list, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s : rts_iffmput returned error code %d\n", "rts_iffasyncmsg", err);
		return err;
	}
	return deliver(list, ident, rtcb);
}

int rts_ifaasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	auto *r = reinterpret_cast<rts_ifa_ifstate *>(rts_ifs_of_ident(ident));
	struct mbuf *list = nullptr;
	if (op == IF_OP_DELETE) {
		if (r->del == nullptr || !lr_rtcb_match(r->del->lrid, rtcb) || r->del->devidx == 0)
			return IFS_ASYNC_NOTHING;
		return deliver_built(rts_ifadelmput(ident, &list), &list, ident, rtcb);
	}
	struct ifa_t *ifa = rts_ifs_ifa(field);
	// The family and unit links are both followed below, for the logical router and the device, so
	// a break in either ends the message as EINVAL.
	if (ifa == nullptr || ifa->ifa_iff == nullptr || ifa->ifa_iff->iff_ifl == nullptr)
		return EINVAL;
	struct ifl_t *ifl = ifa->ifa_iff->iff_ifl;
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0 || !lr_rtcb_match(ifl->ifl_lrid, rtcb))
		return IFS_ASYNC_NOTHING;
	int err = rts_ifamput(op, 0, ifa, 0, &list, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s: Couldn't build message err = %d\n", "rts_ifaasyncmsg", err);
		return err;
	}
	return deliver(list, ident, rtcb);
}

namespace {

// A path's or circuit's delete, built from its delete identity.
template <typename R>
int vcvp_async_delete(struct rts_ifstate_ident *ident, routecb_t *rtcb,
    int (*put)(struct rts_ifstate_ident *, struct mbuf **))
{
	// Tested here although the put functions test it too: they would answer ENOBUFS, and a record
	// without an identity would look like a shortage of memory. R must be the record type that put
	// reads.
	if (del_ident<R>(ident)->del == nullptr)
		return IFS_ASYNC_NOTHING;
	struct mbuf *list = nullptr;
	return deliver_built(put(ident, &list), &list, ident, rtcb);
}

} // namespace

int rts_ifvpdelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_ifvp_del_ident *d = del_ident<rts_ifvp_ifstate>(ident)->del;
	return d != nullptr ? rts_ifvp_delete_msg(d->vpi, d->devidx, list) : ENOBUFS;
}

// A path reaches a socket as the path message a get answers; its delete
// names the path and its device.
int rts_ifvpasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	if (op == IF_OP_DELETE)
		return vcvp_async_delete<rts_ifvp_ifstate>(ident, rtcb, rts_ifvpdelmput);
	struct mbuf *list = nullptr;
	struct ifvp_t *vp = rts_ifs_ifvp(field);
	if (vp == nullptr || vp->ifd == nullptr)
		return EINVAL;
	return deliver_built(rts_ifvpmput(op, 0, 0, vp, &list), &list, ident, rtcb);
}

int rts_ifvcdelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	const rts_ifvc_del_ident *d = del_ident<rts_ifvc_ifstate>(ident)->del;
	return d != nullptr ? rts_ifvc_delete_msg(d->ifl_index, d->key, d->dst, list) : ENOBUFS;
}

// A circuit reaches a socket as the change notification's message; its
// delete names the circuit by its unit, key and far-end address.
int rts_ifvcasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	if (op == IF_OP_DELETE)
		return vcvp_async_delete<rts_ifvc_ifstate>(ident, rtcb, rts_ifvcdelmput);
	struct mbuf *list = nullptr;
	struct ifvc_t *vc = rts_ifs_ifvc(field);
	if (vc == nullptr || vc->ifvc_ifl == nullptr || vc->ifvc_ifl->ifl_dev == nullptr)
		return EINVAL;
	// The circuit has no logical router of its own; it takes the one of its unit, which is why the
	// unit must be present first.
	if (!lr_rtcb_match(vc->ifvc_ifl->ifl_lrid, rtcb))
		return IFS_ASYNC_NOTHING;
	return deliver_built(rts_ifvcmput(op, 0, 1, vc, &list), &list, ident, rtcb);
}

// ---- dependency order

namespace {

// Null when ifs is null, so callers can pass an object's record pointer untested. The pointer is
// untyped because the objects do not all hold it as a struct rts_ifstate.
struct rts_ifstate *pending(struct rts_ifstate_client *client, void *ifs, int adds_only)
{
	return ifs ? rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifs), adds_only)
		   : nullptr;
}

// The filter-list kinds whose value is a kernel filter's index.
bool binds_kernel_filter(uint8_t kind)
{
	// For the other kinds the value must not be looked up as a filter index: the result would be
	// an unrelated filter's record, and the family would wait for it.
	switch (kind) {
	case 1: case 2: case 3: case 6: case 8: case 10: case 129: case 130: case 131:
		return true;
	default:
		return false;
	}
}

// The first pending filter of a device's or unit's filter-apply record.
struct rts_ifstate *pending_applied_filter(struct rts_ifstate_client *client, const void *info)
{
	// The caller must have checked that the dfw_filter_get_ifstate service is installed. A null
	// info and binds with index 0 are passed over, and the walk ends at the first filter still
	// pending.
	const auto *a = static_cast<const struct dfw_apply *>(info);
	struct rts_ifstate *p = nullptr;
	for (uint32_t i = 0; a != nullptr && p == nullptr && i < a->count; i++)
		if (a->binds[i].index != 0)
			p = pending(client, rts_services.dfw_filter_get_ifstate(a->binds[i].index), 1);
	return p;
}

// A re-created object waits for its predecessor's delete.
struct rts_ifstate *pending_predecessor(struct rts_ifstate_client *client, struct rts_ifstate **field, int kind,
    const char *name, uint32_t unit, uint8_t af)
{
	// The search is made only for a record flagged as having a delete pending. The key is kind (0
	// device, 1 unit, 2 family), device name, unit and address family, with 0 for the parts a kind
	// does not have.
	if (*field == nullptr || !((*field)->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL))
		return nullptr;
	return rtsock_peer_unconsumed_obj_get_del_pending((uint32_t)kind, name, unit, af, client);
}

} // namespace

struct rts_ifstate *rts_ifd_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ifd_t *ifd = rts_ifs_ifd(field);
	if (ifd == nullptr)
		return nullptr;
	// The parent device, the spanning tree record, the applied filters and the predecessor are
	// tried in turn. Each step runs only while p is null, so the first blocker found is the one
	// returned. The service pointers may be null, and then their step is skipped.
	struct rts_ifstate *p = ifd->ifd_parent ? pending(client, ifd->ifd_parent->ifd_ifstate, 1) : nullptr;
	if (p == nullptr && rts_services.ifd_get_stp_ifstate != nullptr)
		p = pending(client, rts_services.ifd_get_stp_ifstate(ifd), 1);
	if (p == nullptr && rts_services.dfw_filter_get_ifstate != nullptr)
		p = pending_applied_filter(client, ifd->ifd_dfw_info);
	return p ? p : pending_predecessor(client, field, 0, ifd->ifd_name, 0, 0);
}

struct rts_ifstate *rts_ifl_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ifl_t *ifl = rts_ifs_ifl(field);
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return nullptr;
	// The device is asked about with adds_only 0, unlike the filters and the logical router's name
	// below. The name is looked up only for router ids 1 to 254; 0 and 255 impose no wait.
	struct rts_ifstate *p = pending(client, ifl->ifl_dev->ifd_ifstate, 0);
	if (p == nullptr && rts_services.dfw_filter_get_ifstate != nullptr)
		p = pending_applied_filter(client, ifl->ifl_dfw_info);
	// Its logical router's name before the unit.
	if (p == nullptr && ifl->ifl_lrid >= 1 && ifl->ifl_lrid <= 254)
		p = pending(client, ntbl_get_ifstate(NTBL_KIND_LR, ifl->ifl_lrid), 1);
	return p ? p : pending_predecessor(client, field, 1, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, 0);
}

struct rts_ifstate *rts_iff_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct iff_t *iff = rts_ifs_iff(field);
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	if (ifl == nullptr)
		return nullptr;
	// The device is asked before the unit, so when both are pending the family is held for the
	// outer one first.
	struct rts_ifstate *p = ifl->ifl_dev ? pending(client, ifl->ifl_dev->ifd_ifstate, 0) : nullptr;
	if (p == nullptr)
		p = pending(client, ifl->ifl_ifstate, 0);
	// The kernel filters its filter list binds, in list order.
	if (p == nullptr && iff->iff_filters != nullptr && rts_services.dfw_filter_get_ifstate != nullptr) {
		// The list is a block that opens with a 16-bit count, with the entries starting
		// IFF_FILTERS_HDR bytes in. The count is copied out with memcpy, so the read needs no
		// alignment. Entries whose value is 0 bind nothing.
		const uint8_t *list = static_cast<const uint8_t *>(iff->iff_filters);
		uint16_t n;
		memcpy(&n, list, sizeof(n));
		const auto *e = reinterpret_cast<const struct iff_filter_entry *>(list + IFF_FILTERS_HDR);
		for (uint16_t i = 0; p == nullptr && i < n; i++)
			if (binds_kernel_filter(e[i].kind) && e[i].value != 0)
				p = pending(client, rts_services.dfw_filter_get_ifstate(e[i].value), 1);
	}
	// The kernel filters its filter-apply blob names, both lists in order.
	if (p == nullptr && iff->iff_fblob_len != 0 && rts_services.dfw_filter_get_ifstate != nullptr) {
		// A blob that does not decode adds no dependency. The test on p in the inner loop also
		// ends the second list once the first has found a pending filter.
		dfw_iff_apply_info_blob_rec b;
		if (tlv_decode_dfw_iff_apply_info_blob_0(&b, nullptr, iff->iff_fblob, iff->iff_fblob_len,
			kernel_idl_alloc, nullptr) >= 0) {
			const idl_list<uint32_t> *lists[2] = { &b.attr1, &b.attr3 };
			for (const idl_list<uint32_t> *l : lists)
				for (uint32_t i = 0; p == nullptr && i < l->count; i++)
					if (uint32_t ix = l->ptr.get()[i])
						p = pending(client, rts_services.dfw_filter_get_ifstate(ix), 1);
		}
		// Outside the decode test on purpose of order: it must run whether decoding succeeded or
		// not, and only after both lists were read, since they point into what it frees.
		tlv_release_dfw_iff_apply_info_blob_0(&b, nullptr, kernel_idl_free, nullptr);
	}
	if (p == nullptr && rts_services.iff_get_stp_ifstate != nullptr)
		p = pending(client, rts_services.iff_get_stp_ifstate(iff), 1);
	// The device is required here because its name is part of the predecessor's key.
	if (p == nullptr && ifl->ifl_dev != nullptr)
		p = pending_predecessor(client, field, 2, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, iff->iff_af);
	return p;
}

struct rts_ifstate *rts_ifa_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ifa_t *ifa = rts_ifs_ifa(field);
	struct iff_t *iff = ifa ? ifa->ifa_iff : nullptr;
	if (iff == nullptr)
		return nullptr;
	// Asked from the inside out: family, unit, then device. Checking the family alone would not
	// do, as its record may have nothing pending while the unit's or device's still has.
	struct rts_ifstate *p = pending(client, iff->iff_ifstate, 0);
	struct ifl_t *ifl = iff->iff_ifl;
	if (p == nullptr && ifl != nullptr)
		p = pending(client, ifl->ifl_ifstate, 0);
	if (p == nullptr && ifl != nullptr && ifl->ifl_dev != nullptr)
		p = pending(client, ifl->ifl_dev->ifd_ifstate, 0);
	// An IPv6 donor lent to other units: their records come first.
	constexpr uint64_t lent = IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_OTHER;
	if (p == nullptr && iff->iff_af == AF_INET6 && (iff->iff_kflags & lent) == lent)
		p = unnum_donor_ifa_get_parent(ifa, client);
	// A borrowed address after the donor's address it copies.
	if (p == nullptr)
		if (struct ifa_t *donor = iff_unnum_ifa_get_parent(ifa))
			p = pending(client, donor->ifa_ifstate, 0);
	return p;
}

struct rts_ifstate *unnum_donor_ifa_get_parent(struct ifa_t *ifa, struct rts_ifstate_client *client)
{
	struct iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
	if (iff == nullptr || iff->iff_af != AF_INET6)
		return nullptr;
	struct unnum_donor *rec = iff_unnum_donor_of(iff);
	if (rec == nullptr || rec->dependents == nullptr)
		return nullptr;
	// Walks the dependents in key order. The key found is written to at and copied to prev as the
	// place to continue from; the first call passes null to start at the beginning. Without the
	// copy the walk would not advance.
	uint32_t at[2] = {}, prev[2];
	bool first = true;
	while (auto *e = static_cast<struct unnum_donor_ifa_dep_entry *>(
		   itable48_getnext(rec->dependents, first ? nullptr : prev, at, ITABLE_MASK_ALL))) {
		first = false;
		prev[0] = at[0];
		prev[1] = at[1];
		// The kind decides what the object pointer is: a device for UNNUM_DEP_DEVICE, a unit for
		// everything else. A new kind of dependent would need its own case here.
		void *ifs = e->kind == UNNUM_DEP_DEVICE ? static_cast<struct ifd_t *>(e->object)->ifd_ifstate
							: static_cast<struct ifl_t *>(e->object)->ifl_ifstate;
		if (struct rts_ifstate *p = pending(client, ifs, 0))
			return p;
	}
	return nullptr;
}

struct rts_ifstate *rts_ifvp_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ifvp_t *vp = rts_ifs_ifvp(field);
	// A path depends on its device alone, and a path or device that is gone holds nothing back.
	return vp && vp->ifd ? pending(client, vp->ifd->ifd_ifstate, 1) : nullptr;
}

struct rts_ifstate *rts_ifvc_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ifvc_t *vc = rts_ifs_ifvc(field);
	if (vc == nullptr)
		return nullptr;
	struct ifl_t *ifl = vc->ifvc_ifl;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s:ifl is null here \n", "rts_ifvc_get_parent");
		return nullptr;
	}
	// The unit comes first, then the ATM path, then the device. A circuit without a unit is logged
	// and has no parent to wait for.
	struct rts_ifstate *p = pending(client, ifl->ifl_ifstate, 0);
	// As an example, key 0x00050020 shifted right by 16 and masked with 0xfff gives path 5. Other
	// link types skip the lookup, because their key is not made of a VPI and VCI. A path that is
	// not found adds no wait.
	struct ifd_t *ifd = ifl->ifl_dev;
	// An ATM circuit after its path (VPI in bits 16 to 27 of the key).
	if (p == nullptr && ifl->ifl_linktype == 1 && ifd != nullptr)
		if (struct ifvp_t *vp = if_svc_hooks.atmvp_find(ifd, (vc->ifvc_vcdlci >> 16) & 0xfff))
			p = pending(client, vp->ifvp_ifstate, 0);
	if (p == nullptr && ifd != nullptr)
		p = pending(client, ifd->ifd_ifstate, 0);
	return p;
}
