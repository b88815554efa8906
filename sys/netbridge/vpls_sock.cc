// The VPLS socket domain: raw sockets through which daemons hear the IPv4
// and IPv6 control packets arriving inside VPLS instances, with their
// layer-2 context, and send frames into the instances.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/tree/itable.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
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

extern struct domain vplsdomain;

// Options (level: the socket's protocol level).
inline constexpr uint32_t VPLS_CB_L2INFO = 0x1, VPLS_CB_ANY_TABLE = 0x2, VPLS_CB_CMSG31 = 0x4,
	VPLS_CB_CMSG32 = 0x8;

struct vpls_cb {
	struct vpls_cb *vcb_next;
	struct vpls_cb **vcb_prevp;
	struct socket *vcb_socket;
	uint32_t vcb_flags;
	uint16_t vcb_rtbid;
	int32_t vcb_af;
	int32_t vcb_proto;
	uint16_t vcb_subkey;
	struct itable16 *vcb_tables;
	uint32_t vcb_ntables;
};

namespace {

struct vpls_cb *vpls_cb_list;   // (G)

constexpr uint32_t VPLS_SPACE = 32768;
constexpr uint8_t LR_NONE = 255;

// Control records: three 32-bit words (length, level, type), then data, on
// 4-byte boundaries.
struct vpls_cmsg {
	uint32_t len;
	uint32_t level;
	uint32_t type;
};
static_assert(sizeof(struct vpls_cmsg) == 12, "a record header is three words");
constexpr uint32_t CMSG_HDR = sizeof(struct vpls_cmsg);
constexpr uint32_t CMSG_L2INFO = 22, CMSG_TAG51 = 31, CMSG_TAG97 = 32, CMSG_SEND = 21;
constexpr uint32_t ADDR_REC_FAMILY = 18;

// The send record (type 21) behind its header.
struct vpls_send_info {
	uint32_t out_ifl;
	uint32_t in_ifl;
	uint8_t flags;       // 0x1, 0x2 flooded; 0x4 a type-97 tag
	uint8_t loopback;
	uint16_t rtbid;
	uint8_t mark;
	uint8_t fill_smac;
	uint8_t pad[2];
	uint32_t cookie_arg;
	uint32_t bd_index;
	uint8_t val97;
	uint8_t pad2[3];
};
static_assert(sizeof(struct vpls_send_info) == 28, "the send record is 40 bytes with its header");
constexpr uint32_t SEND_REC_LEN = CMSG_HDR + sizeof(struct vpls_send_info);
constexpr uint8_t SEND_FLOOD1 = 0x1, SEND_FLOOD2 = 0x2, SEND_TAG97 = 0x4;
constexpr uint32_t M_VPLS_MARK = 0x200000;
constexpr uint32_t M_VPLS_FLOODED = 0x480;
constexpr uint32_t TTP_PROTO_VPLS = 35;

uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

struct vpls_cb *sotovplscb(struct socket *so) { return static_cast<struct vpls_cb *>(so->so_pcb); }

uint8_t *put_record(struct mbuf *c, uint32_t type, uint32_t len)
{
	uint8_t *p = mtod(c, uint8_t *) + c->m_len;
	memset(p, 0, align4(len));
	le32enc(p, len);
	le32enc(p + 4, 0);
	le32enc(p + 8, type);
	c->m_len += (int)align4(len);
	return p + CMSG_HDR;
}

void cb_unlink_free(struct vpls_cb *cb)
{
	if (cb->vcb_next != nullptr)
		cb->vcb_next->vcb_prevp = cb->vcb_prevp;
	*cb->vcb_prevp = cb->vcb_next;
	if (cb->vcb_tables != nullptr)
		(void)itable16_destroy(cb->vcb_tables);
	cb->vcb_socket->so_pcb = nullptr;
	free(cb, M_PCB);
}

bool lr_admits(const struct vpls_cb *cb, uint16_t tid)
{
	uint16_t lr = cb->vcb_socket->so_lrid;
	return lr == LR_NONE || match_lr_index((uint8_t)lr, AF_VPLS, tid, MATCH_RTB_ID, 0);
}

bool matches(const struct vpls_cb *cb, const struct rtb *rtb, int af, uint8_t proto, uint16_t subkey,
    uint8_t icmp6_type)
{
	if (rtb != nullptr) {
		uint16_t tid = rtb->rtb_id;
		if (cb->vcb_flags & VPLS_CB_ANY_TABLE) {
			if (!lr_admits(cb, tid))
				return false;
		} else if (cb->vcb_ntables != 0) {
			if (!lr_admits(cb, tid) || itable16_lookup(cb->vcb_tables, &tid) == nullptr)
				return false;
		} else if (tid != cb->vcb_rtbid) {
			return false;
		}
	}
	if (af != cb->vcb_af || proto != cb->vcb_proto)
		return false;
	if (cb->vcb_subkey != 0 && cb->vcb_subkey != subkey)
		return false;
	if (proto == 58) {
		switch (icmp6_type) {
		case 130: case 131: case 132: case 143: case 206: break;
		default:
			vpls_stat.c[vs_bad_proto]++;
			return false;
		}
	}
	return true;
}

} // namespace

