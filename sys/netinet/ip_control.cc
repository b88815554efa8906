// Control messages of received IPv4 datagrams: what a socket asked for
// with its receive options, built in one control buffer in a fixed order.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/mbuf.h"
#include "sys/net/hook_noop.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/netinet/in_pcb.h"
#include "sys/net/if/if_stack.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"

namespace {

// Counted in every cmsg_len, and padding to 4 bytes is not: a 6-byte payload has cmsg_len 18 but
// takes 20 bytes of the buffer.
constexpr int CMSG_HDR = 12;
#define IP_CMSG(name, value) constexpr int name = value;
#include "sys/sys/abi/inet.def"
constexpr int TAG_L2IFL = 32, TAG_L2SRC = 54, TAG_PPP = 93, TAG_107 = 107;
constexpr uint8_t AF_LINK_FAMILY = 18;


struct cmsg_hdr {
	uint32_t cmsg_len;
	int32_t cmsg_level;
	int32_t cmsg_type;
};
static_assert(sizeof(struct cmsg_hdr) == CMSG_HDR, "a control message header is 12 bytes");

struct cbuf {
	struct mbuf *m;
};

void put(struct cbuf *c, int32_t level, int32_t type, const void *data, int len)
{
	ip_cmsg_append(c->m, level, type, data, len);
}

struct m_tag *tag_of(struct mbuf *m, int type) { return m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr); }

const uint8_t *tag_data(const struct m_tag *t) { return reinterpret_cast<const uint8_t *>(t + 1); }

int no_bd_link_hdr_len(uint16_t) { return -1; }

// Consumes the packet although it fails, so a caller must not free it again after ENETDOWN.
int no_bd_output(struct mbuf *m, uint32_t, uint16_t, const uint8_t *)
{
	m_freem(m);
	return ENETDOWN;
}

constexpr struct ip_vpls_oam_ops ip_vpls_oam_noops = {no_bd_link_hdr_len, no_bd_output};

} // namespace

// Starts as a copy of the no-ops, so calls through it work before anything has registered;
// registering nullptr puts them back.
struct ip_vpls_oam_ops ip_vpls_oam_hooks = ip_vpls_oam_noops;

void ip_vpls_oam_ops_register(const struct ip_vpls_oam_ops *ops)
{
	ip_vpls_oam_hooks = ops != nullptr ? *ops : ip_vpls_oam_noops;
	hooks_or_noops(ip_vpls_oam_hooks, ip_vpls_oam_noops, &ip_vpls_oam_ops::link_hdr_len, &ip_vpls_oam_ops::output);
}

// Appends at m_len, which must be a multiple of 4 for the next header to be aligned. A message
// that would pass MLEN is dropped whole and without a sign to the caller; a shorter one after it
// may still fit. The padding is zeroed so that no stale buffer bytes reach the reader.
void ip_cmsg_append(struct mbuf *c, int32_t level, int32_t type, const void *data, int len)
{
	int total = CMSG_HDR + len, padded = (total + 3) & ~3;
	if (len < 0 || c->m_len + padded > MLEN)
		return;
	uint8_t *p = mtod(c, uint8_t *) + c->m_len;
	struct cmsg_hdr h = { (uint32_t)total, level, type };
	memcpy(p, &h, sizeof(h));
	memcpy(p + CMSG_HDR, data, (size_t)len);
	memset(p + total, 0, (size_t)(padded - total));
	c->m_len += padded;
}

