// Messages to routing-engine peers: the update vector of class RE, whose
// slots turn every changed object into the routing-socket message a daemon
// would read about it (so the other engine rebuilds the same state with
// the same indexes), and the control messages (major type 20) that such a
// peer sends back: acknowledgements of what it holds.
#include "sys/netpfe/mirror/re_re_msg.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/pfe_peer_net.h"
#include "schema/rnhmsg.h"
#include "schema/rtbmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/route/route.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/netrtsock/cfg/rtsock_mgr.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/sample/rtsock_monitor.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Replicates changed kernel records to routing-engine peers and takes the control messages they
// send back. re_update_vector_init puts one updater per record type into a vector; an updater gets
// the peer, an op (1 add, 2 change, 3 delete), the record's ident and the record. It skips the
// record or builds messages, which pass through send_list and peer_send_idl, or through send_plain
// for class of service and SAs. Its answer is 1 when the record is done with and 0 when building
// or sending failed. References stamped into messages return as cookies in acknowledgements, which
// re_msg_handler passes down to rts_slave_ack_handler.
SYSCTL_DECL(_net_pfe);

// Raised by built, atm_re_update, ifa_re_update and send_plain when a send fails, once per call
// however many messages the list held. A build error leaves it alone, as do the group, name-table,
// monitoring, proposal and marker paths.
uint32_t pfe_msg_update_stats;   // Giant
// Nonzero makes peer_send_idl choose TLV outside the upgrade window too. Messages from send_plain
// and monitor_re_update have no TLV form here and do not look at it; incoming messages are decoded
// by their own header flag or the window.
int re_msg_force_tlv;            // Giant
struct re_msg_stats re_msg_stats;

// Every member message keeps a 64-bit word right behind its common header:
// the reference of the record it was built from.
static_assert(offsetof(ifdev_msg_rec, reserved) == sizeof(rts_hdr_rec));
// set_reference writes these 8 bytes without knowing which member type it has, so a field placed
// between the common header and this word would be overwritten in its stead. The asserts turn such
// a layout change into a build failure.
static_assert(offsetof(ifl_msg_rec, reserved) == sizeof(rts_hdr_rec));
static_assert(offsetof(iff_msg_rec, reserved) == sizeof(rts_hdr_rec));
static_assert(offsetof(ifa_msg_rec, reserved) == sizeof(rts_hdr_rec));
// For a next hop the word is xflags and for a table rtbm_handle: whatever the builder stored there
// is replaced when the message goes out with a reference.
static_assert(offsetof(rnh_msg_rec, xflags) == sizeof(rts_hdr_rec));
static_assert(offsetof(rtb_msg_rec, rtbm_handle) == sizeof(rts_hdr_rec));

// The type alone is not enough: the peer must also be the one slave_peer answers for its
// pfe_vksid. Another peer of the same type gets 0, and so does a null peer, which lets callers
// pass a failed lookup straight in.
int peer_is_slave(const struct pfe_peer_t *peer)
{
	return peer != nullptr && peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE && slave_peer(peer->pfe_vksid) == peer;
}

namespace {

uint32_t client_num(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

// A record the peer will never see: the backup's acknowledgement position
// moves past it all the same.
int skip(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	// The answer 1 tells the caller the record is done with, just as after a send. Leaving out the
	// advance for the backup would leave its position on a record that no message was sent for.
	if (peer_is_slave(peer))
		rts_advance_slave_state(peer, ifs);
	return 1;
}

// The reference the peer echoes in its acknowledgements. Never a kernel
// address: a proposal's live handle, or the name of the backup's current
// acknowledgement position.
uint64_t reference_of(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	// A proposal is tested first, so it travels with its own cookie even when it is also the
	// acknowledgement position. Any other record carries a nonzero word just when the peer is the
	// backup and the record is its current position; otherwise the word is 0.
	if (ifs == nullptr)
		return 0;
	if (ifs->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL)
		return rts_cp_cookie(ifs);
	if (peer_is_slave(peer) && peer->pfe_slave_ack_ptr == ifs)
		return peer->pfe_slave_ack_cookie;
	return 0;
}

void set_reference(struct mbuf *chain, uint64_t ref)
{
	// The stamp goes into the decoded member, so it has to happen before peer_send_idl encodes the
	// chain. A message without a member is left as it is and still sent.
	uint8_t *member = static_cast<uint8_t *>(rts_idl_head(chain)->msg.member.get());
	if (member == nullptr)
		return;
	idl_u64 v = ref;
	// memcpy is used because the target is a byte offset into a member of unknown type, and no
	// alignment has to be assumed for it.
	memcpy(member + sizeof(rts_hdr_rec), &v, sizeof(v));
}

// Sends every message of a built list (linked through m_nextpkt); 1 when
// all went out.
int send_list(struct pfe_peer_t *peer, struct mbuf *list, struct rts_ifstate *ifs, uint16_t type, uint16_t subtype,
    bool with_ref)
{
	// Takes over the whole list whatever the outcome, so callers must not free it afterwards. If
	// the second of three messages fails, the first has gone, peer_send_idl has freed the second,
	// the third is freed here unsent, and the answer is 0. An empty list answers 1.
	int ok = 1;
	while (list != nullptr) {
		// The link is read and cut before the send because peer_send_idl frees the message;
		// reading m_nextpkt afterwards would touch freed memory.
		struct mbuf *next = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		if (ok) {
			if (with_ref)
				set_reference(list, reference_of(peer, ifs));
			ok = peer_send_idl(peer, list, type, subtype);
		} else {
			m_freem(list);
		}
		list = next;
	}
	return ok;
}

int built(struct pfe_peer_t *peer, int error, struct mbuf *list, struct rts_ifstate *ifs, uint16_t type,
    uint16_t subtype, const char *who)
{
	// The common ending of an updater: it takes the builder's error and list together. On an error
	// the messages built so far are freed and none is sent, so the peer does not get part of an
	// object from a failed build.
	if (error != 0) {
		log(LOG_ERR, "%s Couldn't build message err = %d\n", who, error);
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	int ok = send_list(peer, list, ifs, type, subtype, true);
	if (!ok)
		pfe_msg_update_stats++;
	return ok;
}

// A delete reaching a line-card chassis engine stays until it says so.
void delete_ack(struct pfe_peer_t *peer, int op, int sent)
{
	// Called after the send by the device, unit and next-hop updaters. Their skipped records
	// return earlier, so no acknowledgement is asked for a delete that was not sent or whose send
	// failed.
	if (sent && op == 3 && peer->pfe_type == PFE_PEER_TYPE_LCC_RE)
		peer_set_ack_required(peer);
}

// Answers false while ifd_local is not set, so nothing is taken for local before that device
// exists. Families and addresses on it are skipped by their updaters when they are added or
// changed.
bool on_local_device(const struct ifl_t *ifl) { return ifl != nullptr && ifd_local != nullptr && ifl->ifl_dev == ifd_local; }

struct rnh_t *live_nh(struct rts_ifstate *ifs)
{
	// rts_ifs_ptr points at the rnh_ifstate field inside the next hop, so subtracting the field's
	// offset gives the start of the object. With the field 64 bytes in, a pointer to 0x1040 yields
	// 0x1000. A null pointer means the object is gone and has to be tested before the subtraction.
	struct rts_ifstate **field = ifs->rts_ifs_ptr;
	return field != nullptr
	    ? reinterpret_cast<struct rnh_t *>(reinterpret_cast<uint8_t *>(field) - offsetof(struct rnh_t, rnh_ifstate))
	    : nullptr;
}

} // namespace

int peer_send_idl(struct pfe_peer_t *peer, struct mbuf *chain, uint16_t type, uint16_t subtype)
{
	// Once past this null test the chain is consumed on every path, success or failure. The answer
	// is 1 or 0, not an errno.
	if (chain == nullptr)
		return 0;
	struct rts_idl_head *head = rts_idl_head(chain);
	bool tlv = re_msg_force_tlv != 0 || pfe_idl_upgrade_window();
	const rts_msg_map *map = head->has_map ? &head->map : nullptr;
	// The encoder runs twice. This pass has no buffer and just yields the length, so that
	// peer_build_ipc can reserve exactly that much; a length of 0 counts as a failure and no
	// buffer is asked for.
	uint32_t len = tlv ? tlv_encode_rts_msg_0(&head->msg, map, nullptr, 0) : idr_encode_rts_msg_0(&head->msg, nullptr, 0);
	void *body = len != 0 ? peer_build_ipc(peer, type, subtype, len) : nullptr;
	if (body == nullptr) {
		m_freem(chain);
		log(LOG_WARNING, "%s: peer send failed\n", "peer_send_idl");
		return 0;
	}
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&head->msg, map, body, len) : idr_encode_rts_msg_0(&head->msg, body, len);
	// The body now holds all that is needed, and head points into the chain, so neither may be
	// used below this line.
	m_freem(chain);
	// Both passes must agree on the length. A different count would send a body that does not fill
	// its reserved space, so the buffer is given back and nothing goes out.
	if (n != len) {
		if (!tlv)
			log(LOG_ERR, "%s: Message encoding Failed\n", "peer_send_idl");
		peer_release_ipc(peer, body);
		log(LOG_WARNING, "%s: peer send failed\n", "peer_send_idl");
		return 0;
	}
	// The flag tells the receiver which decoder to use and must be in the header before peer_send
	// takes the body. After that call the body is not touched here again, even when the send
	// fails.
	if (tlv)
		peer_ipc_hdr(peer, body)->flags |= IPC_FLAGS_TLV;
	if (peer_send(peer, body) != 0) {
		log(LOG_WARNING, "%s: peer send failed\n", "peer_send_idl");
		return 0;
	}
	return 1;
}

int peer_send_idl_ref(struct pfe_peer_t *peer, struct mbuf *list, struct rts_ifstate *ifs, uint16_t type,
    uint16_t subtype)
{
	return send_list(peer, list, ifs, type, subtype, true);
}

int peer_send_idl_list(struct pfe_peer_t *peer, struct mbuf *list, uint16_t type, uint16_t subtype)
{
	// Passes no record and asks for no stamp, so the word behind the common header goes out as the
	// builder left it. peer_send_idl_ref differs from this just in stamping the reference.
	return send_list(peer, list, nullptr, type, subtype, false);
}

// ---- interface objects

int ifd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *r = reinterpret_cast<struct rts_ifd_ifstate *>(ifs);
	struct ifd_t *ifd = op == 3 ? nullptr : rts_ifs_ifd(ifs->rts_ifs_ptr);
	// A deleted device has no live object, so its index comes from the description frozen in
	// r->del. Either source gives 0 when it is missing, and the tests that follow skip such a
	// record along with private ones and index 4.
	uint32_t index = op == 3 ? (r->del != nullptr ? r->del->index : 0) : (ifd != nullptr ? ifd->ifd_index : 0);
	if (rts_ifstate_is_private(ident) || index == 4 || (op != 3 && ifd == nullptr) || (op == 3 && r->del == nullptr))
		return skip(peer, ifs);
	struct mbuf *list = nullptr;
	// The low seven bits of this client's flags for the record go to the builder, with
	// RTS_IFD_MASK_SECRETS added whatever they are. Flags of 0x1c3 are cut to 0x43 before the mask
	// is added.
	int error = op == 3 ? rts_ifddelmput(ident, &list)
	                    : rts_ifdmput(op, 0, ifd,
				  (rts_ifstate_flags_get(peer->pfe_ifclient, ifs) & 0x7f) | RTS_IFD_MASK_SECRETS, &list);
	int ok = built(peer, error, list, ifs, 3, RE_MSG_IFD, "ifd_re_update");
	delete_ack(peer, op, ok);
	return ok;
}

