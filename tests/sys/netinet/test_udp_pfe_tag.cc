// The forwarding-engine tag of locally sent packets: what the output hook
// puts in it, what an older or a sender's tag keeps, a tag on every
// fragment with its own length, and the tag a send message naming the
// outgoing unit makes.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;
using arptest::ip;

namespace {

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

struct pfe_tag *tag_of(struct mbuf *m)
{
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, nullptr);
	return t != nullptr ? static_cast<struct pfe_tag *>(m_tag_data(t)) : nullptr;
}

// A packet of protocol proto (UDP to dport) to 192.0.2.7.
struct mbuf *packet(uint8_t proto, uint16_t dport = 0, int len = 60)
{
	struct mbuf *m = ip_packet(ip(192, 0, 2, 7), len);
	uint8_t *p = mtod(m, uint8_t *);
	p[9] = proto;
	if (m->m_len < 24)
		m = m_pullup(m, 24);
	be16enc(mtod(m, uint8_t *) + 22, dport);
	return m;
}

// The tags of the frames the Ethernet port sent.
struct sent_tags {
	int n;
	bool tagged[8];
	struct pfe_tag tag[8];
};
sent_tags S;

int keep_tags(struct ether_dev *, struct mbuf *m)
{
	if (S.n < 8) {
		struct pfe_tag *t = tag_of(m);
		S.tagged[S.n] = t != nullptr;
		if (t != nullptr)
			S.tag[S.n] = *t;
		S.n++;
	}
	m_freem(m);
	return 0;
}

// The product decides whether ip_init installs the hooks.
struct product {
	uint32_t saved = qzv_product_type;
	explicit product(uint32_t type)
	{
		qzv_product_type = type;
		ip_init_platform_tags();
	}
	~product()
	{
		qzv_product_type = saved;
		ip_init_platform_tags();
	}
};

} // namespace

// Fields of a new tag, by what the packet, the flags, the route's next hop
// and the sending block say.
KTEST(PfeTag, OutputBuildsTheTag)
{
	make(1500);
	struct inpcb inp = {};
	inp.inp_ifl_idx = 77;
	struct rnh_t bcast = {}, uni = {};
	bcast.rnh_type = 11;
	uni.rnh_type = 2;
	uni.rnh_fwd_flags = 0x800000;
	struct rtentry rt_b = {}, rt_u = {};
	rt_b.rt_nh = &bcast;
	rt_u.rt_nh = &uni;
	struct tag_case {
		const char *name;
		uint8_t proto;
		uint16_t dport;
		int flags;
		struct rtentry *rt;
		struct inpcb *pcb;
		uint8_t want_flags;
		uint32_t want_in_ifl;
	} cases[] = {
		{ "ICMP routed to its unit", 1, 0, 0x10, nullptr, nullptr, 0x02, 0xffffffffu },
		{ "RSVP routed to its unit", 46, 0, 0x10, nullptr, &inp, 0x02, 77 },
		{ "LSP ping routed to its unit", 17, 3503, 0x10, nullptr, nullptr, 0x02, 0xffffffffu },
		{ "other UDP routed to its unit", 17, 53, 0x10, nullptr, nullptr, 0, 0xffffffffu },
		{ "ICMP routed", 1, 0, 0, nullptr, &inp, 0, 77 },
		{ "broadcast next hop", 17, 53, 0, &rt_b, nullptr, 0x04, 0xffffffffu },
		{ "unicast next hop with engine flags", 17, 53, 0, &rt_u, nullptr, 0x04, 0xffffffffu },
	};
	for (const tag_case &c : cases) {
		struct mbuf *m = packet(c.proto, c.dport, 60);
		struct m_tag *t = usp_add_update_pfe_tag(m, W.rtb, c.rt, c.flags, c.pcb, AF_INET);
		KT_ASSERT_TRUE(t != nullptr);
		struct pfe_tag *p = tag_of(m);
		KT_ASSERT_TRUE(p == m_tag_data(t));
		KT_EXPECT_EQ(p->tag_magic, PFE_TAG_MAGIC);
		KT_EXPECT_EQ(p->flags, c.want_flags);
		KT_EXPECT_EQ(p->in_ifl, c.want_in_ifl);
		KT_EXPECT_EQ(p->out_ifl, 0xffffffffu);
		KT_EXPECT_EQ(p->ip_len, 60u);
		KT_EXPECT_EQ(p->rtbl_idx, (uint32_t)W.rtb->rtb_id);
		KT_EXPECT_EQ(p->flags2, 0);
		m_freem(m);
	}
	// Only IPv4 and IPv6.
	struct mbuf *m = packet(17, 53);
	KT_EXPECT_TRUE(usp_add_update_pfe_tag(m, W.rtb, nullptr, 0, nullptr, 17) == nullptr);
	KT_EXPECT_TRUE(tag_of(m) == nullptr);
	// A socket that does not look routes up, where the platform says so.
	inp.inp_flags3 = INP_NO_RTLOOKUP;
	pfe_tag_no_rtlookup_cap = 1;
	KT_ASSERT_TRUE(usp_add_update_pfe_tag(m, W.rtb, nullptr, 0, &inp, AF_INET) != nullptr);
	KT_EXPECT_EQ(tag_of(m)->flags2, 4);
	pfe_tag_no_rtlookup_cap = 0;
	m_freem(m);
	// IPv6: the payload length + 40, and the transport's protocol tag 6.
	struct mbuf *m6 = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t h6[48] = { 0x60 };
	be16enc(h6 + 4, 8);
	h6[6] = 17;
	m_append(m6, sizeof(h6), h6);
	m6->m_pkthdr.len = sizeof(h6);
	KT_ASSERT_TRUE(usp_add_update_pfe_tag(m6, nullptr, nullptr, 0, nullptr, AF_INET6) != nullptr);
	KT_EXPECT_EQ(tag_of(m6)->ip_len, 48u);
	KT_EXPECT_EQ(tag_of(m6)->rtbl_idx, 0u);
	struct m_tag *pt = m_tag_locate(m6, MTAG_ABI_COMPAT, PACKET_TAG_TTP_PROTO, nullptr);
	KT_ASSERT_TRUE(pt != nullptr);
	KT_EXPECT_EQ(*static_cast<uint32_t *>(m_tag_data(pt)), TTP_PROTO_IPV6);
	m_freem(m6);
}