void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, const struct ip *ip, struct mbuf *m)
{
	if (m == nullptr) {
		log(LOG_ERR, "%s(): Exiting due to NULL mpkt! \n", "ip_savecontrol");
		return;
	}
	uint32_t f = inp->inp_flags, f3 = inp->inp_flags3;
	int hlen = ip_hl_bytes(ip);
	// A first header byte of 0x46 gives hlen 24, so 4 bytes of options; 0x45 gives 20 and none.
	bool opts = hlen > (int)sizeof(struct ip);
	// Each tag is looked up only when the socket asked for it, so below a non-null pointer means
	// both wanted and present.
	struct m_tag *l2ifl = (f & INP_RECVL2IFL) ? tag_of(m, TAG_L2IFL) : nullptr;
	struct m_tag *l2src = (f3 & INP_RECVL2SRC) ? tag_of(m, TAG_L2SRC) : nullptr;
	struct m_tag *ppp = (f3 & INP_RECVPPP) ? tag_of(m, TAG_PPP) : nullptr;
	struct m_tag *t107 = (f3 & INP_RECVTAG107) ? tag_of(m, TAG_107) : nullptr;
	bool stamp = inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_TIMESTAMP);
	*mp = nullptr;
	// Decides before allocating, so a socket that wants nothing this packet has costs no buffer.
	if (!(f & (INP_RECVIF | INP_RECVDSTADDR | INP_ANYTABLE | INP_RECVTOS)) && !(opts && (f & (INP_RECVOPTS | INP_RECVRETOPTS))) &&
	    l2ifl == nullptr && l2src == nullptr && ppp == nullptr && t107 == nullptr && !stamp)
		return;
	// Without a buffer the caller sees *mp null, the same as when nothing was asked for.
	struct cbuf c = { m_get(M_NOWAIT, MT_CONTROL) };
	if (c.m == nullptr)
		return;
	c.m->m_len = 0;
	if (f & INP_RECVIF) {
		struct ll_addr a = { sizeof(struct ll_addr), AF_LINK_FAMILY, {}, m->m_pkthdr.rcvidx };
		put(&c, IPPROTO_IP, CM_RECVIF, &a, sizeof(a));
	}
	// The tag holds a bare 4-byte interface index; a shorter tag yields no message.
	if (l2ifl != nullptr && l2ifl->m_tag_len >= 4) {
		struct ll_addr a = { sizeof(struct ll_addr), AF_LINK_FAMILY, {}, 0 };
		memcpy(&a.sdl_index, tag_data(l2ifl), 4);
		put(&c, IPPROTO_IP, CM_RECVL2IFL, &a, sizeof(a));
	}
	if (l2src != nullptr && l2src->m_tag_len >= 6)
		put(&c, IPPROTO_IP, CM_RECVL2SRC, tag_data(l2src), 6);
	if (f & INP_RECVDSTADDR)
		put(&c, IPPROTO_IP, CM_DSTADDR, &ip->ip_dst, 4);
	if (f & INP_ANYTABLE) {
		// The table is found from the receiving interface, not from the socket; 65535 is reported
		// when the lookup gives none.
		struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
		struct rtb *rtb = ip_iff_rtb(ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr);
		uint32_t id = rtb != nullptr ? rtb->rtb_id : 65535;
		put(&c, IPPROTO_IP, CM_RTBL, &id, 4);
	}
	if (f & INP_RECVTOS) {
		// Widened so that the reader gets a 4-byte integer, not a single byte.
		uint32_t tos = ip->ip_tos;
		put(&c, IPPROTO_IP, CM_TOS, &tos, 4);
	}
	if (opts && (f & INP_RECVOPTS))
		put(&c, IPPROTO_IP, CM_OPTS, ip + 1, hlen - (int)sizeof(struct ip));
	// Has the same message type as the raw options above but another layout: a 4-byte lead with
	// the length, then the list. A socket with both flags set gets both messages.
	if (opts && (f & INP_RECVRETOPTS) && hlen - (int)sizeof(struct ip) <= IP_MAX_OPTLEN) {
		struct ipoption_rec o = {};
		o.ipopt_len = (uint16_t)(hlen - sizeof(struct ip));
		memcpy(o.ipopt_list, ip + 1, o.ipopt_len);
		ip_invertoptions(&o, nullptr);
		// The length is read only here because ip_invertoptions works on the record in place and
		// may have changed it.
		put(&c, IPPROTO_IP, CM_OPTS, &o, 4 + o.ipopt_len);
	}
	if (stamp) {
		struct timeval tv;
		// The time is that of this call, not of the packet's arrival.
		microtime(&tv);
		uint32_t t[2] = { (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec };
		put(&c, SOL_SOCKET, SCM_TIMESTAMP, t, sizeof(t));
	}
	if (ppp != nullptr)
		put(&c, IPPROTO_IP, CM_PPP, tag_data(ppp), ppp->m_tag_len);
	if (t107 != nullptr && t107->m_tag_len >= 2)
		put(&c, IPPROTO_IP, CM_TAG107, tag_data(t107), 2);
	// Reached when all that was wanted turned out unusable, such as a lone link-level source tag
	// of 5 bytes; the empty buffer is freed so that a non-null *mp has at least one message.
	if (c.m->m_len == 0) {
		m_freem(c.m);
		return;
	}
	*mp = c.m;
}

