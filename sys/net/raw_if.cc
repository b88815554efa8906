// The raw interface domain: control frames to the layer-2 daemons with
// records of where they came in; the daemons' frames out of the interface
// their records name.
#include "sys/net/raw_if.h"
#include "sys/net/if/if_stats.h"

#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Raw sockets carry layer-2 control frames between interfaces and daemons. A received frame enters
// at raw_if_input, which walks the list of control blocks and queues the frame, with records built
// by raw_if_savecontrol, on each socket that qualifies. A send goes the other way: raw_if_send
// parses the records into a send_req, turns them into packet header fields and tags, checks the
// device, and passes the frame to the protocol's output routine or straight to the device. Attach
// puts a control block on the list and detach takes it off, so raw_if_init must have set up the
// list first. Both directions count into raw_if_stats.
extern struct domain rawifdomain;

struct raw_if_stats_t raw_if_stats;

namespace {

// Empty defaults, so that the hooks can be called without a null test.
void lt_l2hdr_none(struct ifl_t *, struct mbuf *) {}
void ae_stats_none(struct ifl_t *, uint32_t) {}

} // namespace

struct raw_if_ops raw_if_hooks = {
	.lt_ifl_l2hdr_compute = lt_l2hdr_none,
	.ae_incr_local_output_stats = ae_stats_none,
};

namespace {

LIST_HEAD(, raw_if_pcb) rawifcb_list;   // (G)

constexpr uint32_t RAWIF_SPACE = 32768;

// A control record: length (header included), level, type, then data, at
// 4-byte aligned offsets.
struct rawif_cmsg {
	// Counts header and data but not the padding: a record of length 14 takes 16 bytes in the
	// mbuf.
	uint32_t len;
	uint32_t level;
	uint32_t type;
};
static_assert(sizeof(struct rawif_cmsg) == 12, "a record header is three words");
constexpr uint32_t CMSG_HDR = sizeof(struct rawif_cmsg);

// Record lengths: a header and its data (the interface index record is
// two words long).
constexpr uint32_t LEN_IFINDEX = 20;
constexpr uint32_t LEN_HALF = 14;       // a 16-bit value
constexpr uint32_t LEN_WORD = 16;       // a 32-bit value
constexpr uint32_t LEN_BYTE = 13;
constexpr uint32_t LEN_SND = CMSG_HDR + ND6_SND_PARAMS_LEN;
constexpr uint32_t LEN_ITEM_HDR = 16;   // flood request and layer-2 item: 16-bit type and length first

// Device bits a send and a receive test.
constexpr uint16_t IFD_DF_NO_CONTROL = 0x200;   // 16-bit flags: refuses control frames
constexpr uint32_t IFD_F_DOWN_CONTROL = 0x1;     // state flags: refuses most protocols'
constexpr uint32_t IFD_F_RAWIF_CLASS = 0x2000;   // the class option 0x10 selects

constexpr uint8_t IFL_ENCAPS_LT = 35;
constexpr uint32_t IFL_F_LT_L2HDR = 0x10000000;

// 13 becomes 16 and 16 stays 16.
uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

bool is_aggregate_type(uint32_t t) { return t == 187 || t == 29 || t == 104; }

struct raw_if_pcb *sotorawifcb(struct socket *so) { return static_cast<struct raw_if_pcb *>(so->so_pcb); }

// Per-protocol counters are addressed as a base plus the protocol number, so the number must be
// below RAWIF_NPROTO; raw_if_input drops others and attach stores them as 0.
void count(int i) { raw_if_stats.c[i]++; }

// Appends one record at *at of the control mbuf (its data stays within the
// mbuf: the receive records together are far below its size).
uint8_t *put_record(struct mbuf *c, uint32_t type, uint32_t len)
{
	uint8_t *p = mtod(c, uint8_t *) + c->m_len;
	// Clears the padding too, so whatever the caller does not fill in reaches the reader as zero.
	memset(p, 0, align4(len));
	le32enc(p, len);
	le32enc(p + 4, 0);
	le32enc(p + 8, type);
	// Advances by the padded length to keep the next header aligned, while the length field holds
	// the unpadded one.
	c->m_len += (int)align4(len);
	return p + CMSG_HDR;
}

// A missing tag, or one shorter than four bytes, reads as 0; only *have tells that from a real 0.
uint32_t tag_word(struct mbuf *m, int type, bool *have)
{
	struct m_tag *t = m_tag_find(m, type, nullptr);
	*have = t != nullptr && t->m_tag_len >= 4;
	return *have ? le32dec(m_tag_data(t)) : 0;
}

// Hands m to pcb's socket with its records; m is consumed.
void deliver(struct raw_if_pcb *pcb, struct mbuf *m, int proto)
{
	struct mbuf *control = nullptr;
	raw_if_savecontrol(pcb, &control, m);
	// Without records the reader could not tell where the frame came in, so the frame is dropped
	// rather than delivered bare.
	if (control == nullptr) {
		m_freem(m);
		count(RAWIF_ST_NO_CONTROL);
		count(RAWIF_ST_RCV_DROP + proto);
		return;
	}
	struct socket *so = pcb->socket;
	// The socket buffer takes both chains or neither; on 0 they still belong to this function and
	// both must be freed.
	if (sbappendcontrol(&so->so_rcv, m, control) == 0) {
		m_freem(m);
		m_freem(control);
		count(RAWIF_ST_FULL);
		count(RAWIF_ST_RCV_DROP + proto);
		return;
	}
	sorwakeup(so);
	count(RAWIF_ST_DELIVERED + proto);
}

// Decides whether a socket of the right protocol takes frames of this device. A socket that
// filters by device type gets nothing when the device is unknown.
bool qualifies(const struct raw_if_pcb *pcb, const struct ifd_t *ifd)
{
	if (pcb->options & RAWIF_O_MUTE)
		return false;
	if ((pcb->options & RAWIF_O_DEVTYPE) && (ifd == nullptr || ifd->ifd_media.ifm_type != pcb->devtype))
		return false;
	// The class option splits the sockets into two groups: with it a socket hears only devices of
	// the class, without it only the others. A null device counts as outside the class.
	bool cls = ifd != nullptr && (ifd->ifd_flags & IFD_F_RAWIF_CLASS) != 0;
	return (pcb->options & RAWIF_O_DEVFLAG) ? cls : !cls;
}

} // namespace