void vpls_savecontrol(struct vpls_cb *cb, struct mbuf **out, struct mbuf *m)
{
	*out = nullptr;
	if (!(cb->vcb_flags & (VPLS_CB_L2INFO | VPLS_CB_ANY_TABLE | VPLS_CB_CMSG31 | VPLS_CB_CMSG32)))
		return;
	struct m_tag *l3 = (cb->vcb_flags & VPLS_CB_L2INFO) ? m_tag_find(m, PACKET_TAG_VPLS_L3, nullptr) : nullptr;
	struct m_tag *t51 = (cb->vcb_flags & VPLS_CB_CMSG31) ? m_tag_find(m, PACKET_TAG_VPLS_BD_INDEX, nullptr) : nullptr;
	struct m_tag *t97 = (cb->vcb_flags & VPLS_CB_CMSG32) ? m_tag_find(m, PACKET_TAG_VPLS_VAL97, nullptr) : nullptr;
	if (l3 != nullptr && l3->m_tag_len < (int)sizeof(struct vpls_l3_tag))
		l3 = nullptr;
	if (t51 != nullptr && t51->m_tag_len < 2)
		t51 = nullptr;
	if (t97 != nullptr && t97->m_tag_len < 1)
		t97 = nullptr;
	if (l3 == nullptr && t51 == nullptr && t97 == nullptr)
		return;
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return;
	c->m_len = 0;
	if (l3 != nullptr) {
		const auto *tag = static_cast<const struct vpls_l3_tag *>(m_tag_data(l3));
		uint32_t l = tag->len == 10 ? 10 : 8;
		uint8_t *d = put_record(c, CMSG_L2INFO, l + 32);
		d[0] = (uint8_t)(20 + l);
		d[1] = ADDR_REC_FAMILY;
		le32enc(d + 4, m->m_pkthdr.rcvidx);
		memcpy(d + 12, tag, l + 8);
	}
	if (t51 != nullptr)
		memcpy(put_record(c, CMSG_TAG51, CMSG_HDR + 2), m_tag_data(t51), 2);
	if (t97 != nullptr)
		*put_record(c, CMSG_TAG97, CMSG_HDR + 1) = *static_cast<const uint8_t *>(m_tag_data(t97));
	*out = c;
}