// A tag already on the packet: the older layout is rebuilt (its word at
// 16 moves to 20), a sender's own keeps what it says and is brought up
// to date; a tag too short for the record is left alone.
KTEST(PfeTag, TagsAlreadyOnThePacket)
{
	make(1500);
	struct inpcb inp = {};
	inp.inp_ifl_idx = 9;
	const uint32_t magics[] = { PFE_TAG_MAGIC_OLD, PFE_TAG_MAGIC };
	for (uint32_t magic : magics) {
		struct mbuf *m = packet(17, 53, 100);
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, sizeof(struct pfe_tag) + 4, M_WAITOK);
		auto *p = static_cast<struct pfe_tag *>(m_tag_data(t));
		memset(p, 0, sizeof(*p));
		p->tag_magic = magic;
		p->ext_len = 4;
		p->rsvd16 = 0x55;
		p->out_ifl = 5;
		p->in_ifl = 0xffffffffu;
		p->rtbl_idx = 3;
		m_tag_prepend(m, t);
		KT_ASSERT_TRUE(usp_add_update_pfe_tag(m, W.rtb, nullptr, 0, &inp, AF_INET) == t);
		KT_EXPECT_EQ(p->tag_magic, PFE_TAG_MAGIC);
		KT_EXPECT_EQ(p->ext_len, 0);
		KT_EXPECT_EQ(p->ip_len, 100u);
		KT_EXPECT_EQ(p->in_ifl, 9u);
		if (magic == PFE_TAG_MAGIC_OLD) {
			KT_EXPECT_EQ(p->rsvd16, 0u);
			KT_EXPECT_EQ(p->rsvd20, 0x55u);
			KT_EXPECT_EQ(p->out_ifl, 0xffffffffu);
			KT_EXPECT_EQ(p->rtbl_idx, (uint32_t)W.rtb->rtb_id);
		} else {
			KT_EXPECT_EQ(p->rsvd16, 0x55u);
			KT_EXPECT_EQ(p->out_ifl, 5u);
			KT_EXPECT_EQ(p->rtbl_idx, 3u);   // a table already named stays
		}
		m_freem(m);
	}
	struct mbuf *m = packet(17, 53);
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, 8, M_WAITOK);
	memset(m_tag_data(t), 0, 8);
	m_tag_prepend(m, t);
	KT_EXPECT_TRUE(usp_add_update_pfe_tag(m, W.rtb, nullptr, 0, nullptr, AF_INET) == nullptr);
	m_freem(m);
}