// ---------------------------------------------------------------------
// Control messages of a send.

namespace {

// Both lengths include the 12-byte message header, as the need() check expects: 36 means 24 bytes
// of data.
constexpr int VPLS_OAM_MSGLEN = 36;
constexpr int L2ADDR_MSGLEN = 84;

// What message 129 carries.
struct __attribute__((packed)) parent_req {
	uint16_t dev_index;
	uint8_t untagged;
	uint8_t use_parent;
};
static_assert(sizeof(struct parent_req) == 4, "the parent request is 4 bytes");

int32_t i32_at(const uint8_t *p)
{
	int32_t v;
	memcpy(&v, p, 4);
	return v;
}

// A source address of types 7, 24 and 25: 0 when taken (or ignored),
// else the errno.
int take_source(const struct ip_sendctl_in *in, struct ip_sendctl *out, int type, struct in_addr a)
{
	// Zero explicitly asks for an unspecified source, so it is recorded without the ownership
	// checks below.
	if (a.s_addr == 0) {
		out->src_set = 1;
		out->src.s_addr = 0;
		return 0;
	}
	if (in->so == nullptr)
		return EINVAL;
	if (in->so->so_cred != nullptr && in->so->so_cred->cr_uid != 0)
		return EPERM;
	// The output unit and table are those set by messages earlier in the same buffer, so the order
	// in which a sender places them changes the outcome here.
	bool ok = in->privileged || (!out->table_set && out->out_ifl != 0 && is_mt_interface(out->out_ifl));
	if (!ok) {
		// Otherwise the address must resolve to a local next hop in the socket's table, or in the
		// one an earlier message chose.
		struct rtb *rtb = in_rtb_lookup(AF_INET_FAMILY, sotoinpcb(in->so), out->out_ifl,
		    out->table_set ? (uint16_t)out->table : 0, 0);
		struct rtentry *rt = rtb != nullptr ? in_src_rtlookup(IP_MATCH_HEAD, a, 0, rtb, 0) : nullptr;
		struct rnh_t *nh = ip_route_final_nh(rt, rtb);
		ok = nh != nullptr && nh->rnh_type == IN_NH_LOCAL;
	}
	// CM_SRCADDR is lenient: an address that is not local is ignored and any source set before
	// stays. The other two types fail the send.
	if (!ok)
		return type == CM_SRCADDR ? 0 : EADDRNOTAVAIL;
	out->src_set = 1;
	out->src = a;
	return 0;
}

// Messages 106 and 107: a link-level address naming a unit.
int take_unit(const uint8_t *data, uint32_t len, uint32_t *ifl)
{
	struct ll_addr a;
	// The first byte is the address's own length. With len 8, a first byte of 20 gives EMSGSIZE as
	// the data is cut short, while 2 gives EINVAL as no index fits. The len < 1 test comes first
	// so that data[0] is not read from an empty message.
	if (len < 1 || data[0] < sizeof(a) || len < data[0])
		return len < 1 || len < (uint32_t)data[0] ? EMSGSIZE : EINVAL;
	memcpy(&a, data, sizeof(a));
	if (a.sdl_family != AF_LINK_FAMILY)
		return EINVAL;
	*ifl = a.sdl_index;
	return 0;
}

int one_message(const struct ip_sendctl_in *in, struct ip_sendctl *out, int type, const uint8_t *data, uint32_t dlen)
{
	// Takes the whole message length, header included: need(16) asks for 4 bytes of data.
	auto need = [&](uint32_t n) { return dlen + CMSG_HDR >= n; };
	switch (type) {
	case CM_SEND_OPTS: {
		if (!need(16))
			return EMSGSIZE;
		uint16_t optlen;
		memcpy(&optlen, data, 2);
		// An optlen of 8 needs a 24-byte message: 12 of header, 4 of lead, 8 of options. Above
		// IP_MAX_OPTLEN the errno is EINVAL whatever the message length, and the limit also bounds
		// the copy into the record.
		if (!need(16u + optlen) || optlen > IP_MAX_OPTLEN)
			return optlen > IP_MAX_OPTLEN ? EINVAL : EMSGSIZE;
		struct ipoption_rec o = {};
		memcpy(&o, data, 4u + optlen);
		// Checked on the local copy, so out->opts changes only when the options are accepted.
		if (optlen == 0 || ip_checkoptions(&o, nullptr) != 0)
			return EINVAL;
		out->opts = o;
		out->opts_set = 1;
		return 0;
	}
	case CM_SRCADDR:
	case CM_SRCADDR_STRICT:
	case CM_SRCADDR_FOREIGN: {
		if (!need(16))
			return EMSGSIZE;
		struct in_addr a;
		memcpy(&a, data, 4);
		return take_source(in, out, type, a);
	}
	case CM_VPLS_OAM: {
		if (!need(VPLS_OAM_MSGLEN)) {
			log(LOG_ERR, "%s(): VPLSOAM len %d error\n", "ip_parsecontrol", (int)(dlen + CMSG_HDR));
			return EMSGSIZE;
		}
		memcpy(&out->oam, data, sizeof(out->oam));
		out->oam_set = 1;
		// The table replaces one from an earlier CM_TABLE message, and a later CM_TABLE replaces
		// this one in turn. A zero address leaves an earlier source in place.
		out->table = out->oam.table;
		out->table_set = 1;
		if (out->oam.addr.s_addr != 0) {
			out->src = out->oam.addr;
			out->src_set = 1;
		}
		return 0;
	}
	case CM_RCVIFL:
		return take_unit(data, dlen, &out->rcv_ifl);
	case CM_SNDIFL:
		return take_unit(data, dlen, &out->out_ifl);
	case CM_TABLE:
	case CM_VAL116:
	case CM_VAL127:
	case CM_VAL111:
	case CM_VAL123: {
		if (!need(16))
			return EMSGSIZE;
		int32_t v = i32_at(data);
		// CM_VAL111 and CM_VAL123 take all 32 bits, so a negative number is a legal value for them
		// alone.
		if (v < 0 && type != CM_VAL111 && type != CM_VAL123)
			return EINVAL;
		if (type == CM_TABLE) {
			out->table = (uint32_t)v;
			out->table_set = 1;
		} else if (type == CM_VAL116) {
			out->val116 = (uint8_t)v;
		} else if (type == CM_VAL127) {
			out->val127 = (uint16_t)v;
			out->val127_set = 1;
		} else if (type == CM_VAL111) {
			out->val111 = (uint32_t)v;
			out->val111_set = 1;
		} else {
			if (!in->takes_val123)
				return EMSGSIZE;
			out->val123 = (uint32_t)v;
		}
		return 0;
	}
	case CM_PFE_REC: {
		if (!need(20))
			return EMSGSIZE;
		// Counts the 4-byte words after the first one: 3 needs a 28-byte message and gives a
		// record of 16 bytes.
		uint32_t n = data[1];
		if (!need(16 + 4 * n))
			return EMSGSIZE;
		// Points into the control buffer, as l2addr does below, so the buffer must outlive the use
		// of out.
		out->pfe_rec = data;
		out->pfe_rec_len = 4 + 4 * n;
		return 0;
	}
	case CM_L2ADDR:
		if (!need(L2ADDR_MSGLEN))
			return EMSGSIZE;
		out->l2addr = data;
		return 0;
	case CM_PARENT: {
		if (!need(16))
			return EMSGSIZE;
		struct parent_req r;
		memcpy(&r, data, sizeof(r));
		// A zero use_parent makes the message a no-op; its other fields are not looked at.
		if (!r.use_parent)
			return 0;
		if (!r.untagged)
			return EINVAL;
		struct ifl_t *p = ifd_get_untagged_parent_ifl(r.dev_index, AF_INET_FAMILY);
		if (p == nullptr)
			return ENODEV;
		// Writes the same field as CM_SNDIFL, which is why ip_parsecontrol refuses the two
		// together.
		out->out_ifl = p->ifl_index;
		out->parent = 1;
		return 0;
	}
	// Unknown types are skipped, not refused.
	default:
		return 0;
	}
}

} // namespace