int ifl_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *r = reinterpret_cast<struct rts_ifl_ifstate *>(ifs);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	struct mbuf *list = nullptr;
	int error;
	if (op == 3) {
		// Device index 0 is skipped on a delete just as it is on an add or change below. The two
		// tests have to stay alike, or the peer would be told to delete a unit it was not given.
		if (r->del == nullptr || r->del->devidx == 0)
			return skip(peer, ifs);
		error = rts_ifldelmput(ident, &list);
	} else {
		struct ifl_t *ifl = rts_ifs_ifl(ifs->rts_ifs_ptr);
		if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
			return skip(peer, ifs);
		// Bit 0x10 is added to whatever the record says has changed: a changed value of 0x03
		// reaches the builder as 0x13.
		error = rts_iflmput(op, 0, ifl, r->changed | 0x10, &list, nullptr);
	}
	int ok = built(peer, error, list, ifs, 3, RE_MSG_IFL, "ifl_re_update");
	delete_ack(peer, op, ok);
	return ok;
}

int iff_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *r = reinterpret_cast<struct rts_iff_ifstate *>(ifs);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	struct mbuf *list = nullptr;
	int error;
	if (op == 3) {
		if (r->del == nullptr || r->del->devidx == 0)
			return skip(peer, ifs);
		error = rts_iffdelmput(ident, &list);
	} else {
		struct iff_t *iff = rts_ifs_iff(ifs->rts_ifs_ptr);
		if (iff == nullptr || iff->iff_ifl == nullptr || on_local_device(iff->iff_ifl))
			return skip(peer, ifs);
		error = rts_iffmput(op, 0, iff, 1, 1, &list, nullptr);
	}
	// A build error ends here without the log line that built would write. The partial list is
	// freed and the answer is 0, so built is later called with error 0 and just sends.
	if (error != 0) {
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	return built(peer, 0, list, ifs, 3, RE_MSG_IFF, "iff_re_update");
}

// The address record's change bits (set as the address changes).
constexpr uint32_t IFA_CHG_DST = 0x01, IFA_CHG_ADDR = 0x02, IFA_CHG_QUIET = 0x04, IFA_CHG_DST_SENT = 0x08;

// No other client still has the record's change to take.
static bool change_taken_by_all(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	// The change bits live in the record and are shared by its consumers, while each takes the
	// change in its own time. Clearing a bit while another client still has the change to take
	// would make that client miss it, so the address updater asks here first.
	return !rts_ifstate_ops_overall(ifs, IFS_OP_CHG, client_num(peer), 2);
}

int ifa_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *r = reinterpret_cast<struct rts_ifa_ifstate *>(ifs);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	struct ifa_t *ifa = nullptr;
	uint16_t aflags;
	if (op == 3) {
		if (r->del == nullptr || r->del->devidx == 0)
			return skip(peer, ifs);
		// The live address is gone on a delete, so the reporting tests below work from the flags
		// frozen with the record. ifa stays null for a delete, which is why the destination part
		// further down must not run for one.
		aflags = r->del->flags;
	} else {
		ifa = rts_ifs_ifa(ifs->rts_ifs_ptr);
		if (ifa == nullptr || ifa->ifa_iff == nullptr || ifa->ifa_iff->iff_ifl == nullptr ||
		    on_local_device(ifa->ifa_iff->iff_ifl))
			return skip(peer, ifs);
		aflags = ifa->ifa_flags;
	}
	// Addresses no daemon is told of are the backup's alone.
	if ((aflags & IFA_F_NOREPORT) && !peer_is_slave(peer))
		return 1;
	if (op == 3 && (aflags & IFA_F_NOREPORT) && (aflags & IFA_CHG_QUIET))
		return 1;
	// One address record can give two messages, the address itself and its destination. Take a
	// change with chgflags 0x03: both are wanted. When no other client waits, sending the address
	// clears 0x02, then sending the destination clears 0x01 and sets 0x08, leaving 0x08.
	bool msg = false, dst = false;
	if (op == 1) {
		msg = true;
		// The 0x08 bit says the destination went out earlier, so an add repeats it and the peer
		// gets both parts of the address.
		dst = (r->chgflags & IFA_CHG_DST_SENT) != 0;
	} else if (op == 2) {
		// A quiet change sends no address message: chgflags 0x06 gives false here although the
		// address bit is set. A pending destination bit can still cause the second message.
		msg = (r->chgflags & IFA_CHG_ADDR) && !(r->chgflags & IFA_CHG_QUIET);
	} else if (op == 3) {
		msg = true;
	} else {
		return skip(peer, ifs);
	}
	// A pending destination is due on an add or change, even a quiet one. The sent bit is dropped
	// first because it speaks of an earlier destination; it returns after the new one has gone out
	// and no other client waits.
	if (op != 3 && (r->chgflags & IFA_CHG_DST)) {
		r->chgflags &= ~IFA_CHG_DST_SENT;
		dst = true;
	}
	if (!msg && !dst) {
		log(LOG_ERR, "ifa_re_update: msg and msg2 are both NULL\n");
		return skip(peer, ifs);
	}
	if (msg) {
		struct mbuf *list = nullptr;
		int error = op == 3 ? rts_ifadelmput(ident, &list) : rts_ifamput(op, 0, ifa, 1, &list, nullptr);
		if (error != 0) {
			log(LOG_ERR, "%s Couldn't build message err = %d\n", "ifa_re_update", error);
			rts_free_mbuf_pktlist(list);
			return 0;
		}
		if (!send_list(peer, list, ifs, 3, RE_MSG_IFA, true)) {
			pfe_msg_update_stats++;
			return 0;
		}
		// The bit goes as soon as the address message is out. If the destination send below then
		// fails, the answer is 0 with the destination bit still set, and a further change call for
		// this record sends just the destination.
		if (op != 3 && change_taken_by_all(peer, ifs))
			r->chgflags &= ~IFA_CHG_ADDR;
	}
	if (dst) {
		struct mbuf *list = nullptr;
		// The destination is sent with op 2 even when the record itself came as an add, after the
		// address message it belongs to.
		int error = rts_ifdstmput(2, 0, ifa, &list);
		if (error != 0) {
			log(LOG_ERR, "%s : rts_ifdstmput returned error code %d\n", "ifa_re_update", error);
			rts_free_mbuf_pktlist(list);
			return 0;
		}
		if (!send_list(peer, list, ifs, 3, RE_MSG_IFDST, true)) {
			pfe_msg_update_stats++;
			return 0;
		}
		if (change_taken_by_all(peer, ifs)) {
			r->chgflags &= ~IFA_CHG_DST;
			r->chgflags |= IFA_CHG_DST_SENT;
		}
	}
	return 1;
}

