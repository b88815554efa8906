// ISO addresses and the helpers shared by ES-IS and CLNP.
#include "sys/net/tunnel/if_lt.h"
#include "sys/netiso/iso.h"
#include "sys/net/netisr.h"

#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

const struct iso_sockaddr blank_siso = { ISO_SOCKADDR_SIZE, AF_ISO_FAMILY, 0, 0, 0, {}, {} };

int iso_addrmatch1(const struct iso_nsap *a, const struct iso_nsap *b)
{
	if (a->isoa_len != b->isoa_len || a->isoa_len > ISO_NSAP_MAXLEN)
		return 0;
	return memcmp(a->isoa_genaddr, b->isoa_genaddr, a->isoa_len) == 0 ? 1 : 0;
}

int iso_addrmatch(const struct iso_sockaddr *sa, const struct iso_sockaddr *sb)
{
	return iso_addrmatch1(&sa->siso_addr, &sb->siso_addr);
}

namespace {

// Running sums over the first n bytes of the chain; false when it is shorter.
bool fletcher(const struct mbuf *m, int n, int32_t *c0p, int32_t *c1p)
{
	int32_t c0 = 0, c1 = 0;
	for (; m != nullptr && n > 0; m = m->m_next) {
		const auto *p = mtod(m, const uint8_t *);
		int k = m->m_len < n ? m->m_len : n;
		for (int i = 0; i < k; i++) {
			c0 += p[i];
			c1 += c0;
			// keep the sums small: a long chain would overflow 32 bits
			if (c1 >= (1 << 30)) {
				c0 %= 255;
				c1 %= 255;
			}
		}
		n -= k;
	}
	*c0p = c0 % 255;
	*c1p = c1 % 255;
	return n <= 0;
}

uint8_t *byte_at(struct mbuf *m, int off)
{
	for (; m != nullptr; m = m->m_next) {
		if (off < m->m_len)
			return mtod(m, uint8_t *) + off;
		off -= m->m_len;
	}
	return nullptr;
}

} // namespace

int iso_check_csum(const struct mbuf *m, int len)
{
	if (len <= 0)
		return 0;
	int32_t c0, c1;
	fletcher(m, len, &c0, &c1);
	return c0 == 0 && c1 == 0 ? 0 : (int)((c0 << 8) | c1);
}

void iso_gen_csum(struct mbuf *m, int off, int len)
{
	uint8_t *x = byte_at(m, off), *y = byte_at(m, off + 1);
	// both bytes must lie inside the summed range of the chain
	if (x == nullptr || y == nullptr || off < 0 || off + 2 > len)
		return;
	*x = 0;
	*y = 0;
	int32_t c0, c1;
	if (!fletcher(m, len, &c0, &c1))
		return;
	int32_t cx = ((len - off - 1) * c0 - c1) % 255;
	if (cx <= 0)
		cx += 255;
	int32_t cy = (-(cx + c0)) % 255;
	if (cy <= 0)
		cy += 255;
	*x = (uint8_t)cx;
	*y = (uint8_t)cy;
}

int m_datalen(const struct mbuf *m)
{
	int n = 0;
	for (; m != nullptr; m = m->m_next)
		n += m->m_len;
	return n;
}

int m_compress(struct mbuf *m, struct mbuf **out)
{
	*out = m;
	if (m == nullptr)
		return 0;
	if (m->m_next == nullptr)
		return m->m_len;
	struct mbuf *head = m_get(M_NOWAIT, MT_DATA), *tail = head;
	if (head == nullptr)
		return -1;
	head->m_len = 0;
	int total = 0;
	for (struct mbuf *s = m; s != nullptr; s = s->m_next) {
		int off = 0;
		while (off < s->m_len) {
			int room = MLEN - (int)(tail->m_data - tail->m_dat) - tail->m_len;
			if (room == 0) {
				struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
				if (n == nullptr) {
					m_freem(head);
					return -1;
				}
				n->m_len = 0;
				tail->m_next = n;
				tail = n;
				continue;
			}
			int k = s->m_len - off < room ? s->m_len - off : room;
			memcpy(mtod(tail, char *) + tail->m_len, mtod(s, char *) + off, (size_t)k);
			tail->m_len += k;
			off += k;
			total += k;
		}
	}
	m_freem(m);
	*out = head;
	return total;
}