// Builds the records for one frame in a single control mbuf, the interface index first. m is only
// read. *out stays null when no mbuf can be had, and deliver takes that as a drop.
void raw_if_savecontrol(struct raw_if_pcb *pcb, struct mbuf **out, struct mbuf *m)
{
	*out = nullptr;
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return;
	c->m_len = 0;
	int proto = pcb->protocol;
	le32enc(put_record(c, RAWIF_CMSG_IFINDEX, LEN_IFINDEX), m->m_pkthdr.rcvidx);
	if (proto == RAWIF_PROTO_ND_SYNC || proto == RAWIF_PROTO_ND) {
		// The record is added even if the frame carries no parameters; its data is then all zero.
		uint8_t *d = put_record(c, RAWIF_CMSG_SND, LEN_SND);
		if (const uint8_t *p = nd6_snd_get_params(m))
			memcpy(d, p, ND6_SND_PARAMS_LEN);
	} else if (proto == 33 || proto == 16 || proto == 26) {
		le16enc(put_record(c, RAWIF_CMSG_VIDX, LEN_HALF), bridge_pkthdr_get_vidx(m));
	}
	// One tag of whatever type on the frame is enough to add both records; a value whose own tag
	// is missing is sent as 0.
	if ((proto == 26 || proto == 28) && m_tag_first(m) != nullptr) {
		bool have;
		uint32_t v = tag_word(m, PACKET_TAG_RAWIF_TAG32, &have);
		le32enc(put_record(c, RAWIF_CMSG_TAG32, LEN_WORD), v);
		v = tag_word(m, PACKET_TAG_RAWIF_RECV_IFD, &have);
		le32enc(put_record(c, RAWIF_CMSG_RCV_IFD, LEN_WORD), v);
		log(LOG_ERR, "Successfully added RAWIF_RECV_IFD_INDEX to packet\n");
	}
	if (pcb->options & RAWIF_O_VLAN_TAG) {
		// The two bytes are copied as the tag holds them, with no byte-order conversion. No record
		// is made when the tag is missing or too short.
		struct m_tag *t = m_tag_find(m, PACKET_TAG_VLAN_TAG, nullptr);
		if (t != nullptr && t->m_tag_len >= 2)
			memcpy(put_record(c, RAWIF_CMSG_VLAN_TAG, LEN_HALF), m_tag_data(t), 2);
	}
	if (pcb->options & RAWIF_O_TAG97) {
		struct m_tag *t = m_tag_find(m, PACKET_TAG_RAWIF_TAG97, nullptr);
		if (t != nullptr && t->m_tag_len >= 1)
			*put_record(c, RAWIF_CMSG_TAG97, LEN_BYTE) = *static_cast<uint8_t *>(m_tag_data(t));
	}
	*out = c;
}