// On a product whose engines take the tag, ip_output tags the packet and
// the Ethernet output's fragments each carry a copy with their own
// length; a send message naming the outgoing unit made the tag first.
// Elsewhere no packet is tagged.
KTEST(PfeTag, OutputAndFragmentsOnATaggingProduct)
{
	make(1500);
	W.ed.ed_output = keep_tags;
	sdl l2(nbr_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 7), l2.b), 0);
	memset(&S, 0, sizeof(S));
	{
		product p(52);
		KT_ASSERT_TRUE(ip_output_platform_dependent_pfe_tag_handler == usp_add_update_pfe_tag);
		struct inpcb inp = {};
		inp.inp_ifl_idx = 31;
		KT_ASSERT_EQ(ip_output(packet(17, 53, 3000), W.rtb, nullptr, 0, &inp), 0);
		KT_ASSERT_EQ(S.n, 3);
		const uint32_t lens[3] = { 1500, 1500, 40 };
		for (int i = 0; i < 3; i++) {
			KT_ASSERT_TRUE(S.tagged[i]);
			KT_EXPECT_EQ(S.tag[i].tag_magic, PFE_TAG_MAGIC);
			KT_EXPECT_EQ(S.tag[i].ip_len, lens[i]);
			KT_EXPECT_EQ(S.tag[i].in_ifl, 31u);
		}
		// Message 107 names unit 42: the tag made from it keeps the unit
		// through the output hook.
		uint8_t cm[20] = {};
		le32enc(cm, 20);
		le32enc(cm + 8, 107);
		cm[12] = 8;
		cm[13] = 18;
		le32enc(cm + 16, 42);
		struct mbuf *control = m_get(M_WAITOK, MT_CONTROL);
		memcpy(mtod(control, uint8_t *), cm, sizeof(cm));
		control->m_len = sizeof(cm);
		struct mbuf *m = packet(1, 0, 80);
		KT_ASSERT_EQ(parse_cmsg_to_mtag(control, m, nullptr, 0), 0);
		KT_ASSERT_TRUE(tag_of(m) != nullptr);
		KT_EXPECT_EQ(tag_of(m)->out_ifl, 42u);
		KT_EXPECT_EQ(tag_of(m)->flags, 0);
		m_freem(control);
		KT_ASSERT_EQ(ip_output(m, W.rtb, nullptr, 0, nullptr), 0);
		KT_ASSERT_EQ(S.n, 4);
		KT_ASSERT_TRUE(S.tagged[3]);
		KT_EXPECT_EQ(S.tag[3].out_ifl, 42u);
		KT_EXPECT_EQ(S.tag[3].ip_len, 80u);
		KT_EXPECT_EQ(S.tag[3].in_ifl, 0xffffffffu);
		// An IPv6 packet-info message of the older form names its unit at
		// byte 28; with a label stack and do-not-route the tag marks a
		// control packet; other messages make no tag.
		uint8_t pi[32] = {};
		le32enc(pi, 32);
		le32enc(pi + 4, 41);
		le32enc(pi + 8, 19);
		le32enc(pi + 28, 43);
		const uint8_t labels[4] = {};
		struct mbuf *m2 = packet(17, 53);
		KT_ASSERT_EQ(usp_parse_cmsg_to_pfe_tag(pi, nullptr, m2, labels, SO_DONTROUTE), 0);
		KT_ASSERT_TRUE(tag_of(m2) != nullptr);
		KT_EXPECT_EQ(tag_of(m2)->out_ifl, 43u);
		KT_EXPECT_EQ(tag_of(m2)->flags, PFE_TAG_F_CONTROL);
		m_freem(m2);
		le32enc(pi + 8, 20);
		m2 = packet(17, 53);
		KT_ASSERT_EQ(usp_parse_cmsg_to_pfe_tag(pi, nullptr, m2, labels, SO_DONTROUTE), 0);
		KT_EXPECT_TRUE(tag_of(m2) == nullptr);
		m_freem(m2);
	}
	// The test board's own product takes no tags.
	KT_EXPECT_TRUE(ip_output_platform_dependent_pfe_tag_handler == nullptr);
	KT_ASSERT_EQ(ip_output(packet(17, 53, 100), W.rtb, nullptr, 0, nullptr), 0);
	KT_ASSERT_EQ(S.n, 5);
	KT_EXPECT_FALSE(S.tagged[4]);
}