// ATM paths and circuits: their messages as a get answers them; build
// answers the add or change's error, or -1 when the object is gone.
template <typename Build>
static int atm_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, struct rts_ifstate *ifs,
    int (*del)(struct rts_ifstate_ident *, struct mbuf **), Build build, uint16_t subtype, const char *err_fmt,
    const char *who)
{
	struct mbuf *list = nullptr;
	int error = op == 3 ? del(ident, &list) : build(&list);
	// The negative answer must be tested before the general error test: it means the object has
	// gone, which is skipped quietly, while a positive one is logged and answered with 0. The
	// builders' -1 comes before anything was built, so there is no list to free.
	if (error < 0)
		return skip(peer, ifs);
	if (error != 0) {
		log(LOG_ERR, err_fmt, who, error);
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	int ok = send_list(peer, list, ifs, 3, subtype, true);
	if (!ok)
		pfe_msg_update_stats++;
	return ok;
}

int ifvp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	return atm_re_update(peer, op, ident, ifs, rts_ifvpdelmput, [&](struct mbuf **list) {
		struct ifvp_t *vp = rts_ifs_ifvp(ifs->rts_ifs_ptr);
		return vp == nullptr || vp->ifd == nullptr ? -1 : rts_ifvpmput(op, 0, 1, vp, list);
	}, RE_MSG_IFVP, "%s: couldn't build message! err = %d\n", "ifvp_re_update");
}

int ifvc_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The lambda is called just for an add or change. It checks the path from circuit to unit to
	// device before building, since a circuit without its unit or device cannot be described.
	return atm_re_update(peer, op, ident, ifs, rts_ifvcdelmput, [&](struct mbuf **list) {
		struct ifvc_t *vc = rts_ifs_ifvc(ifs->rts_ifs_ptr);
		return vc == nullptr || vc->ifvc_ifl == nullptr || vc->ifvc_ifl->ifl_dev == nullptr
		    ? -1
		    : rts_ifvcmput(op, 0, 1, vc, list);
	}, RE_MSG_IFVC, "%s: couldn't build message err = %d\n", "ifvc_re_update");
}

// ---- tables, routes and next hops

int rtb_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	struct mbuf *list = nullptr;
	int error;
	if (op == 3) {
		// The table is gone by now, so the message is made from the description kept in the record
		// and the identifier in ident. A record without that description has nothing to send and
		// is skipped.
		const struct rts_rtb_del_ident *del = rts_rtb_ifstate_del_ident(ifs);
		if (del == nullptr)
			return skip(peer, ifs);
		error = rts_rtbdelmput(del, ident->ifs_rtsid, &list);
	} else {
		struct rtb *rtb = rts_rtb_ifstate_table(ifs);
		if (rtb == nullptr)
			return skip(peer, ifs);
		error = rts_rtbmput(op, 0, rtb, 1, &list);
	}
	return built(peer, error, list, ifs, 9, RE_MSG_RTB, "rtb_re_update");
}

// Name-table entries (route classes, logical routers) go to every routing
// engine, private ones too.
int ntbl_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The record points at the ntbl_ifstate field inside the entry, and __containerof steps back
	// to the entry. A delete sets e to null even if a pointer remains, so the rest of the function
	// can use e to tell the two cases apart.
	struct ntbl_entry *e = op == 3 || ifs->rts_ifs_ptr == nullptr
	    ? nullptr
	    : __containerof(ifs->rts_ifs_ptr, struct ntbl_entry, ntbl_ifstate);
	if (op != 3 && e == nullptr)
		return skip(peer, ifs);
	if (e != nullptr) {
		log(LOG_DEBUG, "%s (table %d, %s, %d: op %d)\n", "ntbl_re_update", (int)e->kind, e->name, (int)e->id, op);
	} else {
		// The deleted entry's id and name, as the record keeps them.
		uint8_t info[4 + NTBL_NAME_MAX + 1] = {};
		// The buffer holds the kind in bytes 0-1, the id in bytes 2-3 and the name from byte 4. An
		// answer of 4 or less means there is no name, and the log shows an empty one. These values
		// serve the log line alone; the delete message is built from ident.
		int n = rts_ntbl_ifstate_info(nullptr, ident, info);
		uint16_t kind = 0, id = 0;
		memcpy(&kind, info, 2);
		memcpy(&id, info + 2, 2);
		// The last byte is forced to 0 so that the %s in the log stops inside the buffer even when
		// the name fills it.
		info[sizeof(info) - 1] = 0;
		log(LOG_DEBUG, "%s (table %d, %s, %d: op %d)\n", "ntbl_re_update", (int)kind,
		    n > 4 ? reinterpret_cast<const char *>(info + 4) : "", (int)id, op);
	}
	struct mbuf *list = nullptr;
	int error = e != nullptr ? rts_ntblmput(op, 0, e->kind, e->id, e->name, e->datalen, e->data, e->ntble_flags, &list)
				 : rts_ntbldelmput(ident, &list);
	if (error != 0) {
		log(LOG_ERR, "%s Couldn't build ipc message err = %d\n", "ntbl_re_update", error);
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	return send_list(peer, list, ifs, RE_MSG_TYPE_RT, RE_MSG_NTBL, true);
}

// Multicast-group memberships (type-13 routes over group next hops) go as
// group messages, without the record's reference; a build error drops one.
constexpr uint16_t RE_MSG_MGR = 20;