void raw_if_input(struct mbuf *m, int proto)
{
	// Protocols past the table have no listeners and no counters: they
	// are dropped as protocol 0 is.
	if (proto <= 0 || proto >= RAWIF_NPROTO) {
		m_freem(m);
		count(RAWIF_ST_PROTO0);
		return;
	}
	// Delivery runs one match behind: a copy is made only when a further match turns up, and the
	// last match gets m itself. Three listeners cost two copies, a single one none.
	struct raw_if_pcb *last = nullptr, *pcb;
	struct ifd_t *ifd = nullptr;
	bool looked = false;
	LIST_FOREACH(pcb, &rawifcb_list, link) {
		if (pcb->protocol != proto)
			continue;
		// The interface is looked up once, at the first socket of this protocol, so nothing has
		// been delivered yet if the index proves unknown. The flag is needed because the device
		// found may itself be null.
		if (!looked) {
			struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
			if (ifl == nullptr) {
				m_freem(m);
				count(RAWIF_ST_UNKNOWN_IF);
				return;
			}
			ifd = ifl->ifl_dev;
			looked = true;
		}
		if (!qualifies(pcb, ifd))
			continue;
		if (last != nullptr) {
			struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
			// A failed copy costs only this socket the frame; the walk goes on for the others.
			if (n != nullptr)
				deliver(last, n, proto);
		}
		last = pcb;
	}
	if (last != nullptr) {
		deliver(last, m, proto);
		return;
	}
	// Also reached when sockets of the protocol exist but none qualifies.
	m_freem(m);
	count(RAWIF_ST_NO_LISTENER);
	count(RAWIF_ST_RCV_DROP + proto);
}

// Each option name maps to one bit of pcb->options, and both directions then work on that bit.
int raw_if_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct raw_if_pcb *pcb = sotorawifcb(so);
	if (pcb == nullptr)
		return EINVAL;
	int32_t v = 0;
	uint32_t bit;
	switch (sopt->sopt_name) {
	case RAWIF_OPT_VLAN_TAG: bit = RAWIF_O_VLAN_TAG; break;
	case RAWIF_OPT_DEVTYPE: bit = RAWIF_O_DEVTYPE; break;
	case RAWIF_OPT_TAG97: bit = RAWIF_O_TAG97; break;
	case RAWIF_OPT_MUTE: bit = RAWIF_O_MUTE; break;
	case RAWIF_OPT_DEVFLAG: bit = RAWIF_O_DEVFLAG; break;
	default: return EINVAL;
	}
	if (sopt->sopt_dir == SOPT_GET) {
		// The device type reads back as its value, the class option as its raw bit, the others as
		// 0 or 1.
		if (bit == RAWIF_O_DEVTYPE)
			v = (pcb->options & bit) ? pcb->devtype : 0;
		else if (bit == RAWIF_O_DEVFLAG)
			v = (int32_t)(pcb->options & bit);
		else
			v = (pcb->options & bit) ? 1 : 0;
		return sooptcopyout(sopt, &v, sizeof(v));
	}
	if (sopt->sopt_dir != SOPT_SET)
		return ENOPROTOOPT;
	int error = sooptcopyin(sopt, &v, sizeof(v), sizeof(v));
	if (error != 0)
		return error;
	// A nonzero value both sets the type and turns the filter on. Zero only clears the bit; the
	// old type stays stored, but a read then gives 0.
	if (bit == RAWIF_O_DEVTYPE && v != 0)
		pcb->devtype = v;
	if (v != 0)
		pcb->options |= bit;
	else
		pcb->options &= ~bit;
	return 0;
}