// IPv6 on a tagging product: the packet's tag goes to every fragment with
// the fragment's own length, each marked as IPv6 for the transport.
KTEST(PfeTag, Ipv6FragmentsCarryTheTag)
{
	product p(52);
	KT_ASSERT_TRUE(ip_fragment_platform_dependent_pfe_tag_handler == usp_add_update_pfe_tag_in_ip_frag);
	uint8_t pkt[3000] = {};
	pkt[0] = 0x60;
	be16enc(pkt + 4, sizeof(pkt) - 40);
	pkt[6] = 17;
	pkt[7] = 64;
	pkt[8] = 0x20;
	pkt[9] = 0x01;
	pkt[10] = 0x0d;
	pkt[11] = 0xb8;
	memcpy(pkt + 24, pkt + 8, 4);
	pkt[23] = 1;
	pkt[39] = 2;
	struct mbuf *m = m_devget((char *)pkt, sizeof(pkt), 0, 0, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	KT_ASSERT_TRUE(usp_add_update_pfe_tag(m, nullptr, nullptr, 0, nullptr, AF_INET6) != nullptr);
	const uint8_t eh[14] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xdd };
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(ip6_fragment(m, 1280, sizeof(eh), eh, &list), 0);
	int n = 0;
	uint32_t total = 0;
	for (struct mbuf *f = list; f != nullptr; f = f->m_nextpkt, n++) {
		struct pfe_tag *t = tag_of(f);
		KT_ASSERT_TRUE(t != nullptr);
		KT_EXPECT_EQ(t->tag_magic, PFE_TAG_MAGIC);
		KT_EXPECT_EQ(t->ip_len, (uint32_t)f->m_pkthdr.len - 14);
		struct m_tag *ttp = m_tag_locate(f, MTAG_ABI_COMPAT, PACKET_TAG_TTP_PROTO, nullptr);
		KT_ASSERT_TRUE(ttp != nullptr);
		KT_EXPECT_EQ(*static_cast<uint32_t *>(m_tag_data(ttp)), 6u);
		total += t->ip_len - 48;
	}
	KT_EXPECT_EQ(n, 3);
	KT_EXPECT_EQ(total, (uint32_t)sizeof(pkt) - 40);
	while (list != nullptr) {
		struct mbuf *next = list->m_nextpkt;
		m_freem(list);
		list = next;
	}
}

// The layer-3 output hook of the products whose engines take packet tags:
// installed for those products only; it marks every packet but ICMP that
// leaves through a next hop on a device with a device type.
KTEST(PfeTag, LayerThreeOutputHookOfTaggingProducts)
{
	arptest::make();
	{
		product tagging(52);
		KT_EXPECT_TRUE(ip_platform_dependent == ip_l3output_required);
	}
	{
		product plain(1);
		KT_EXPECT_TRUE(ip_platform_dependent == nullptr);
	}
	struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
	nh->rnh_iff = arptest::W.iff;
	struct {
		uint16_t porttype;
		uint8_t proto;
		bool marked;
	} cases[] = { { 0, IPPROTO_UDP, false }, { 1, IPPROTO_UDP, true }, { 1, IPPROTO_ICMP, false } };
	struct ifd_t *dev = arptest::W.dev;
	const uint16_t pt = dev->ifd_media.ifm_porttype;
	for (const auto &c : cases) {
		dev->ifd_media.ifm_porttype = c.porttype;
		struct mbuf *m = arptest::ip_packet(arptest::ip(198, 51, 100, 9), 28);
		mtod(m, struct ip *)->ip_p = c.proto;
		KT_EXPECT_EQ(ip_l3output_required(m, nh), 0);
		KT_EXPECT_EQ((m->m_flags & TTP_MF_L3) != 0, c.marked);
		m_freem(m);
	}
	dev->ifd_media.ifm_porttype = pt;
	KT_EXPECT_EQ(ip_l3output_required(nullptr, nh), 0);
}