static int group_sent(struct pfe_peer_t *peer, int error, struct mbuf *list, struct rts_ifstate *ifs)
{
	// Takes over the list in both cases. Failures here are neither logged nor counted; the caller
	// just passes the 0 on.
	if (error != 0) {
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	return send_list(peer, list, ifs, RE_MSG_TYPE_RT, RE_MSG_MGR, false);
}

int rt_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	uint8_t af = 0;
	uint64_t cookie = 0;
	// Called for adds and changes as well as deletes, because af, passed in by address, is also
	// handed to the add builders below. The cookie is used just for a route delete.
	const struct rts_rt_del_ident *del = rts_rt_ifstate_del_ident(ifs, &af, &cookie);
	struct mbuf *list = nullptr;
	int error;
	if (op == 3) {
		if (del == nullptr)
			return skip(peer, ifs);
		// A group membership goes as the group message the backup reads.
		if (del->rt_type == RTT_CLONE && del->nh_kind == RNH_MGROUP) {
			error = rts_mgrdelmput(del, af, &list);
			return group_sent(peer, error, list, ifs);
		}
		error = rts_rtdelmput(del, af, ident->ifs_rtsid, cookie, &list);
		// The backup made a held next hop as the unicast one it stands for.
		if (error == 0)
			if (auto *m = static_cast<rt_msg_rec *>(rts_idl_head(list)->msg.member.get()); m != nullptr &&
			    m->nh_type == RNH_HOLD)
				m->nh_type = RNH_UNICAST;
	} else {
		struct rtentry *rt = rts_rt_ifstate_route(ifs);
		if (rt == nullptr)
			return skip(peer, ifs);
		// This has to match the delete's test for the same pair, a clone route over a group next
		// hop. If they differed, a membership added by a group message could be deleted by a route
		// message, or the other way round. A route without a next hop takes the ordinary path.
		if (rt->rt_type == RTT_CLONE && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_MGROUP) {
			error = rts_mgrmput(op, 0, af, rt, &list);
			return group_sent(peer, error, list, ifs);
		}
		error = rts_rtmput(op, 0, af, rt->rt_table_id, rt, nullptr, 1, &list);
	}
	return built(peer, error, list, ifs, 9, RE_MSG_RT, op == 3 ? "rt_re_delete" : "rt_re_update");
}

namespace {

// Only what the other engine cannot make itself goes: next hops that daemons
// hold or may change, and those the master marked for a replica's add.
// Families, addresses and routes make the rest on both engines, under the
// same indexes.
bool rnh_sent_to_re(struct pfe_peer_t *peer, int op, uint8_t kind, uint32_t kflags, uint16_t flags, uint32_t uflags,
    struct rnh_t *nh)
{
	// The tests run in order and the first match sends. A unicast next hop with 0x2000 set goes on
	// an add or change, but its delete fails the first test and needs another ground: the adders
	// flag, a yes from rnh_mod_request_supported, or RNHF_RELEASED. On deletes nh is null, so the
	// tests that need the live object cannot match.
	constexpr uint32_t RE_SEND_CONTAINER = 0x2000;
	if ((kind == RNH_UNICAST || kind == RNH_CONTAINER) && op != 3 && (kflags & RE_SEND_CONTAINER))
		return true;
	if (kflags & RNHKF_ADDERS)
		return true;
	if (kind == RNH_DISCARD && (kflags & RE_SEND_CONTAINER) && nh != nullptr && !rnh_is_services_discard_nexthop(nh))
		return true;
	if (rnh_mod_request_supported(op, (int)client_num(peer), kind, 0, uflags, nh, 1))
		return true;
	if (op == 1 && (kflags & RNHKF_REP_ADD_OK) && nh != nullptr && nh->rnh_iff != nullptr)
		return true;
	return op == 3 && (flags & RNHF_RELEASED);
}

} // namespace

int rnh_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	if (rts_ifstate_is_private(ident))
		return skip(peer, ifs);
	struct rnh_t *nh = op == 3 ? nullptr : live_nh(ifs);
	// Which source has to be there depends on the op: the frozen description for a delete, the
	// live next hop otherwise. Past this line the matching one is not null, and the code below
	// uses it without further tests.
	if (op == 3 ? r->del == nullptr : nh == nullptr)
		return skip(peer, ifs);
	// Each engine makes such a next hop itself and never sends it. The
	// backup's acknowledgement position still moves past it: it would
	// otherwise wait there for an acknowledgement that never comes.
	uint32_t kflags = op == 3 ? r->del->kflags : nh->rnh_kflags;
	if (kflags & RNHKF_NEVER_PARK)
		return skip(peer, ifs);
	struct mbuf *list = nullptr;
	int error;
	if (op == 3) {
		if (!rnh_sent_to_re(peer, op, r->del->kind, kflags, r->del->flags, r->del->uflags, nullptr))
			return skip(peer, ifs);
		error = rts_rnhdelmput(r->del, &list);
	} else {
		if (!rnh_sent_to_re(peer, op, nh->rnh_type, kflags, nh->rnh_flags, nh->rnh_uflags, nh))
			return skip(peer, ifs);
		// Composite next hops have a builder of their own and keep their type in the message. The
		// type change that follows for a replica's add is made in the built message; the live next
		// hop stays as it is.
		error = nh->rnh_type == RNH_COMPOSITE ? rts_nhc_mput(op, 0, 0, nh, 1, &list) : rts_rnhmput(op, 0, nh, 1, &list);
		// The replica makes it as a unicast next hop of its family, which
		// then resolves its neighbour itself.
		if (error == 0 && op == 1 && nh->rnh_type != RNH_COMPOSITE && (kflags & RNHKF_REP_ADD_OK) &&
		    nh->rnh_iff != nullptr)
			if (auto *m = static_cast<rnh_msg_rec *>(rts_idl_head(list)->msg.member.get()); m != nullptr)
				m->nh_type = RNH_UNICAST;
	}
	int ok = built(peer, error, list, ifs, 6, RE_MSG_RNH, "rnh_re_update");
	delete_ack(peer, op, ok);
	return ok;
}

// ---- traffic monitoring: the plain monitoring message (type 43)

constexpr uint32_t RE_PLAIN_REFERENCE = 24;   // the reference behind the plain header

int monitor_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct mon_node *n = nullptr;
	const struct mon_ident *id = nullptr;
	// A delete needs the frozen identity and any other op the live node; a record that lacks the
	// one it needs is skipped.
	if (!rts_monitor_ifstate_parts(ifs, &n, &id) || (op == 3 ? id == nullptr : n == nullptr))
		return skip(peer, ifs);
	uint32_t len = op == 3 ? rts_mon_delmlen(id) : rts_mon_mlen(n);
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, RE_MSG_TYPE_MONITOR, RE_MSG_MONITOR, len));
	if (b == nullptr)
		return 0;
	// The body is cleared first so that bytes the builder does not write go out as 0 and not as
	// old memory.
	memset(b, 0, len);
	uint32_t ret = op == 3 ? rts_mon_delmput(id, b) : rts_mon_mput(op, 0, n, b);
	// The builder must fill exactly the length announced, and the body must reach 32 bytes, 24
	// ahead of the reference and 8 for it. Without the second test the store below could run past
	// the end of a short body.
	if (ret != len || len < RE_PLAIN_REFERENCE + 8) {
		peer_release_ipc(peer, b);
		log(LOG_ERR, "%s(): Length Mismatch ret =%d msg_len = %d !\n", "monitor_re_update", (int)ret, (int)len);
		return 0;
	}
	// The byte order is fixed to little-endian: a reference of 0x0102 puts 02 and 01 in bytes 24
	// and 25 and zeros in the six after them.
	le64enc(b + RE_PLAIN_REFERENCE, reference_of(peer, ifs));
	return peer_send(peer, b) == 0;
}

// ---- class of service: plain routing-socket messages

// One plain message of type 15: its body is what the builder writes; bytes
// 24-31, behind the plain header, carry the record's reference.
template <typename Build>
int send_plain(struct pfe_peer_t *peer, struct rts_ifstate *ifs, uint16_t subtype, uint32_t len, const char *who,
    Build build)
{
	// Build is handed a cleared buffer of len bytes and must answer how many it wrote. A caller's
	// length function and builder therefore have to agree to the byte, or nothing is sent.
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, RE_MSG_TYPE_COS, subtype, len));
	if (b == nullptr) {
		log(LOG_ERR, "%s Could'nt allocate ipc space!\n", who);
		return 0;
	}
	memset(b, 0, len);
	if (build(b) != len) {
		// SA messages use this path too, so an abandoned body is wiped before the buffer is given
		// back. explicit_bzero is used because the compiler may not drop it as it could a memset
		// whose result is not read.
		explicit_bzero(b, len);
		peer_release_ipc(peer, b);
		log(LOG_ERR, "%s Could'nt build message!\n", who);
		return 0;
	}
	// The reference is stored after the build, because the clearing and the builder both write
	// over this area and would wipe out an earlier stamp.
	le64enc(b + RE_COS_REFERENCE, reference_of(peer, ifs));
	if (peer_send(peer, b) != 0) {
		pfe_msg_update_stats++;
		return 0;
	}
	return 1;
}