namespace {

// A layer-2 control item remembered until its tag is made.
struct l2ctrl_node {
	struct l2ctrl_node *next;
	uint16_t type;
	uint16_t len;
	// Points into the control mbuf, which must therefore outlive the node.
	const uint8_t *data;
};

// What the records of one send ask for. An ifindex of 0 and a vidx of BRIDGE_VIDX_NONE mean not
// given. If a record type is repeated the last one counts, except for the layer-2 items, which are
// all kept.
struct send_req {
	uint32_t ifindex;
	uint16_t vidx = BRIDGE_VIDX_NONE;
	uint16_t vinfo = BRIDGE_VIDX_NONE;
	bool have_vinfo;
	bool have_flood;
	uint16_t flood_type, flood_len;
	// Points into the control mbuf, like the data of the items.
	const uint8_t *flood_data;
	struct l2ctrl_node *items;
	uint8_t snd[ND6_SND_PARAMS_LEN];
};

// Frees the nodes only, since their data belongs to the control mbuf. It must also run after a
// failed parse, which can leave items already linked.
void free_items(struct send_req *r)
{
	while (struct l2ctrl_node *n = r->items) {
		r->items = n->next;
		free(n, M_TEMP);
	}
}

// The control records of a send; 0 or ENETDOWN (a malformed record, or no
// memory for an item).
int parse_control(struct mbuf *control, struct send_req *r)
{
	// Fewer than 12 bytes cannot hold a header and count as no records. Only the first mbuf of the
	// chain is read, so the records must lie in it.
	if (control == nullptr || control->m_len <= 11)
		return 0;
	const uint8_t *p = mtod(control, const uint8_t *);
	uint32_t left = (uint32_t)control->m_len;
	// Points at the link to fill next, so the items keep the order of their records.
	struct l2ctrl_node **tail = &r->items;
	while (left > 0) {
		if (left < CMSG_HDR)
			return ENETDOWN;
		uint32_t len = le32dec(p), level = le32dec(p + 4), type = le32dec(p + 8);
		// A length below the header size might not move the walk forward, and one above left would
		// run past the data.
		if (len < CMSG_HDR || len > left)
			return ENETDOWN;
		const uint8_t *d = p + CMSG_HDR;
		// Records of other levels are stepped over without an error.
		if (level == 0) {
			switch (type) {
			case RAWIF_CMSG_IFINDEX:
				if (len < LEN_IFINDEX)
					return ENETDOWN;
				r->ifindex = le32dec(d);
				break;
			case RAWIF_CMSG_FLOOD:
				// The first test must come first: it guarantees that the inner length field is
				// there to read. With 6 data bytes the record must be at least 22 long.
				if (len < LEN_ITEM_HDR || len < LEN_ITEM_HDR + le16dec(d + 2))
					return ENETDOWN;
				r->have_flood = true;
				r->flood_type = le16dec(d);
				r->flood_len = le16dec(d + 2);
				r->flood_data = d + 4;
				break;
			case RAWIF_CMSG_VIDX:
			case RAWIF_CMSG_VINFO:
				if (len < LEN_HALF)
					return ENETDOWN;
				if (type == RAWIF_CMSG_VIDX)
					r->vidx = le16dec(d);
				else {
					r->vinfo = le16dec(d);
					r->have_vinfo = true;
				}
				break;
			case RAWIF_CMSG_VLAN_TAG:
				// Checked for length only; a send does not use the value. The case keeps the
				// record from being logged as an invalid type.
				if (len < LEN_HALF)
					return ENETDOWN;
				break;
			case RAWIF_CMSG_SND:
				if (len < LEN_SND)
					return ENETDOWN;
				memcpy(r->snd, d, ND6_SND_PARAMS_LEN);
				break;
			case RAWIF_CMSG_L2CTRL: {
				if (len < LEN_ITEM_HDR || len < LEN_ITEM_HDR + le16dec(d + 2))
					return ENETDOWN;
				auto *n = static_cast<struct l2ctrl_node *>(
				    malloc(sizeof(struct l2ctrl_node), M_TEMP, M_NOWAIT | M_ZERO));
				if (n == nullptr)
					return ENETDOWN;
				n->type = le16dec(d);
				n->len = le16dec(d + 2);
				n->data = d + 4;
				*tail = n;
				tail = &n->next;
				break;
			}
			// An unknown type is logged and skipped, and the send goes on.
			default:
				log(LOG_ERR, "ERROR : invalid msg type %d \n", (int)type);
				break;
			}
		}
		// The last record may come without its padding: with len and left both 14 the step is 16,
		// and subtracting it would wrap left around.
		uint32_t step = align4(len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

// Copies the data into the tag, so the tag does not depend on the control mbuf. A length of 0
// makes a tag whose mere presence is the message.
int add_tag(struct mbuf *m, int type, const void *data, uint32_t len)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, (int)len, M_NOWAIT);
	if (t == nullptr)
		return ENOBUFS;
	if (len != 0)
		memcpy(m_tag_data(t), data, len);
	m_tag_prepend(m, t);
	return 0;
}

int add_flood_tag(struct mbuf *m, const struct send_req *r)
{
	if (r->flood_type < 1 || r->flood_type > 4) {
		log(LOG_ERR, "ERROR : invalid flood dtype %d \n", r->flood_type);
		return EINVAL;
	}
	// The tag holds the 16-bit type, the 16-bit length and then the data, hence the 4 extra bytes.
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_FLOOD, 4 + r->flood_len, M_NOWAIT);
	if (t == nullptr) {
		log(LOG_ERR, "ERROR : No flood tag \n");
		return ENOBUFS;
	}
	uint8_t *d = static_cast<uint8_t *>(m_tag_data(t));
	le16enc(d, r->flood_type);
	le16enc(d + 2, r->flood_len);
	memcpy(d + 4, r->flood_data, r->flood_len);
	m_tag_prepend(m, t);
	// Set only once the tag is on the frame, so a failed allocation leaves the flag untouched.
	m->m_flags |= M_PROTO5;
	return 0;
}

int add_item_tags(struct mbuf *m, const struct send_req *r)
{
	// Indexed by item type minus one, so the order of the strings must follow the RAWIF_L2CTRL_
	// values, which have to start at 1.
	static const char *const nomem[] = {
		"%s: Unable to allocate mbuf tag PACKET_TAG_BYPASS_STP \n",
		"%s: Unable to allocate mbuf tag PACKET_TAG_NEXTHOP_IDX \n",
		"%s: Unable to allocate mbuf tag PACKET_TAG_PATH_PROTECTION \n",
		"%s: Unable to allocate mbuf tag PACKET_TAG_CFM_NEEDS_HW_LOOP\n",
	};
	// Tags already added stay on m when a later item fails; the caller then frees the whole frame.
	for (const struct l2ctrl_node *n = r->items; n != nullptr; n = n->next) {
		int type;
		uint32_t dlen;
		switch (n->type) {
		case RAWIF_L2CTRL_BYPASS_STP: type = PACKET_TAG_BYPASS_STP; dlen = 0; break;
		case RAWIF_L2CTRL_NEXTHOP_IDX: type = PACKET_TAG_NEXTHOP_IDX; dlen = 4; break;
		case RAWIF_L2CTRL_PATH_PROTECTION: type = PACKET_TAG_PATH_PROTECTION; dlen = 2; break;
		case RAWIF_L2CTRL_CFM_HW_LOOP: type = PACKET_TAG_CFM_NEEDS_HW_LOOP; dlen = 0; break;
		default:
			log(LOG_ERR, "ERROR : invalid l2ctrl dtype %d \n", n->type);
			return EINVAL;
		}
		// An item shorter than its tag's data would be read past its record.
		if (n->len < dlen)
			return EINVAL;
		if (add_tag(m, type, n->data, dlen) != 0) {
			log(LOG_ERR, nomem[n->type - 1], "parse_raw_if_l2ctrl_info");
			return ENOBUFS;
		}
	}
	return 0;
}

// Consumes m on every path, while control stays with the caller. All records are applied to m
// before the interface is looked up.
int raw_if_send(struct socket *so, struct mbuf *m, struct mbuf *control)
{
	struct raw_if_pcb *pcb = sotorawifcb(so);
	if (pcb == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	int proto = pcb->protocol;
	struct send_req r = {};
	r.vidx = BRIDGE_VIDX_NONE;
	r.vinfo = BRIDGE_VIDX_NONE;
	int error = parse_control(control, &r);
	bool have_vidx = r.vidx != BRIDGE_VIDX_NONE;
	// A send must name an interface or a vidx; one with neither has nowhere to go.
	if (error == 0 && r.ifindex == 0 && !have_vidx)
		error = ENETDOWN;
	if (error == 0 && (proto == RAWIF_PROTO_ND_SYNC || proto == RAWIF_PROTO_ND)) {
		error = nd6_snd_set_params(m, r.snd);
		if (error == 0)
			error = nd6_snd_set_ifindex(m, r.ifindex);
	}
	if (error == 0 && have_vidx)
		error = bridge_pkthdr_set_vidx(m, r.vidx);
	if (error == 0 && r.have_vinfo)
		error = bridge_pkthdr_set_vinfo(m, r.vinfo);
	if (error == 0 && r.have_flood)
		error = add_flood_tag(m, &r);
	if (error == 0)
		error = add_item_tags(m, &r);
	// Runs before the error test so that success and failure both release the items; the tags hold
	// their own copies by now.
	free_items(&r);
	if (error != 0) {
		m_freem(m);
		return error;
	}

	// With a vidx given, a missing or unknown interface is accepted and ifl stays null; without
	// one it ends the send below.
	struct ifl_t *ifl = r.ifindex != 0 ? ifl_get_by_index(r.ifindex) : nullptr;
	if (ifl != nullptr && ifl->ifl_encaps == IFL_ENCAPS_LT && (ifl->ifl_flags & IFL_F_LT_L2HDR))
		raw_if_hooks.lt_ifl_l2hdr_compute(ifl, m);
	if (!have_vidx && ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// An index of 0 marks a frame without an outgoing interface, possible only with a vidx.
	m->m_pkthdr.fwdidx = ifl != nullptr ? ifl->ifl_index : 0;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// The device tests apply only when the interface alone directs the frame.
	if (!have_vidx) {
		if (ifd == nullptr) {
			m_freem(m);
			return ENETDOWN;
		}
		bool refuses = (ifd->ifd_devflags & IFD_DF_NO_CONTROL) != 0;
		// The state flag stops a frame unless the protocol is exempt from the check or it is an
		// LFM/CFM frame with a flood record. The refusal bit has no such exemptions, and its
		// ENOBUFS wins when both apply.
		bool down = proto != RAWIF_PROTO_NOFLAGCHECK && !(proto == RAWIF_PROTO_LFM_CFM && r.have_flood) &&
		    (ifd->ifd_flags & IFD_F_DOWN_CONTROL) != 0;
		if (refuses || down) {
			if (struct ether_dev *ed = ether_dev_of(ifd))
				ed->ed_odrops++;
			m_freem(m);
			return refuses ? ENOBUFS : ENETDOWN;
		}
	}
	// The protocol's own routine takes over m, and its result is the result of the send. It also
	// gets frames that have a vidx but no device, which the direct path below cannot send.
	if (pr_output_t *out = so->so_proto->pr_output)
		return out(m, so);
	if (ifd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return raw_if_output_frame(ifl, m, true);
}


void raw_if_usr_abort(struct socket *so);
void raw_if_usr_detach(struct socket *so);

int raw_if_usr_attach(struct socket *so, int proto, struct thread *td)
{
	// A socket that already has a control block is refused, so none can be on the list twice.
	if (so->so_type != SOCK_RAW || sotorawifcb(so) != nullptr)
		return EINVAL;
	// Sending and reading control frames of any interface is for the
	// privileged daemons only.
	if (td != nullptr) {
		int error = priv_check(td, PRIV_NET_RAW);
		if (error != 0)
			return error;
	}
	// Zeroed memory means no options: a new socket has no type filter and hears only devices
	// outside the class.
	auto *pcb = static_cast<struct raw_if_pcb *>(malloc(sizeof(struct raw_if_pcb), M_PCB, M_NOWAIT | M_ZERO));
	if (pcb == nullptr)
		return ENOBUFS;
	pcb->socket = so;
	// A number out of range is stored as 0. raw_if_input drops frames of protocol 0, so such a
	// socket can send but receives nothing.
	pcb->protocol = proto >= 0 && proto < RAWIF_NPROTO ? (uint8_t)proto : 0;
	so->so_pcb = pcb;
	LIST_INSERT_HEAD(&rawifcb_list, pcb, link);
	// Frames go where their records say: the socket needs no peer.
	soisconnected(so);
	return soreserve(so, RAWIF_SPACE, RAWIF_SPACE);
}

void raw_if_usr_detach(struct socket *so)
{
	struct raw_if_pcb *pcb = sotorawifcb(so);
	if (pcb == nullptr)
		return;
	// Must leave the list before it is freed, because raw_if_input walks the list.
	LIST_REMOVE(pcb, link);
	// Later requests on the socket then find no control block and stop there.
	so->so_pcb = nullptr;
	free(pcb, M_PCB);
}

void raw_if_usr_abort(struct socket *so)
{
	soisdisconnected(so);
	raw_if_usr_detach(so);
}

int raw_if_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control,
    struct thread *)
{
	int error = raw_if_send(so, m, control);
	// Successes are counted per protocol, failures in one common counter.
	if (sotorawifcb(so) != nullptr) {
		int proto = sotorawifcb(so)->protocol;
		count(error == 0 ? RAWIF_ST_SENT + proto : RAWIF_ST_SEND_FAIL);
	}
	// Freed only now, since the parsed records pointed into it during the send.
	if (control != nullptr)
		m_freem(control);
	return error;
}

// The socket is connected from attach so that sends need no address;
// closing it disconnects it, and that is no failure.
int raw_if_usr_disconnect(struct socket *so)
{
	if (sotorawifcb(so) == nullptr)
		return EINVAL;
	soisdisconnected(so);
	return 0;
}

int raw_if_usr_shutdown(struct socket *so)
{
	if (sotorawifcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int raw_if_usr_sense(struct socket *so, struct stat *)
{
	return sotorawifcb(so) == nullptr ? EINVAL : 0;
}

} // namespace

// Bind, connect and listen are not supported: the protocol chosen at attach selects what is
// received, and the records of each send say where it goes. Buffering, reading and polling use the
// generic socket routines.
struct pr_usrreqs raw_if_usrreqs = {
	.pru_leading = {},
	.pru_abort = raw_if_usr_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = raw_if_usr_attach,
	.pru_bind = pru_bind_notsupp,
	.pru_connect = pru_connect_notsupp,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = raw_if_usr_detach,
	.pru_disconnect = raw_if_usr_disconnect,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = pru_peeraddr_notsupp,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = raw_if_usr_send,
	.pru_sense = raw_if_usr_sense,
	.pru_shutdown = raw_if_usr_shutdown,
	.pru_sockaddr = pru_sockaddr_notsupp,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

void raw_if_init(void)
{
	// The list is made empty before the input hook is set, so the first frame to arrive finds a
	// valid list. A later run would lose the sockets already attached.
	LIST_INIT(&rawifcb_list);
	rawif_input_hook = raw_if_input;
}

namespace {

// Atomic: each send is one whole frame, never split or joined with another.
constexpr int16_t RAWIF_FLAGS = PR_ATOMIC;

// One protocol entry; with_opts: it answers the domain's socket options.
constexpr struct protosw rawif_entry(int16_t proto, bool with_opts, pr_output_t *output = nullptr)
{
	// Entries differ only in protocol number, output routine and option handler; the request table
	// is common to all.
	return { .pr_type = SOCK_RAW, .pr_domain = &rawifdomain, .pr_protocol = proto, .pr_flags = RAWIF_FLAGS,
		.pr_input = nullptr, .pr_output = output, .pr_ctlinput = nullptr,
		.pr_ctloutput = with_opts ? raw_if_ctloutput : nullptr, .pr_ousrreq = nullptr, .pr_init = nullptr,
		.pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &raw_if_usrreqs };
}

// Protocols with an output routine of their own send through it; the
// others go out through the device. Entry
// 0 serves every protocol without an entry of its own; its records carry
// no sender address, so it must not promise one to the reader.
struct protosw rawifsw[] = {
	rawif_entry(0, false), rawif_entry(1, false, pppoe_proto_output), rawif_entry(2, false), rawif_entry(4, false, uppp_proto_output), rawif_entry(5, false, lacp_pr_output),
	rawif_entry(6, false, vrrp_proto_output), rawif_entry(7, true, stp_proto_output),
	rawif_entry(8, false, ethoam_lfm_pr_output), rawif_entry(9, true, ethoam_cfm_pr_output),
	rawif_entry(10, false, l2proto_output), rawif_entry(11, false, l2proto_output),
	rawif_entry(12, false, l2proto_output), rawif_entry(24, false, l2proto_output),
	rawif_entry(32, false, l2proto_output), rawif_entry(13, false), rawif_entry(14, true, kccp_proto_output),
	rawif_entry(15, true, dhcpl2_proto_output),
	rawif_entry(16, true, igmpl2_proto_output), rawif_entry(18, false), rawif_entry(19, false), rawif_entry(23, false),
	rawif_entry(28, false), rawif_entry(34, false), rawif_entry(20, false, nd6_daemon_pr_output), rawif_entry(21, false, stp_proto_output),
	rawif_entry(22, false, wppp_proto_output), rawif_entry(22, false, wppp_proto_output), rawif_entry(27, false, esmc_pr_output), rawif_entry(29, false, ptp_proto_output),
	rawif_entry(33, true, mldl2_proto_output), rawif_entry(35, false, nd6_sync_pr_output),
};
static_assert(sizeof(rawifsw) / sizeof(rawifsw[0]) == 31, "the domain has 31 protocol entries");

} // namespace

// Looks at the protocol alone, not at the options, so true does not promise that a given frame
// will be delivered.
bool raw_if_has_listener(int proto)
{
	struct raw_if_pcb *pcb;
	LIST_FOREACH(pcb, &rawifcb_list, link)
		if (pcb->protocol == proto)
			return true;
	return false;
}

// Ties the protocol table to the family. The end pointer is worked out from the table's size, so
// it follows when entries are added.
struct domain rawifdomain = {
	.dom_family = AF_RAWIF,
	.dom_name = "rawif",
	.dom_init = raw_if_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = rawifsw,
	.dom_protoswNPROTOSW = &rawifsw[sizeof(rawifsw) / sizeof(rawifsw[0])],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(rawif);

int raw_if_output_frame(struct ifl_t *ifl, struct mbuf *m, bool ae_stats)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	// Read before the output call, which takes m over; m must not be touched after it.
	uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	int error = ether_output_frame(ifl, m);
	if (error == 0)
		ifl_count_traffic(ifl, true, bytes);
	// Only frames sent without error are counted, and the aggregate hook also needs the caller's
	// consent through ae_stats.
	if (error == 0 && ae_stats && ifd != nullptr && is_aggregate_type(ifd->ifd_media.ifm_type))
		raw_if_hooks.ae_incr_local_output_stats(ifl, bytes);
	return error;
}