// A flooded send's cookie from the platform, in front of the frame: in its
// leading space when that fits, else in a buffer of its own. errno; *mp
// is null when the frame went with a failed prepend.
int vpls_prepend_mcast_cookie(struct mbuf **mp, uint16_t bd, int kind, struct ifl_t *ifl, uint32_t arg)
{
	if (vpls_hw_vectors.vhw_mcast_cookie == nullptr)
		return 0;
	uint8_t cookie[VPLS_MCAST_COOKIE_MAX];
	uint32_t len = 0;
	if (vpls_hw_vectors.vhw_mcast_cookie(bd, ifl, kind, cookie, &len, arg) != 0 || len > sizeof(cookie))
		return ENOBUFS;
	if (len == 0)
		return 0;
	struct mbuf *m = *mp;
	if (m_leadingspace(m) >= (int)len) {
		m->m_data -= len;
		m->m_len += (int)len;
	} else if ((m = *mp = m_prepend(m, (int)len, M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len += (int)len;
	memcpy(mtod(m, uint8_t *), cookie, len);
	return 0;
}

namespace {

void deliver(struct vpls_cb *cb, struct mbuf *m)
{
	struct mbuf *control = nullptr;
	vpls_savecontrol(cb, &control, m);
	struct socket *so = cb->vcb_socket;
	if (control != nullptr) {
		if (sbappendcontrol(&so->so_rcv, m, control) == 0) {
			m_freem(m);
			m_freem(control);
			return;
		}
	} else {
		if (sbspace(&so->so_rcv) < m->m_pkthdr.len) {
			m_freem(m);
			return;
		}
		sbappendrecord(&so->so_rcv, m);
	}
	sorwakeup(so);
	vpls_stat.c[vs_sock_delivered]++;
}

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

// The send record of a send's control data; ENETDOWN when the list or the
// record is malformed.
int parse_control(struct mbuf *control, struct vpls_send_info *si)
{
	memset(si, 0, sizeof(*si));
	if (control == nullptr)
		return 0;
	uint32_t left = (uint32_t)control->m_len;
	const uint8_t *p = mtod(control, const uint8_t *);
	while (left > 0) {
		if (left < CMSG_HDR)
			return ENETDOWN;
		uint32_t len = le32dec(p), level = le32dec(p + 4), type = le32dec(p + 8);
		if (len < CMSG_HDR || len > left)
			return ENETDOWN;
		if (level == 0 && type == CMSG_SEND) {
			if (len < SEND_REC_LEN)
				return ENETDOWN;
			memcpy(si, p + CMSG_HDR, sizeof(*si));
		}
		uint32_t step = align4(len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

struct rtb *vpls_table_of(struct ifl_t *ifl)
{
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_VPLS) : nullptr;
	return iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtbid) : nullptr;
}

const uint8_t *device_mac(struct ifl_t *ifl)
{
	struct ether_dev *ed = ifl != nullptr && ifl->ifl_dev != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr;
	static const uint8_t zero[6] = {};
	if (ed == nullptr || memcmp(ed->ed_mac, zero, 6) == 0) {
		log(LOG_DEBUG, "%s: ether_shost is all 0 for ifd %s, using lacp_system_mac_addr\n", "vpls_output",
		    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?");
		return lacp_system_mac;
	}
	return ed->ed_mac;
}

// Sends *mp as the control data asks: 0 or an errno; *mp is cleared once
// the frame is handed on (the caller frees what is left).
int vpls_send(struct mbuf **mp, struct mbuf *control)
{
	struct mbuf *m = *mp;
	struct vpls_send_info si;
	if (parse_control(control, &si) != 0)
		return ENETDOWN;
	struct ifl_t *in = nullptr, *out = nullptr;
	struct rtb *rtb = nullptr;
	if (si.in_ifl != 0) {
		in = ifl_get_by_index(si.in_ifl);
		if (in == nullptr || in->ifl_dev == nullptr || (rtb = vpls_table_of(in)) == nullptr)
			return ENETDOWN;
	}
	if (si.out_ifl != 0) {
		if ((out = ifl_get_by_index(si.out_ifl)) == nullptr)
			return ENETDOWN;
		if (rtb == nullptr && (rtb = vpls_table_of(out)) == nullptr)
			return ENETDOWN;
	} else if (si.loopback && si.rtbid != 0) {
		struct ifl_t *local = rt_table_get(AF_VPLS, si.rtbid) != nullptr ? ifl_local_find(si.rtbid) : nullptr;
		if (local == nullptr || iff_find(local, AF_VPLS) == nullptr)
			return ENETDOWN;
		out = local;
	}
	bool plain = !(si.flags & (SEND_FLOOD1 | SEND_FLOOD2));
	if (si.fill_smac) {
		struct ifl_t *src = in != nullptr ? in : (!plain ? out : nullptr);
		if (src == nullptr)
			return ENETDOWN;
		if (m->m_pkthdr.len < 12)
			return ENETDOWN;
		if (m->m_len < 12 && (m = *mp = m_pullup(m, 12)) == nullptr)
			return ENOBUFS;
		memcpy(mtod(m, uint8_t *) + 6, device_mac(src), 6);
	}
	if (si.mark)
		m->m_flags |= M_VPLS_MARK;
	m->m_pkthdr.rcvidx = out != nullptr ? out->ifl_index : 0;
	if (si.loopback) {
		*mp = nullptr;
		vpls_recv_input(m);
		return 0;
	}
	struct ifl_t *sender = in;
	if (sender == nullptr) {
		if (plain || out == nullptr)
			return ENETDOWN;
		sender = out;
		// a label-switched or tunnel unit on no slot sends where its
		// pseudowire leaves
		const struct ifd_t *d = out->ifl_dev;
		if (d != nullptr && d->ifd_media.ifm_fpc_slot == 255 &&
		    (d->ifd_media.ifm_type == IRB_FWD_MEDIA_LSI || d->ifd_media.ifm_type == IRB_FWD_MEDIA_VT)) {
			int depth = 0;
			sender = irb_get_forwarding_ifl(out, &depth);
			if (sender == nullptr || sender->ifl_dev == nullptr || ether_dev_of(sender->ifl_dev) == nullptr)
				return ENETDOWN;
		}
	}
	if (sender->ifl_dev == nullptr)
		return ENETDOWN;
	uint16_t bd_index = (uint16_t)si.bd_index;
	if (plain) {
		m->m_pkthdr.fwdidx = sender->ifl_index;
	} else {
		if (bd_index == 0) {
			const struct vpls_rtb_aux *a = rtb != nullptr ? vpls_rtb_aux_of(rtb) : nullptr;
			bd_index = a != nullptr ? a->rtb_vpls_default_bd : VPLS_BD_NONE;
		}
		if (bd_index == VPLS_BD_NONE || bd_lookup_index(bd_index) == nullptr)
			return ENETDOWN;
		int e = vpls_prepend_mcast_cookie(mp, bd_index, (si.flags & SEND_FLOOD2) ? 2 : 1, out, si.cookie_arg);
		if (e != 0)
			return e;
		m = *mp;
		uint32_t v = TTP_PROTO_VPLS;
		if (add_tag(m, PACKET_TAG_VPLS_TTP, &v, 4) != 0)
			return ENOBUFS;
		m->m_flags |= M_VPLS_FLOODED;
		if ((si.flags & SEND_TAG97) && add_tag(m, PACKET_TAG_VPLS_VAL97, &si.val97, 1) != 0)
			return ENOBUFS;
		m->m_pkthdr.fwdidx = out != nullptr ? out->ifl_index : sender->ifl_index;
	}
	if (ether_dev_of(sender->ifl_dev) != nullptr) {
		if (plain && si.bd_index != 0 && bd_index != VPLS_BD_NONE) {
			if (bd_lookup_index(bd_index) == nullptr) {
				log(LOG_ERR, "%s: invalid Bridge Domain index%d \n", "vpls_output", (int)bd_index);
				return ENETDOWN;
			}
			if (add_tag(m, PACKET_TAG_VPLS_BD_INDEX, &bd_index, 2) != 0) {
				log(LOG_ERR, "%s: Unable to allocate mbug tag for BD index\n", "vpls_output");
				return ENOBUFS;
			}
		}
		if (plain) {
			struct vpls_iff_aux *a = vpls_iff_aux_lookup(sender->ifl_index);
			uint32_t w[4] = { 0x1, a != nullptr && a->viff_has_default_bd ? 0u : 1u, bd_index, 0 };
			if (add_tag(m, PACKET_TAG_VPLS_L2INFO, w, sizeof(w)) != 0)
				return ENOBUFS;
		}
		*mp = nullptr;
		return ether_output_frame(sender, m);
	}
	if (!plain && vpls_hw_vectors.vhw_output != nullptr) {
		*mp = nullptr;
		return vpls_hw_vectors.vhw_output(m);
	}
	// a label-switched or tunnel unit sends out of its pseudowire
	uint8_t media = sender->ifl_dev->ifd_media.ifm_type;
	if (media == IRB_FWD_MEDIA_LSI || media == IRB_FWD_MEDIA_VT) {
		*mp = nullptr;
		m->m_nextpkt = nullptr;
		return vpls_iff_ve_interface_fwd(sender->ifl_index, m, 2, ETHER_HDR_LEN, bd_index);
	}
	return ENETDOWN;
}

int vpls_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control,
    struct thread *)
{
	int r = sotovplscb(so) == nullptr ? EINVAL : vpls_send(&m, control);
	if (control != nullptr)
		m_freem(control);
	if (m != nullptr)
		m_freem(m);
	return r;
}

int vpls_usr_attach(struct socket *so, int, struct thread *td)
{
	if (so->so_type != SOCK_RAW || sotovplscb(so) != nullptr)
		return EINVAL;
	// what arrives inside every instance is for the privileged daemons only
	if (td != nullptr) {
		int error = priv_check(td, PRIV_NET_RAW);
		if (error != 0)
			return error;
	}
	auto *cb = static_cast<struct vpls_cb *>(malloc(sizeof(struct vpls_cb), M_PCB, M_NOWAIT | M_ZERO));
	if (cb == nullptr)
		return ENOBUFS;
	cb->vcb_socket = so;
	so->so_pcb = cb;
	cb->vcb_next = vpls_cb_list;
	if (vpls_cb_list != nullptr)
		vpls_cb_list->vcb_prevp = &cb->vcb_next;
	cb->vcb_prevp = &vpls_cb_list;
	vpls_cb_list = cb;
	// frames go where their records say: the socket needs no peer
	soisconnected(so);
	return soreserve(so, VPLS_SPACE, VPLS_SPACE);
}

void vpls_usr_detach(struct socket *so)
{
	if (struct vpls_cb *cb = sotovplscb(so))
		cb_unlink_free(cb);
}

void vpls_usr_abort(struct socket *so)
{
	soisdisconnected(so);
	vpls_usr_detach(so);
}

int vpls_usr_shutdown(struct socket *so)
{
	if (sotovplscb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int vpls_usr_sense(struct socket *so, struct stat *) { return sotovplscb(so) == nullptr ? EINVAL : 0; }

// Closing a socket disconnects it; that is no failure. There is no peer to
// leave, so the socket stays as it is: a refused connect (which the socket
// layer disconnects first) must not stop its sending and receiving.
int vpls_usr_disconnect(struct socket *so) { return sotovplscb(so) == nullptr ? EINVAL : 0; }

int table_insert(struct vpls_cb *cb, uint16_t tid)
{
	if (rt_table_get(AF_VPLS, tid) == nullptr)
		return 0;
	if (cb->vcb_tables == nullptr) {
		struct itable_params p = { 1, 0, 0, 1, 0 };
		if ((cb->vcb_tables = itable16_create(&p)) == nullptr) {
			log(LOG_ERR, "%s Could not create itable!\n", "vpls_vpn_table_insert");
			return ENOBUFS;
		}
	}
	if (itable16_lookup(cb->vcb_tables, &tid) != nullptr)
		return 0;
	if (itable16_insert(cb->vcb_tables, cb, &tid) != 0)
		return ENOBUFS;
	cb->vcb_ntables++;
	return 0;
}

void table_remove(struct vpls_cb *cb, uint16_t tid)
{
	if (cb->vcb_tables == nullptr || itable16_lookup(cb->vcb_tables, &tid) == nullptr)
		return;
	itable16_remove(cb->vcb_tables, &tid);
	if (--cb->vcb_ntables == 0) {
		(void)itable16_destroy(cb->vcb_tables);
		cb->vcb_tables = nullptr;
	}
}

} // namespace

int vpls_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct vpls_cb *cb = sotovplscb(so);
	if (cb == nullptr)
		return EINVAL;
	if (sopt->sopt_dir != SOPT_GET && sopt->sopt_dir != SOPT_SET)
		return ENOPROTOOPT;
	uint32_t bit = 0;
	switch (sopt->sopt_name) {
	case VPLS_OPT_L2INFO: bit = VPLS_CB_L2INFO; break;
	case VPLS_OPT_ANY_TABLE: bit = VPLS_CB_ANY_TABLE; break;
	case VPLS_OPT_CMSG31: bit = VPLS_CB_CMSG31; break;
	case VPLS_OPT_CMSG32: bit = VPLS_CB_CMSG32; break;
	case VPLS_OPT_TABLE: case VPLS_OPT_AF: case VPLS_OPT_PROTO: case VPLS_OPT_SUBKEY: break;
	case VPLS_OPT_TABLE_ADD: case VPLS_OPT_TABLE_DEL:
		if (sopt->sopt_dir == SOPT_GET)
			return EINVAL;
		break;
	default: return EINVAL;
	}
	int32_t v = 0;
	if (sopt->sopt_dir == SOPT_GET) {
		switch (sopt->sopt_name) {
		case VPLS_OPT_TABLE: v = cb->vcb_rtbid; break;
		case VPLS_OPT_AF: v = cb->vcb_af; break;
		case VPLS_OPT_PROTO: v = cb->vcb_proto; break;
		case VPLS_OPT_SUBKEY: v = cb->vcb_subkey; break;
		default: v = (cb->vcb_flags & bit) ? 1 : 0; break;
		}
		return sooptcopyout(sopt, &v, sizeof(v));
	}
	int error = sooptcopyin(sopt, &v, sizeof(v), sizeof(v));
	if (error != 0)
		return error;
	switch (sopt->sopt_name) {
	case VPLS_OPT_TABLE:
	case VPLS_OPT_AF:
	case VPLS_OPT_PROTO:
		// 16-bit table ids, 8-bit protocols: what does not fit is refused
		if (v < 0 || (sopt->sopt_name == VPLS_OPT_TABLE && v > 0xffff) ||
		    (sopt->sopt_name == VPLS_OPT_PROTO && v > 0xff))
			return EINVAL;
		if (sopt->sopt_name == VPLS_OPT_TABLE)
			cb->vcb_rtbid = (uint16_t)v;
		else if (sopt->sopt_name == VPLS_OPT_AF)
			cb->vcb_af = v;
		else
			cb->vcb_proto = v;
		return 0;
	case VPLS_OPT_SUBKEY:
		if (v < 1 || v > 0xffff)
			return EINVAL;
		cb->vcb_subkey = (uint16_t)v;
		return 0;
	case VPLS_OPT_TABLE_ADD: return table_insert(cb, (uint16_t)v);
	case VPLS_OPT_TABLE_DEL: table_remove(cb, (uint16_t)v); return 0;
	default:
		if (v != 0)
			cb->vcb_flags |= bit;
		else
			cb->vcb_flags &= ~bit;
		return 0;
	}
}

int vpls_proto_input(struct mbuf *m, int, int af, const struct ip_pkt_key *key)
{
	uint8_t proto = key->proto;
	uint16_t subkey = be16dec(key->l4);
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	struct rtb *rtb = vpls_table_of(ifl);
	struct vpls_cb *last = nullptr;
	for (struct vpls_cb *cb = vpls_cb_list; cb != nullptr; cb = cb->vcb_next) {
		if (!matches(cb, rtb, af, proto, subkey, key->l4[0]))
			continue;
		if (last != nullptr) {
			struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
			if (n != nullptr)
				deliver(last, n);
		}
		last = cb;
	}
	if (last == nullptr)
		return 0;
	deliver(last, m);
	return 1;
}

void vpls_domain_init(void) { vpls_cb_list = nullptr; }

// What a raw socket without peers cannot do.
int vpls_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int vpls_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int vpls_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int vpls_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int vpls_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

struct pr_usrreqs vpls_usrreqs = {
	.pru_leading = {},
	.pru_abort = vpls_usr_abort,
	.pru_accept = vpls_usr_accept,
	.pru_attach = vpls_usr_attach,
	.pru_bind = vpls_usr_bind,
	.pru_connect = vpls_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = vpls_usr_control,
	.pru_detach = vpls_usr_detach,
	.pru_disconnect = vpls_usr_disconnect,
	.pru_listen = vpls_usr_listen,
	.pru_peeraddr = vpls_usr_peeraddr,
	.pru_rcvd = vpls_usr_rcvd,
	.pru_rcvoob = vpls_usr_rcvoob,
	.pru_send = vpls_usr_send,
	.pru_sense = vpls_usr_sense,
	.pru_shutdown = vpls_usr_shutdown,
	.pru_sockaddr = vpls_usr_sockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

namespace {

struct protosw vplssw[] = {
	{ .pr_type = SOCK_RAW, .pr_domain = &vplsdomain, .pr_protocol = 0, .pr_flags = PR_ATOMIC,
		.pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = vpls_ctloutput,
		.pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
		.pr_drain = nullptr, .pr_usrreqs = &vpls_usrreqs },
};

} // namespace

struct domain vplsdomain = {
	.dom_family = AF_VPLS,
	.dom_name = "vpls-domain",
	.dom_init = vpls_domain_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = vplssw,
	.dom_protoswNPROTOSW = &vplssw[1],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(vpls);
