// Control messages of IPv4 sends: the walk's length rules, source
// addresses and who may set them, tables, units and IP options, on the ARP
// fixture's unit (192.0.2.1/24).
#include <initializer_list>

#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/ucred.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

// One control buffer of messages, each {level, type, data}; len_override
// replaces a message's length field when not 0.
struct msg {
	int32_t level, type;
	std::initializer_list<uint8_t> data;
	uint32_t len_override;
};

struct mbuf *control_of(std::initializer_list<msg> msgs)
{
	struct mbuf *m = m_get(M_WAITOK, MT_CONTROL);
	uint8_t *p = mtod(m, uint8_t *);
	int off = 0;
	for (const msg &x : msgs) {
		uint32_t len = 12 + (uint32_t)x.data.size();
		uint32_t put = x.len_override != 0 ? x.len_override : len;
		memcpy(p + off, &put, 4);
		memcpy(p + off + 4, &x.level, 4);
		memcpy(p + off + 8, &x.type, 4);
		int i = 0;
		for (uint8_t b : x.data)
			p[off + 12 + i++] = b;
		off += (int)((len + 3) & ~3u);
	}
	m->m_len = off;
	return m;
}


} // namespace

KTEST(IpControl, SendMessagesParsed)
{
	arptest::make();
	// the address's next hop delivers locally, as the family's own do
	static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_type = IN_NH_LOCAL;
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(2, &so, 2, 17, thread0.td_ucred, &thread0), 0);
	struct ip_sendctl_in in = { so, 0, 0 };
	struct {
		const char *what;
		struct mbuf *control;
		int error;
		int src_set;
		uint32_t src;      // host order
	} cases[] = {
		{ "a message of 11 bytes", control_of({ { 0, 7, { 192, 0, 2, 1 }, 11 } }), EMSGSIZE, 0, 0 },
		{ "a message past the buffer", control_of({ { 0, 7, { 192, 0, 2, 1 }, 40 } }), EMSGSIZE, 0, 0 },
		{ "a local source", control_of({ { 0, 7, { 192, 0, 2, 1 }, 0 } }), 0, 1, rttest::ip(192, 0, 2, 1) },
		{ "a foreign source of type 7 is ignored", control_of({ { 0, 7, { 198, 51, 100, 1 }, 0 } }), 0, 0, 0 },
		{ "a foreign source of type 24", control_of({ { 0, 24, { 198, 51, 100, 1 }, 0 } }), EADDRNOTAVAIL, 0, 0 },
		{ "source 0 clears it", control_of({ { 0, 24, { 0, 0, 0, 0 }, 0 } }), 0, 1, 0 },
		{ "other levels are skipped", control_of({ { 0xffff, 24, { 198, 51, 100, 1 }, 0 } }), 0, 0, 0 },
		{ "a negative table", control_of({ { 0, 109, { 0xff, 0xff, 0xff, 0xff }, 0 } }), EINVAL, 0, 0 },
		{ "a unit of the wrong family", control_of({ { 0, 107, { 8, 2, 0, 0, 1, 0, 0, 0 }, 0 } }), EINVAL, 0, 0 },
		{ "a unit's address too short", control_of({ { 0, 107, { 7, 18, 0, 0, 1, 0, 0 }, 0 } }), EINVAL, 0, 0 },
		{ "options of 3 bytes", control_of({ { 0, 6, { 3, 0, 0, 0, 7, 3, 4, 0 }, 0 } }), EINVAL, 0, 0 },
		{ "a source route with pointer 5",
		    control_of({ { 0, 6, { 8, 0, 0, 0, 1, 131, 7, 5, 198, 51, 100, 1 }, 0 } }), EINVAL, 0, 0 },
		{ "a parent without a layer-2 address", control_of({ { 0, 129, { 1, 0, 1, 1 }, 0 } }), ENODEV, 0, 0 },
		{ "a parent, tagged", control_of({ { 0, 129, { 1, 0, 0, 1 }, 0 } }), EINVAL, 0, 0 },
	};
	for (auto &c : cases) {
		struct ip_sendctl out;
		KT_EXPECT_EQ(ip_parsecontrol(c.control, &in, &out), c.error);
		if (c.error == 0) {
			KT_EXPECT_EQ(out.src_set, c.src_set);
			KT_EXPECT_EQ(be32dec(&out.src), c.src);
		}
		m_freem(c.control);
	}
	// the table and unit reach the caller
	struct ip_sendctl out;
	uint8_t idx[4];
	memcpy(idx, &W.unit->ifl_index, 4);
	struct mbuf *c = control_of({ { 0, 109, { 0, 0, 0, 0 }, 0 },
	    { 0, 107, { 8, 18, 0, 0, idx[0], idx[1], idx[2], idx[3] }, 0 } });
	KT_EXPECT_EQ(ip_parsecontrol(c, &in, &out), 0);
	KT_EXPECT_EQ(out.table_set, 1);
	KT_EXPECT_EQ(out.out_ifl, W.unit->ifl_index);
	m_freem(c);
	// without a socket, or from a user other than root, no source address
	struct ip_sendctl_in none = { nullptr, 0, 0 };
	c = control_of({ { 0, 7, { 192, 0, 2, 1 }, 0 } });
	KT_EXPECT_EQ(ip_parsecontrol(c, &none, &out), EINVAL);
	struct ucred *root = so->so_cred;
	struct ucred *user = crdup(root);
	user->cr_uid = 500;
	so->so_cred = user;
	KT_EXPECT_EQ(ip_parsecontrol(c, &in, &out), EPERM);
	so->so_cred = root;
	crfree(user);
	m_freem(c);
	soclose(so);
}