// The 802.2 group addresses an ISO family on a LAN unit receives: all end
// systems, all intermediate systems, all level-1 and all level-2 IS.
const uint8_t all_es_snpa[6] = { 0x09, 0x00, 0x2b, 0x00, 0x00, 0x04 };
const uint8_t all_is_snpa[6] = { 0x09, 0x00, 0x2b, 0x00, 0x00, 0x05 };
const uint8_t all_l1is_snpa[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x14 };
const uint8_t all_l2is_snpa[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x15 };
const uint8_t *const iso_mcaddrlist[ISO_NGROUPS] = { all_es_snpa, all_is_snpa, all_l1is_snpa, all_l2is_snpa };

int iso_i802_filter_add(struct ifl_t *ifl)
{
	for (int i = 0; i < ISO_NGROUPS; i++)
		if (int e = ifd_filter_add(ifl->ifl_dev, ifl, I802_FULL_LEN, iso_mcaddrlist[i]); e != 0) {
			while (--i >= 0)
				(void)ifd_filter_remove(ifl->ifl_dev, ifl, I802_FULL_LEN, iso_mcaddrlist[i]);
			return e;
		}
	return 0;
}

void iso_i802_filter_remove(struct ifl_t *ifl)
{
	for (int i = 0; i < ISO_NGROUPS; i++)
		(void)ifd_filter_remove(ifl->ifl_dev, ifl, I802_FULL_LEN, iso_mcaddrlist[i]);
}

// The ISO domain: the ES-IS and IS-IS sockets of the daemons, CLNP and
// raw CLNP sockets.
extern struct pr_usrreqs esis_usrreqs;
extern struct pr_usrreqs rclnp_usrreqs;
extern struct domain isodomain;

namespace {

struct protosw isosw[] = {
	{ .pr_type = SOCK_DGRAM, .pr_domain = &isodomain, .pr_protocol = ISOPROTO_ESIS,
		.pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr,
		.pr_ctloutput = nullptr, .pr_ousrreq = nullptr, .pr_init = esis_init, .pr_fasttimo = nullptr,
		.pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &esis_usrreqs },
	{ .pr_type = SOCK_DGRAM, .pr_domain = &isodomain, .pr_protocol = ISOPROTO_ISIS,
		.pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr,
		.pr_ctloutput = nullptr, .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr,
		.pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &esis_usrreqs },
	{ .pr_type = SOCK_DGRAM, .pr_domain = &isodomain, .pr_protocol = ISOPROTO_CLNP, .pr_flags = 0,
		.pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
		.pr_ousrreq = nullptr, .pr_init = clnp_init, .pr_fasttimo = nullptr, .pr_slowtimo = clnp_slowtimo,
		.pr_drain = clnp_drain, .pr_usrreqs = &rclnp_usrreqs },
	{ .pr_type = SOCK_RAW, .pr_domain = &isodomain, .pr_protocol = ISOPROTO_RAW,
		.pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr,
		.pr_ctloutput = rclnp_ctloutput, .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr,
		.pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &rclnp_usrreqs },
};

} // namespace

struct domain isodomain = {
	.dom_family = AF_ISO_FAMILY,
	.dom_name = "iso-domain",
	.dom_init = iso_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = isosw,
	.dom_protoswNPROTOSW = &isosw[sizeof(isosw) / sizeof(isosw[0])],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 48,
	.dom_maxrtkey = 32,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(iso);

void iso_init(void)
{
	ether_iso_iffconfig = iso_ether_iffconfig;
	lt_iso_hooks.ether_procs = &iso_lt_ether_linkprocs;
	lt_iso_hooks.ether_detach = iso_ether_iff_detach;
	ether_iso_input = esis_enqueue;
	clnp_recv_input_hook = clnp_recv_input;
	rclnp_init();
	iso_gre_init();
	iso_sppp_init();
	iso_fr_init();
	iso_atm_init();
	iso_lsi_init();
}

// ---- The one next hop of point-to-point and bundle units, and label next
// hops over it.

#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/nettag/tag.h"

static_assert(sizeof(struct iso_sockaddr) <= TAG_ISO_GW_MAX, "a label next hop keeps a whole gateway");

int iso_unit_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (int e = in_tun_nhrequest(iff, args, ops); e != 0 || a->tag == nullptr)
		return e;
	struct rnh_t *nh = *a->out;
	*a->out = nullptr;
	return tag_if_nhrequest_iso(iff, nh, a->gateway, a->out, a->tag);
}

int iso_unit_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh))
		tag_nhfree1(nh);
	else
		rnh_iff_nhfree(nh);
	return 0;
}

void iso_unit_release(struct iff_t *iff)
{
	tag_iff_nhdelete(iff);
	rnh_iff_own_nh_release(iff);
}