int cos_red_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The profile may be null here without harm to a delete, which is named by ident alone and
	// returns before the null test. An add or change needs the profile, as the message length
	// follows from its count.
	const struct cos_red_profile_t *p = rts_cos_red_ifstate_profile(ifs);
	if (op == 3)
		return send_plain(peer, ifs, RE_MSG_COS_RED, rts_cos_reddelmlen(), "cos_red_re_update",
		    [&](uint8_t *b) { return rts_cos_reddelmput(ident, b); });
	if (p == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) red table not found\n", "cos_red_re_update", object,
		    static_cast<void *>(ident), op);
		return skip(peer, ifs);
	}
	return send_plain(peer, ifs, RE_MSG_COS_RED, rts_cosredmlen(p->count), "cos_red_re_update",
	    [&](uint8_t *b) { return rts_cosredmput(op, 0, p, b); });
}

// An SA of the kernel SA database: the delete names it by its frozen
// description; an add whose SA is gone already is skipped.
int sadb_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (op == RTM_DELETE) {
		const struct rts_sadb_del_ident *d = rts_sadb_ifstate_del_ident(ifs);
		if (d == nullptr)
			return skip(peer, ifs);
		return send_plain(peer, ifs, RE_MSG_SADB, rts_sadbdelmlen(d), "sadb_re_update",
		    [&](uint8_t *b) { return rts_sadbdelmput(d, b); });
	}
	// The entry is looked up again at send time, so the message shows the SA as it is now, not as
	// it was when the record was queued.
	const struct ipsec_sadb_entry *se = rts_sadb_ifstate_entry(ifs);
	if (se == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) SA not found\n", "sadb_re_update", object,
		    static_cast<void *>(ident), op);
		return skip(peer, ifs);
	}
	return send_plain(peer, ifs, RE_MSG_SADB, rts_sadbmlen(se), "sadb_re_update",
	    [&](uint8_t *b) { return rts_sadbmput((uint8_t)op, 0, se, b, true); });
}

// A unit's policer or shaper; a record whose object is gone is skipped.
template <typename Rec>
int cos_rate_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object,
    const Rec *r, uint16_t subtype, const char *who, const char *what,
    uint32_t (*delput)(struct rts_ifstate_ident *, uint8_t *), uint32_t (*put)(int, uint32_t, const Rec *, uint8_t *))
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The delete comes before the null test because its object may be gone: the wrapper's lookup
	// then gave null, and ident is enough to name it. Both forms of the message have the fixed
	// length COS_RATE_LEN.
	if (op == 3)
		return send_plain(peer, ifs, subtype, COS_RATE_LEN, who, [&](uint8_t *b) { return delput(ident, b); });
	if (r == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) %s not found\n", who, object, static_cast<void *>(ident),
		    op, what);
		return skip(peer, ifs);
	}
	return send_plain(peer, ifs, subtype, COS_RATE_LEN, who, [&](uint8_t *b) { return put(op, 0, r, b); });
}

int cos_policer_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_rate_re_update(peer, op, ident, object,
	    rts_cos_policer_ifstate_object(static_cast<struct rts_ifstate *>(object)), RE_MSG_COS_POLICER,
	    "cos_policer_re_update", "policer", rts_cos_policerdelmput, rts_cospolicermput);
}

int cos_shaper_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_rate_re_update(peer, op, ident, object,
	    rts_cos_shaper_ifstate_object(static_cast<struct rts_ifstate *>(object)), RE_MSG_COS_SHAPER,
	    "cos_shaper_re_update", "shaper", rts_cos_shaperdelmput, rts_cosshapermput);
}

int cos_policy_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (op == 3)
		return send_plain(peer, ifs, RE_MSG_COS_POLICY, rts_cos_policydelmlen(), "cos_policy_re_update",
		    [&](uint8_t *b) { return rts_cos_policydelmput(ident, b); });
	const struct cos_policy_t *p = rts_cos_policy_ifstate_object(ifs);
	if (p == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p op %d) policy not found\n", "cos_policy_re_update", object,
		    static_cast<void *>(ident), op);
		return skip(peer, ifs);
	}
	// The length grows with both lists in the policy, so length and body must be taken from the
	// same object with no change in between.
	return send_plain(peer, ifs, RE_MSG_COS_POLICY, rts_cospolicymlen(p->queue_count, p->as_count),
	    "cos_policy_re_update", [&](uint8_t *b) { return rts_cospolicymput(op, 0, p, b); });
}

int cos_fabric_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The table is fetched from the class-of-service code and not from the record. A queued add or
	// change therefore sends the table as it stands now, and a delete needs no table at all.
	const struct cos_fab_table_t *t = rts_cos_get_fabric_table();
	if (op == 3)
		return send_plain(peer, ifs, RE_MSG_COS_FABRIC, rts_cos_fabricdelmlen(), "cos_fabric_re_update",
		    [&](uint8_t *b) { return rts_cos_fabricdelmput(b); });
	if (t == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) fabric table not found\n", "cos_fabric_re_update", object,
		    static_cast<void *>(ident), op);
		return skip(peer, ifs);
	}
	return send_plain(peer, ifs, RE_MSG_COS_FABRIC, rts_cosfabricmlen(t->count), "cos_fabric_re_update",
	    [&](uint8_t *b) { return rts_cosfabricmput(op, 0, t, b); });
}

// The send's result is not looked at: the record is always consumed.
int cos_global_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	const struct cos_global_cont *c = cos_global;
	if (op == 3) {
		(void)send_plain(peer, ifs, RE_MSG_COS_GLOBAL, rts_cos_globaldelmlen(), "cos_global_re_update",
		    [&](uint8_t *b) { return rts_cos_globaldelmput(b); });
		return 1;
	}
	// Both the container and its block are tested, since the length below is taken from the
	// block's count. As in the fabric updater the data is the current global state, whatever the
	// record was queued for.
	if (c == nullptr || c->block == nullptr) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) fwding class to queue table not found\n",
		    "cos_global_re_update", object, static_cast<void *>(ident), op);
		return skip(peer, ifs);
	}
	(void)send_plain(peer, ifs, RE_MSG_COS_GLOBAL, rts_cosglobalmlen(c->block->count), "cos_global_re_update",
	    [&](uint8_t *b) { return rts_cosglobalmput(op, 0, c, b); });
	return 1;
}

// A table or a unit's binding to one: a table's add or change needs the
// table; a binding is carried in its record.
int cos_map_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object,
    uint16_t subtype, const char *who, const char *what)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	// The length call doubles as the test for existence: 0 means there is nothing to describe, so
	// no buffer is asked for and the record is skipped.
	uint32_t len = rts_cos_map_ifstate_mlen(ident, op);
	if (len == 0) {
		if (subtype == RE_MSG_COS_REWRT)
			log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p op %d) %s not found\n", who, object,
			    static_cast<void *>(ident), op, what);
		else
			log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) %s not found\n", who, object,
			    static_cast<void *>(ident), op, what);
		return skip(peer, ifs);
	}
	return send_plain(peer, ifs, subtype, len, who, [&](uint8_t *b) { return rts_cos_map_ifstate_mput(ident, op, b); });
}

int cos_class_table_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	// Class tables and their unit bindings share one subtype, and so do rewrite tables and theirs.
	// The two fragment-map updaters use separate subtypes for table and binding.
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_CLASS, "cos_class_table_re_update", "class table");
}

int cos_class_iflmap_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_CLASS, "cos_class_iflmap_re_update", "class map");
}

int cos_rewrt_table_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_REWRT, "cos_rewrt_table_re_update", "rewrt table");
}

int cos_rewrt_iflmap_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_REWRT, "cos_rewrt_iflmap_re_update", "rewrt map");
}

int cos_fragmap_table_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_FRAGMAP_TABLE, "cos_fragmap_table_re_update",
	    "fragmap table");
}

int cos_fragmap_iflmap_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_map_re_update(peer, op, ident, object, RE_MSG_COS_FRAGMAP_IFLMAP, "cos_fragmap_iflmap_re_update",
	    "fragmap map");
}

// ---- commit proposals and markers