// Clears out first, so a send without control data gets the defaults. On an error out may be
// partly filled and must not be used. Only the first buffer of the chain is read.
int ip_parsecontrol(struct mbuf *control, const struct ip_sendctl_in *in, struct ip_sendctl *out)
{
	*out = {};
	if (control == nullptr || control->m_len < CMSG_HDR)
		return 0;
	const uint8_t *p = mtod(control, const uint8_t *);
	uint32_t left = (uint32_t)control->m_len;
	bool out_ifl_msg = false;
	while (left >= CMSG_HDR) {
		struct cmsg_hdr h;
		memcpy(&h, p, sizeof(h));
		// The lower bound also keeps the loop moving: a length of 0 would give a step of 0, and
		// dlen would wrap.
		if (h.cmsg_len < CMSG_HDR || h.cmsg_len > left)
			return EMSGSIZE;
		if (h.cmsg_level == IPPROTO_IP) {
			int e = one_message(in, out, h.cmsg_type, p + CMSG_HDR, h.cmsg_len - CMSG_HDR);
			if (e != 0)
				return e;
			out_ifl_msg = out_ifl_msg || h.cmsg_type == CM_SNDIFL;
		}
		uint32_t step = (h.cmsg_len + 3) & ~3u;
		// The last message may lack its padding: with cmsg_len 18 and 18 bytes left the step is
		// 20, and subtracting it would wrap left.
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	// Tested after the walk so that the messages may come in any order.
	if (out->parent && (out->l2addr == nullptr || out_ifl_msg)) {
		log(LOG_ERR, "%s: Invalid parameters pifl %u, l2addr %u, dstif %u\n", "ip_parsecontrol", 1u,
		    out->l2addr != nullptr ? 1u : 0u, out_ifl_msg ? 1u : 0u);
		return EINVAL;
	}
	return 0;
}

// ---------------------------------------------------------------------
// Packet tags from and to control messages.

namespace {

constexpr int32_t LEVEL_MPLS = 137;
constexpr int TYPE_MPLS_EXP = 1;
constexpr int TAG_PFE_META = 36, TAG_NO_L3 = 60, TAG_MPLS_EXP = 101, TAG_L3DOMAIN = 91;
constexpr uint32_t PFE_META_SEND = 0x09110114, PFE_META_RECV = 0x09110115;
constexpr int PFE_META_EXTRA = 40;   // bytes of the record past its length

// On failure returns nullptr and leaves the packet with the caller, who also fills the tag's data.
struct m_tag *tag_attach(struct mbuf *m, int type, int len)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_NOWAIT);
	if (t != nullptr)
		m_tag_prepend(m, t);
	return t;
}