namespace {

// A forwarding-engine metadata record: marker, length n, n + 40 bytes in
// all (the tag holds no more).
void meta_record(uint8_t *rec, uint32_t marker, uint16_t n)
{
	memset(rec, 0x5a, n + 40);
	memcpy(rec, &marker, 4);
	memcpy(rec + 4, &n, 2);
}

struct mbuf *tagged_packet(uint32_t marker)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 36, 8 + 40, M_WAITOK);
	meta_record(reinterpret_cast<uint8_t *>(t + 1), marker, 8);
	m_tag_prepend(m, t);
	return m;
}

} // namespace

KTEST(IpControl, MetadataTagsBothWays)
{
	// received with the send marker: no message, the tag stays
	struct mbuf *m = tagged_packet(0x09110114);
	struct mbuf *control = nullptr;
	parse_mtag_to_cmsg(m, &control);
	KT_EXPECT_TRUE(control == nullptr);
	KT_EXPECT_TRUE(m_tag_locate(m, MTAG_ABI_COMPAT, 36, nullptr) != nullptr);
	m_freem(m);
	// with the receive marker: message 119 of n + 52 bytes, the tag gone
	m = tagged_packet(0x09110115);
	parse_mtag_to_cmsg(m, &control);
	KT_ASSERT_TRUE(control != nullptr);
	uint32_t hdr[3];
	memcpy(hdr, mtod(control, uint8_t *), 12);
	KT_EXPECT_EQ(hdr[0], 8u + 52u);
	KT_EXPECT_EQ(hdr[1], 0u);
	KT_EXPECT_EQ(hdr[2], 119u);
	KT_EXPECT_TRUE(m_tag_locate(m, MTAG_ABI_COMPAT, 36, nullptr) == nullptr);
	m_freem(control);
	// a send's message 119 needs the send marker and its whole record
	uint8_t rec[6 + 8 + 40] = {};
	struct {
		uint32_t marker;
		uint32_t len_override;
		int error;
		bool tagged;
	} cases[] = {
		{ 0x09110114, 0, 0, true },
		{ 0x09110115, 0, EINVAL, false },
		{ 0x09110114, 50, EMSGSIZE, false },
	};
	for (auto &c : cases) {
		meta_record(rec, c.marker, 8);
		struct mbuf *cm = m_get(M_WAITOK, MT_CONTROL);
		uint32_t len = c.len_override != 0 ? c.len_override : 12 + (uint32_t)sizeof(rec);
		uint32_t h[3] = { len, 0, 119 };
		memcpy(mtod(cm, uint8_t *), h, 12);
		memcpy(mtod(cm, uint8_t *) + 12, rec, sizeof(rec));
		cm->m_len = 12 + (int)sizeof(rec);
		m = m_gethdr(M_WAITOK, MT_DATA);
		KT_EXPECT_EQ(parse_cmsg_to_mtag(cm, m), c.error);
		KT_EXPECT_EQ(m_tag_locate(m, MTAG_ABI_COMPAT, 36, nullptr) != nullptr, c.tagged);
		m_freem(cm);
		m_freem(m);
	}
	// layer-3 domains 0 and 1 are no domain
	m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(ip_tag_set_rtb_l3domain(m, 1), 0);
	KT_EXPECT_TRUE(m_tag_locate(m, MTAG_ABI_COMPAT, 91, nullptr) == nullptr);
	KT_EXPECT_EQ(ip_tag_set_rtb_l3domain(m, 5), 0);
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, 91, nullptr);
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t id;
	memcpy(&id, t + 1, 4);
	KT_EXPECT_EQ(id, 5u);
	m_freem(m);
}