namespace {

// A proposal handled for a peer: said with the acknowledgement debug
// switch (markers off), and in the consumer log.
int commit_proposal_forwarded(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident,
    const struct rts_commit_proposal *cp, const struct pfe_peer_t *commit_peer)
{
	// Returns 1 in each case, so the caller can hand its answer on directly. When the peer has
	// gone, the log line takes type, index and vksid from the proposal itself.
	if (!ifs_marker_enabled && cm_cp_ack_debug_enable) {
		if (commit_peer != nullptr)
			log(LOG_ERR,
			    " %s CP ENQUEUE/CP ACK is  forwarded to Slave for Peer (type %u index %u vksid %u) with seqno %u "
			    "with flag::0x%x for  OP = %d\n",
			    "commit_proposal_re_update", (unsigned)commit_peer->pfe_type, (unsigned)commit_peer->pfe_index,
			    (unsigned)commit_peer->pfe_vksid, cp->seq, (unsigned)cp->flags, op);
		else
			log(LOG_ERR,
			    " %s CP ENQUEUE/CP ACK is  forwarded to Slave for Peer (type %u index %u vksid %u) with seqno  %u "
			    "with flag::0x%x for  OP = %d\n",
			    "commit_proposal_re_update", cp->peer_type, cp->peer_index, cp->vksid, cp->seq, (unsigned)cp->flags,
			    op);
	}
	rts_ifstate_log_consumer(client_num(peer), ident, "%s: op %d", "commit_proposal_re_update", op);
	return 1;
}

} // namespace

int commit_proposal_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct rts_commit_proposal *cp = rts_cp(ifs);
	struct pfe_peer_t *commit_peer = pfe_peer_find((uint16_t)cp->vksid, cp->peer_type, cp->peer_index);
	// The lookup goes by number, and those numbers may by now belong to a peer with a different
	// proposal. The peer counts just when it still holds this very record in one of its two
	// proposal fields; otherwise it is treated as gone.
	if (commit_peer != nullptr && commit_peer->pfe_commit_proposal_ifstate != ifs && commit_peer->pfe_slave_ack_proposal_ifstate != ifs)
		commit_peer = nullptr;
	bool slave = peer_is_slave(peer);
	if (!slave) {
		// Other engines take only their own proposals, as acknowledgement requests.
		if (commit_peer != peer || op == 3)
			return 1;
		// The cookie and sequence number identify the proposal in the peer's answer. A failed send
		// answers 0, so the proposal is not reported as handled.
		if (pfe_msg_peer_ack_idl(peer, rts_cp_cookie(ifs), 0, cp->seq, 0) != 0)
			return 0;
		return commit_proposal_forwarded(peer, op, ident, cp, commit_peer);
	}
	// An add or change describes the live peer and is dropped once that peer is gone. A delete
	// continues, because it needs just the type, index, vksid and kind stored in the proposal.
	if (op != 3 && commit_peer == nullptr)
		return 1;
	if (pfe_idl_upgrade_window() && cp->peer_type != PFE_PEER_TYPE_SLAVE_RE) {
		log(LOG_DEBUG, "%s: In ISSU window, dropping CP of peer_type:0x%x  peer_index:0x%x to slave RE \n",
		    "commit_proposal_re_update", cp->peer_type, cp->peer_index);
		return 1;
	}
	if (!rts_vks_match(peer->pfe_vksid, (uint16_t)cp->vksid)) {
		log(LOG_ERR, "%s: slave_peer (%d) and commit_peer (%d) vksids are not same don't send to slave peer\n",
		    "commit_proposal_re_update", (int)peer->pfe_vksid, (int)cp->vksid);
		return 1;
	}
	// A backup connection that was never told of this engine learns of it
	// first: its mirrored peer is made by an add.
	if (op == 2 && commit_peer != peer && cp->slave_gen != peer->pfe_generation)
		op = 1;
	struct mbuf *list = nullptr;
	int error = op == 3 ? rts_commit_proposaldelmput(cp->peer_type, cp->peer_index, (uint16_t)cp->vksid, cp->kind, &list)
	                    : rts_commit_proposalmput((uint8_t)op, 0, commit_peer, ifs, &list);
	if (error != 0) {
		log(LOG_ERR, "%s: couldn't build message!\n", "commit_proposal_re_update");
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	// A builder may succeed without producing a message. The proposal is then done with, and
	// slave_gen stays as it was because the backup was told nothing.
	if (list == nullptr)
		return 1;
	if (!send_list(peer, list, ifs, 20, RE_MSG_COMMIT_PROPOSAL, true))
		return 0;
	// Remembers which connection has been told of this peer. With slave_gen 4 and a connection at
	// generation 5, a change goes out as an add; after this store the next change stays a change.
	// A failed send returns earlier, so the add is tried again as an add. The two-argument call
	// below is a different overload, not recursion.
	cp->slave_gen = op == 3 ? 0 : peer->pfe_generation;
	// The backup's own proposal: its acknowledgement is now awaited.
	if (commit_peer == peer && !ifs_marker_enabled)
		commit_proposal_re_update(peer, ifs);
	return commit_proposal_forwarded(peer, op, ident, cp, commit_peer);
}

int marker_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *)
{
	auto *m = reinterpret_cast<struct rts_marker *>(rts_ifstate_of_ident(ident));
	// Just the add of a marker with a nonzero sequence number is sent; anything else counts as
	// handled. The record is found through ident, so the object argument is not used.
	if (op != 1 || m == nullptr || m->seq == 0)
		return 1;
	if (pfe_idl_upgrade_window()) {
		log(LOG_DEBUG, "%s: In ISSU Window. Not sending marker seq %u\n", "marker_re_update", m->seq);
		return 1;
	}
	struct mbuf *list = nullptr;
	if (rts_markermput(ident, &list) != 0) {
		log(LOG_ERR, "%s Could'nt build message!\n", "marker_re_update");
		rts_free_mbuf_pktlist(list);
		return 0;
	}
	return send_list(peer, list, nullptr, 20, RE_MSG_MARKER, false);
}

// ---- control messages from routing-engine peers