// The record's length field (after the 4-byte marker).
uint16_t meta_len(const uint8_t *rec)
{
	uint16_t n;
	memcpy(&n, rec + 4, 2);
	return n;
}

} // namespace

// The first message that makes a tag ends the walk, so those after it are not looked at. The
// packet stays with the caller on errors too.
int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, const void *labels, int so_options)
{
	if (control == nullptr || control->m_len < CMSG_HDR)
		return 0;
	const uint8_t *p = mtod(control, const uint8_t *);
	uint32_t left = (uint32_t)control->m_len;
	while (left >= CMSG_HDR) {
		struct cmsg_hdr h;
		memcpy(&h, p, sizeof(h));
		if (h.cmsg_len < CMSG_HDR || h.cmsg_len > left)
			return EMSGSIZE;
		const uint8_t *data = p + CMSG_HDR;
		uint32_t dlen = h.cmsg_len - CMSG_HDR;
		if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == CM_PFE_META) {
			uint32_t marker = 0;
			if (dlen >= 6)
				memcpy(&marker, data, 4);
			if (dlen < 6 || marker != PFE_META_SEND)
				return EINVAL;
			uint32_t n = meta_len(data);
			// 52 is the 12-byte header plus PFE_META_EXTRA: a record length of 8 needs a 60-byte
			// message and makes a 48-byte tag.
			if (h.cmsg_len < 52 + n)
				return EMSGSIZE;
			if (struct m_tag *t = tag_attach(m, TAG_PFE_META, (int)n + PFE_META_EXTRA))
				memcpy(t + 1, data, n + PFE_META_EXTRA);
			return 0;
		}
		// The tag has no data; its presence is the whole signal.
		if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == CM_NO_L3)
			return tag_attach(m, TAG_NO_L3, 0) != nullptr ? 0 : ENOMEM;
		if (h.cmsg_level == LEVEL_MPLS && h.cmsg_type == TYPE_MPLS_EXP) {
			struct m_tag *t = tag_attach(m, TAG_MPLS_EXP, 1);
			if (t == nullptr) {
				log(LOG_ERR, "%s: EXP tag alloc failed for packet\n", "parse_cmsg_to_mtag");
				return ENOMEM;
			}
			*reinterpret_cast<uint8_t *>(t + 1) = 0;
			return 0;
		}
		// Sees messages of any level not handled above. The platform's handler goes before the
		// property hook, and its result does not stop the walk.
		if (ip_cmsg_platform_dependent_pfe_tag_handler != nullptr)
			(void)ip_cmsg_platform_dependent_pfe_tag_handler(p, control, m, labels, so_options);
		else if (wpf != nullptr && wpf->props != nullptr && wpf->props->cmsg_tag_hook != nullptr)
			wpf->props->cmsg_tag_hook(p, nullptr, m);
		uint32_t step = (h.cmsg_len + 3) & ~3u;
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