namespace {

// Mirrors the choice made in peer_send_idl: the sender's flag decides, and within the upgrade
// window TLV is assumed even without it. body_tlv applies the same rule to the other control
// messages.
bool slave_ack_tlv(const struct pfe_ipc_hdr *h) { return (h->flags & IPC_FLAGS_TLV) != 0 || pfe_idl_upgrade_window(); }

int slave_ack(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	re_msg_slave_ack_rec r = {};
	re_msg_slave_ack_map map = {};
	int32_t n = slave_ack_tlv(h) ? tlv_decode_re_msg_slave_ack_0(&r, &map, msg + PFE_IPC_HDR_LEN, h->length)
	                             : idr_decode_re_msg_slave_ack_0(&r, msg + PFE_IPC_HDR_LEN, h->length);
	if (n <= 0) {
		log(LOG_WARNING, "%s: RE_MSG_SLAVE_ACK decode failed\n", "rts_slave_ack_handler");
		re_msg_stats.refused++;
		return EINVAL;
	}
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (!peer_is_slave(peer)) {
		log(LOG_ERR, "%s: acknowledgement from a peer that is not the backup (slot %d)\n", "rts_slave_ack_handler", slot);
		re_msg_stats.refused++;
		return EINVAL;
	}
	bool compressed = (r.flags & 1) != 0;
	// The backup acknowledges either record by record or compressed, and the mode in the message
	// must match the one noted for the peer. A mismatch is counted as ignored and answered with 0,
	// so the position does not move and no error is reported.
	if (compressed != (peer->pfe_compressed_ack != 0)) {
		log(LOG_WARNING, "%s: %s acknowledgement from a backup that acknowledges %s, ignored\n",
		    "rts_slave_ack_handler", compressed ? "compressed" : "single", compressed ? "singly" : "compressed");
		re_msg_stats.ignored++;
		return 0;
	}
	// The 32-bit field wins when it is set; otherwise the low half of the 64-bit one is used. With
	// cookie 0 and cookie64 0x100000007 the handler gets 7.
	uint32_t cookie = r.cookie != 0 ? r.cookie : (uint32_t)r.cookie64;
	int error = rts_slave_ack_handler(peer, cookie, r.seq, compressed, (r.flags & 2) != 0);
	// An acknowledgement out of order (a closed cycle, a proposal that is
	// gone) changes nothing and is logged where it is met; the backup
	// stays served.
	if (error == ESTALE || error == ENOENT || error == EALREADY) {
		re_msg_stats.stale++;
		return 0;
	}
	if (error == 0)
		re_msg_stats.slave_acks++;
	else
		re_msg_stats.refused++;
	return error;
}

uint32_t replication_err_threshold_bkup, replication_err_threshold_lcc;   // bit 0: a reported panic panics us
// Shared by all peers and not reset anywhere here, so the limit of three log lines holds for the
// whole uptime and not per peer.
uint32_t cnt_core;   // replication errors a peer carried on with, logged so far

bool body_tlv(const struct pfe_ipc_hdr *h) { return (h->flags & IPC_FLAGS_TLV) != 0 || pfe_idl_upgrade_window(); }

// A peer reports a replication error: it panics (1) or carries on (2).
int replication_info(const uint8_t *msg, int slot, struct pfe_peer_t *peer)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	re_msg_replication_info_rec r = {};
	re_msg_replication_info_map map = {};
	// The sender says which encoding it used.
	int32_t n = body_tlv(h) ? tlv_decode_re_msg_replication_info_0(&r, &map, msg + PFE_IPC_HDR_LEN, h->length)
				: idr_decode_re_msg_replication_info_0(&r, msg + PFE_IPC_HDR_LEN, h->length);
	if (n <= 0) {
		log(LOG_WARNING, "if_pfe_msg: RE_MSG_REPLICATION_INFO decode failed\n");
		re_msg_stats.refused++;
		return EINVAL;
	}
	// Other reasons are accepted without being counted or logged.
	if (r.reason != 1 && r.reason != 2)
		return 0;
	re_msg_stats.replication_reports++;
	// The peer type picks which of the two settings applies. For any other type the threshold is
	// 0, so a report from such a peer is logged but cannot bring this engine down.
	uint32_t threshold = peer->pfe_type == 7 ? replication_err_threshold_bkup
	    : peer->pfe_type == 12		 ? replication_err_threshold_lcc
						 : 0;
	// The fourth carry-on report and those after it are still counted in replication_reports but
	// no longer logged. Reports with reason 1 are not subject to the limit.
	if (r.reason == 2 && cnt_core >= 3)
		return 0;
	if (r.reason == 2)
		cnt_core++;
	log(LOG_ERR, "replicated peer idx %d addr 0x%x paniced\n", slot, peer->pfe_addr);
	// Just bit 0 is looked at: a threshold of 3 panics on a reported panic, a threshold of 2 does
	// not.
	if (r.reason == 1 && (threshold & 1) != 0)
		panic("replicated peer idx %d addr 0x%x paniced\n", slot, peer->pfe_addr);
	return 0;
}

// A peer asks for next-hop indexes of its own: 25 of the regular range,
// kept from this engine's own next hops.
int nh_index_request(struct pfe_peer_t *peer)
{
	// The reply buffer is taken before any index, so running out of buffers leaves the index table
	// as it was. At four bytes an index, 25 of them make a body of 100 bytes.
	uint8_t *body = static_cast<uint8_t *>(peer_build_ipc(peer, 20, RE_MSG_NH_INDEX_REPLY, RE_NH_INDEX_REPLY_COUNT * 4));
	if (body == nullptr)
		return ENOMEM;
	// The index table holds an object for each taken index until it is
	// marked reserved.
	static uint8_t taken;
	uint32_t got[RE_NH_INDEX_REPLY_COUNT];
	for (uint32_t i = 0; i < RE_NH_INDEX_REPLY_COUNT; i++) {
		// The address of taken serves as the object to store for the index; its value is not used.
		int error = nhid_alloc_idx(&taken, &got[i], NHID_RANGE_REGULAR);
		if (error != 0) {
			// Undoes what was allocated so far. A failure at i = 3 removes got[2], got[1] and
			// got[0]; the failing slot itself was not filled and is left out.
			while (i-- > 0)
				nhid_remove_idx(got[i]);
			peer_release_ipc(peer, body);
			return error;
		}
		nhid_invalidate_idx(NHID_INV_RE_MSG, got[i]);
		memcpy(body + 4 * i, &got[i], 4);
	}
	return peer_send(peer, body);
}

// The backup's next-hop indexes in use (op 0) or free again (op 1).
int resource(const uint8_t *msg, struct pfe_peer_t *peer)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	re_resource_rec r = {};
	re_resource_map map = {};
	bool tlv = body_tlv(h);
	int32_t n = tlv ? tlv_decode_re_resource_0(&r, &map, msg + PFE_IPC_HDR_LEN, h->length, kernel_idl_alloc, nullptr)
			: idr_decode_re_resource_0(&r, msg + PFE_IPC_HDR_LEN, h->length, kernel_idl_alloc, nullptr);
	// The decoders allocate the member and its list, so each way out must release them, using the
	// release function that matches the decoder. A failed decode is released too, since it may
	// have allocated a part before it stopped.
	auto release = [&] {
		if (tlv)
			tlv_release_re_resource_0(&r, &map, kernel_idl_free, nullptr);
		else
			idr_release_re_resource_0(&r, kernel_idl_free, nullptr);
	};
	if (n <= 0 || r.member.get() == nullptr) {
		release();
		log(LOG_WARNING, "%s: RE_RESOURCE decode failed\n", "rts_resource_handler");
		re_msg_stats.refused++;
		return EINVAL;
	}
	// Counted before the check of the sender, so a message from a peer that is not the backup
	// shows up in both resources and refused.
	re_msg_stats.resources++;
	if (!peer_is_slave(peer)) {
		release();
		log(LOG_ERR, "%s: peer is not slave", "rts_resource_handler");
		re_msg_stats.refused++;
		return EINVAL;
	}
	int error = 0;
	if (r.re_resource_type != 1) {
		error = EINVAL;
	} else {
		auto *m = static_cast<const re_resource_nh_rec *>(r.member.get());
		const nh_idx_rec *list = m->nh.ptr.get();
		// The op and the list are checked before the first index is applied, so a refused message
		// changes nothing. A count of 0 with no list is valid and does nothing.
		if (m->hdr.op > 1 || (m->nh.count != 0 && list == nullptr))
			error = EINVAL;
		for (uint32_t i = 0; error == 0 && i < m->nh.count; i++) {
			if (m->hdr.op == 0)
				nhack_master_idx_in_use(list[i].index);
			else
				nhack_master_idx_free(list[i].index);
		}
	}
	if (error != 0) {
		log(LOG_ERR, "%s: resource message of kind %u refused\n", "rts_resource_handler", r.re_resource_type);
		re_msg_stats.refused++;
	}
	// Must come after the loop and the log line, because both read from the decoded record.
	release();
	return error;
}

} // namespace

int re_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != 20)
		return EOPNOTSUPP;
	// The slot has to belong to a peer of the routing-engine class before any body is decoded.
	// Acknowledgements and resource messages are checked further for coming from the backup; index
	// requests and replication reports are taken from any peer of the class.
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (peer == nullptr || peer->pfe_class != PFE_PEER_CLASS_RE) {
		log(LOG_ERR, "%s: routing-engine message %u from a peer that is not a routing engine (slot %d)\n",
		    "re_msg_handler", (unsigned)h->subtype, slot);
		re_msg_stats.refused++;
		return EINVAL;
	}
	switch (h->subtype) {
	case RE_MSG_SLAVE_ACK:
		return slave_ack(msg, slot);
	case RE_MSG_RESOURCE:
		return resource(msg, peer);
	case RE_MSG_REPLICATION_INFO:
		return replication_info(msg, slot, peer);
	case RE_MSG_NH_INDEX_REQUEST:
		return nh_index_request(peer);
	case RE_MSG_PFESTAT_CLOSE:
		return re_msg_pfestat_close_rcv(msg, slot);
	// An unknown subtype is counted and refused, unlike a wrong major type above, which is turned
	// away without a count because it is not meant for this handler.
	default:
		log(LOG_ERR, "%s: unexpected routing-engine message %u from peer (type %u, index %u)\n", "re_msg_handler",
		    (unsigned)h->subtype, peer->pfe_type, peer->pfe_index);
		re_msg_stats.refused++;
		return EOPNOTSUPP;
	}
}