// Adds to a chain that may already hold messages. ip_savecontrol overwrites its pointer, so for
// the same chain it must run first.
void parse_mtag_to_cmsg(struct mbuf *m, struct mbuf **controlp)
{
	struct m_tag *t = tag_of(m, TAG_PFE_META);
	// Six bytes cover the marker and the length field, both read before the full size can be
	// checked.
	if (t == nullptr || t->m_tag_len < 6)
		return;
	uint32_t marker;
	memcpy(&marker, tag_data(t), 4);
	uint32_t n = meta_len(tag_data(t));
	if (marker != PFE_META_RECV || n + PFE_META_EXTRA > t->m_tag_len)
		return;
	// A record length of 10 gives 50 bytes of data and 64 in the buffer. The room is checked here
	// because the append would drop the message silently and the tag would then be deleted.
	int len = (int)n + PFE_META_EXTRA, padded = (CMSG_HDR + len + 3) & ~3;
	struct mbuf *c = *controlp;
	while (c != nullptr && c->m_next != nullptr)
		c = c->m_next;
	if (c == nullptr || c->m_len + padded > MLEN) {
		if (padded > MLEN)
			return;
		struct mbuf *n2 = m_get(M_NOWAIT, MT_CONTROL);
		if (n2 == nullptr)
			return;
		n2->m_len = 0;
		if (c == nullptr)
			*controlp = n2;
		else
			c->m_next = n2;
		c = n2;
	}
	struct cbuf cb = { c };
	put(&cb, IPPROTO_IP, CM_PFE_META, tag_data(t), len);
	// Deleted only once its content is in the chain; the early returns leave it on the packet.
	m_tag_delete(m, t);
}

int ip_tag_set_rtb_l3domain(struct mbuf *m, uint32_t l3domain)
{
	// Domains 0 and 1 travel without a tag and count as success.
	if (l3domain == 0 || l3domain == 1)
		return 0;
	struct m_tag *t = tag_attach(m, TAG_L3DOMAIN, 4);
	if (t == nullptr)
		return -1;
	memcpy(t + 1, &l3domain, 4);
	return 0;
}

// Takes over both packet and tag: the packet is freed here or handed to the family's raw output.
int ip_l2addr_output(struct iff_t *iff, struct mbuf *m, struct m_tag *l2)
{
	uint8_t block[IP_L2ADDR_LEN];
	bool whole = l2->m_tag_len >= (int)IP_L2ADDR_LEN;
	// Copied out first, as deleting the tag frees the bytes. The copy is on the stack, so it is
	// valid for the raw output only during the call.
	if (whole)
		memcpy(block, m_tag_data(l2), sizeof(block));
	m_tag_delete(m, l2);
	iff_proc_t raw = iff != nullptr ? iffp_slot(iff, IFFP_RAWOUTPUT) : nullptr;
	if (raw == nullptr || !whole) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	struct iffp_rawoutput_args a = { m, IP_L2ADDR_LEN, block };
	return raw(iff, &a, 0);
}

// Reads IP_L2ADDR_LEN bytes from block, the least ip_l2addr_output accepts in a tag. On ENOBUFS
// the packet is still the caller's.
int ip_tag_l2addr(struct mbuf *m, const uint8_t *block)
{
	struct m_tag *t = tag_attach(m, PACKET_TAG_L2ADDR, (int)IP_L2ADDR_LEN);
	if (t == nullptr)
		return ENOBUFS;
	memcpy(t + 1, block, IP_L2ADDR_LEN);
	return 0;
}