// A new record type needs its updater entered here to reach these peers. The slot number must
// match the type, since the updaters cast the record to their own layout without checking it.
static void re_update_vector_init(void *)
{
	re_peer_update_vector[IFS_TYPE_IFD] = ifd_re_update;
	re_peer_update_vector[IFS_TYPE_IFL] = ifl_re_update;
	re_peer_update_vector[IFS_TYPE_IFF] = iff_re_update;
	re_peer_update_vector[IFS_TYPE_IFA] = ifa_re_update;
	re_peer_update_vector[4] = rtb_re_update;
	re_peer_update_vector[IFS_TYPE_ROUTE] = rt_re_update;
	re_peer_update_vector[IFS_TYPE_NEXTHOP] = rnh_re_update;
	re_peer_update_vector[IFS_TYPE_NTBL] = ntbl_re_update;
	re_peer_update_vector[IFS_TYPE_IFVP] = ifvp_re_update;
	re_peer_update_vector[IFS_TYPE_IFVC] = ifvc_re_update;
	re_peer_update_vector[IFS_TYPE_MONITOR] = monitor_re_update;
	re_peer_update_vector[IFS_TYPE_COMMIT_PROPOSAL] = commit_proposal_re_update;
	re_peer_update_vector[IFS_TYPE_MARKER] = marker_re_update;
	re_peer_update_vector[IFS_TYPE_COS_RED] = cos_red_re_update;
	re_peer_update_vector[IFS_TYPE_COS_POLICER] = cos_policer_re_update;
	re_peer_update_vector[IFS_TYPE_COS_SHAPER] = cos_shaper_re_update;
	re_peer_update_vector[IFS_TYPE_SADB] = sadb_re_update;
	re_peer_update_vector[IFS_TYPE_COS_FABRIC] = cos_fabric_re_update;
	re_peer_update_vector[IFS_TYPE_COS_POLICY] = cos_policy_re_update;
	re_peer_update_vector[IFS_TYPE_COS_GLOBAL] = cos_global_re_update;
	re_peer_update_vector[IFS_TYPE_COS_CLASS_TABLE] = cos_class_table_re_update;
	re_peer_update_vector[IFS_TYPE_COS_CLASS_IFLMAP] = cos_class_iflmap_re_update;
	re_peer_update_vector[IFS_TYPE_COS_REWRT_TABLE] = cos_rewrt_table_re_update;
	re_peer_update_vector[IFS_TYPE_COS_REWRT_IFLMAP] = cos_rewrt_iflmap_re_update;
	re_peer_update_vector[IFS_TYPE_COS_FRAGMAP_TABLE] = cos_fragmap_table_re_update;
	re_peer_update_vector[IFS_TYPE_COS_FRAGMAP_IFLMAP] = cos_fragmap_iflmap_re_update;
	// One handler takes all of major type 20 and sorts by subtype itself, so a new control message
	// needs a case in re_msg_handler and no registration of its own.
	pfe_peer_msg_register(20, re_msg_handler);
}
SYSINIT(re_re_msg, SI_SUB_PSEUDO, SI_ORDER_ANY, re_update_vector_init, nullptr);

SYSCTL_UINT(_net_pfe, OID_AUTO, re_msg_update_failures, CTLFLAG_RD, &pfe_msg_update_stats, 0,
    "replication messages to routing-engine peers whose send failed");
SYSCTL_UINT(_net_pfe, OID_AUTO, replication_error_threshold_bkup, CTLFLAG_RW, &replication_err_threshold_bkup, 0,
    "bit 0: panic when the backup routing engine reports a replication panic");
SYSCTL_UINT(_net_pfe, OID_AUTO, replication_error_threshold_lcc, CTLFLAG_RW, &replication_err_threshold_lcc, 0,
    "bit 0: panic when a line-card chassis routing engine reports a replication panic");
SYSCTL_INT(_net_pfe, OID_AUTO, re_msg_force_tlv, CTLFLAG_RW, &re_msg_force_tlv, 0,
    "encode messages to routing-engine peers in TLV form");

// ---- versions and personality at a routing engine's resync

namespace {

// This build's message definitions, as a peer compares them.
constexpr uint32_t os_rtsock_checksum = 0x52545331, os_ipc_checksum = 0x49504331;
constexpr uint32_t IPC_VERSION_TYPES = 49;

// The sizes add up to 4 + 1 + 104 + 3 = 112 bytes. The struct is packed and copied out as it is,
// so the padding is spelled out and has to change along with the version array.
struct __attribute__((packed)) re_rts_version_info {
	uint32_t checksum;
	uint8_t count;
	uint8_t versions[104];
	uint8_t pad[3];
};
static_assert(sizeof(re_rts_version_info) == 112);

// Here the sum is 4 + 1 + 49 + 2 + 4 = 60. The two pad bytes bring addr to offset 56, a multiple
// of 4; another IPC_VERSION_TYPES needs other padding and a new value in the assert.
struct __attribute__((packed)) re_ipc_version_info {
	uint32_t checksum;
	uint8_t count;
	uint8_t versions[IPC_VERSION_TYPES];
	uint8_t pad[2];
	uint32_t addr;
};
static_assert(sizeof(re_ipc_version_info) == 60);

// The version of each major type of the peer IPC, after their count:
// every one at 1.
constexpr auto ipc_versions = [] {
	// Entry 0 holds the count, so a major type is its own index: the version of type 20 is v[20].
	// The table is computed at compile time.
	struct {
		uint8_t v[1 + IPC_VERSION_TYPES];
	} t = {};
	t.v[0] = IPC_VERSION_TYPES;
	for (uint32_t i = 1; i <= IPC_VERSION_TYPES; i++)
		t.v[i] = 1;
	return t;
}();

int send_body(struct pfe_peer_t *peer, uint16_t subtype, const void *b, uint32_t len)
{
	// Answers 0 or an error, the reverse of the updaters' 1 for success. The bytes are copied as
	// they lie in memory, with no change of byte order and no reference.
	void *body = peer_build_ipc(peer, 20, subtype, len);
	if (body == nullptr)
		return ENOMEM;
	memcpy(body, b, len);
	return peer_send(peer, body);
}

} // namespace

int re_msg_rts_version_info(struct pfe_peer_t *peer)
{
	re_rts_version_info v = {};
	v.checksum = os_rtsock_checksum;
	v.count = rts_versions[0];
	// Two limits apply, the 104 places in the message and the size of the local table, whose entry
	// 0 is the count. If RTS_N_MSGPROC were 40, places 0 to 38 would get entries 1 to 39 and the
	// rest would stay 0 from the initialiser.
	for (uint32_t i = 0; i < sizeof(v.versions) && i + 1 < RTS_N_MSGPROC; i++)
		v.versions[i] = rts_versions[i + 1];
	return send_body(peer, RE_MSG_RTS_VERSION, &v, sizeof(v));
}

int re_msg_ipc_version_info(struct pfe_peer_t *peer)
{
	re_ipc_version_info v = {};
	v.checksum = os_ipc_checksum;
	v.count = ipc_versions.v[0];
	memcpy(v.versions, &ipc_versions.v[1], sizeof(v.versions));
	// A protected domain's engine names its domain where a chassis names
	// its chassis id.
	uint32_t a = tnp_local_addr;
	// For a local address of 0x01020304, domain 5 gives 0x3e020504: a fixed top byte, the domain
	// in bits 8-12, and bits 16-23 and 0-5 of the address. Outside the range 1 to 30, chassis id 2
	// gives 0x02020304, with the id on top and bits 8-12 kept from the address.
	if (qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30)
		v.addr = 0x3e000000u | (uint32_t)(qzv_sd_qvx_id & 0x1f) << 8 | (a & 0x00ff0000u) | (a & 0x3fu);
	else
		v.addr = (uint32_t)(tnp_chassis_id & 0x3f) << 24 | (a & 0x00ff0000u) | (a & 0x1f00u) | (a & 0x3fu);
	return send_body(peer, RE_MSG_IPC_VERSION, &v, sizeof(v));
}

// No product of this board carries a routing-engine personality.
int re_msg_re_personality(struct pfe_peer_t *peer)
{
	// The message is still sent, with a four-byte body of 0, so the peer gets an answer on this
	// subtype at resync.
	uint32_t personality = 0;
	return send_body(peer, RE_MSG_PERSONALITY, &personality, sizeof(personality));
}
