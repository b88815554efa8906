// VPLS OAM sends: a bridge domain's OAM packet goes out of one or every
// virtual-Ethernet member through its pseudowire next hop, each copy
// carrying the forwarding hint with the link header length of the domain's
// tagging; a missing domain or family refuses.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_bpf.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"

namespace {

constexpr uint16_t TID = 12;
constexpr uint16_t BD = 20;
constexpr int NVE = 3;

struct sent {
	struct rnh_t *nh;
	struct vpls_ve_fwd_tag hint;
	int len;
	uint8_t b[64];
};

struct oam_world {
	struct ifl_t *ve[NVE], *plain, *bare;
	struct rnh_t *pw[NVE];
	sent out[16];
	int nout;
} W;

int pw_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (W.nout < 16) {
		sent &s = W.out[W.nout++];
		s.nh = nh;
		s.len = m->m_pkthdr.len;
		m_copydata(m, 0, s.len < 64 ? s.len : 64, s.b);
		memset(&s.hint, 0xee, sizeof(s.hint));
		if (struct m_tag *t = m_tag_find(m, PACKET_TAG_VE_FWD, nullptr); t != nullptr && t->m_tag_len == sizeof(s.hint))
			memcpy(&s.hint, m_tag_data(t), sizeof(s.hint));
	}
	m_freem(m);
	return 0;
}

struct ifl_t *unit(const char *name, uint32_t flags)
{
	struct ifd_t *d = iftest::new_ifd(name, 0);
	d->ifd_media.ifm_type = 3;
	KT_EXPECT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = iftest::new_ifl(0);
	KT_EXPECT_EQ(ifl_attach(d, u, 0, 0), 0);
	if (flags != 0xffffffffu) {
		struct iff_t *f = nullptr;
		KT_EXPECT_EQ(kt_vpls_family(u, TID, flags, &f), 0);
	}
	return u;
}

void bind(struct ifl_t *u)
{
	struct ifbdparms p;
	ifbdparms_set_default_values(&p, sizeof(p));
	ifbd_default_key_create(&p.ifbdp_key, u->ifl_index, BD);
	p.ifbdp_key.kind = IFBD_KIND_IF;
	ifbd_t *b = nullptr;
	KT_EXPECT_EQ(vpls_ifbd_config(vpls_iff_aux_lookup(u->ifl_index), 1, &p, &b), 0);
}

struct mbuf *oam_packet(int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = len;
	memset(mtod(m, uint8_t *), 0x45, (size_t)len);
	return m;
}

// A domain of one VLAN tag with three members facing pseudowires, one
// that does not and a unit without a VPLS family.
void make_domain()
{
	memset(&W, 0, sizeof(W));
	KT_ASSERT_EQ(vpls_trunk_table_add(TID, "vpls-oam"), 0);
	struct bd_params bp = kt_bd_params();
	bp.bd_vtag.bv_tpid = 0x8100;
	bp.bd_vtag.bv_outer = 100;   // one tag: an 18-byte link header
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct bridge_domain *bd = nullptr;
	KT_ASSERT_EQ(bd_alloc_index(BD, "oam-bd", TID, &bp, &bd), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	const char *names[NVE] = { "ge-0/2/0", "ge-0/2/1", "ge-0/2/2" };
	for (int i = 0; i < NVE; i++) {
		W.ve[i] = unit(names[i], VPLS_IFF_VE);
		W.pw[i] = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
		KT_ASSERT_TRUE(W.pw[i] != nullptr);
		W.pw[i]->rnh_type = RNH_UNICAST;
		W.pw[i]->rnh_output = pw_output;
		KT_ASSERT_EQ(rnh_attach(W.pw[i]), 0);
		KT_ASSERT_EQ(vpls_iff_set_interface_nh(vpls_iff_aux_lookup(W.ve[i]->ifl_index), W.pw[i], 0), 0);
		bind(W.ve[i]);
	}
	W.plain = unit("ge-0/2/3", 0);   // a member that faces no pseudowire
	bind(W.plain);
	W.bare = unit("ge-0/2/4", 0xffffffffu);   // no VPLS family
}

} // namespace

KTEST(VplsOam, PacketsGoOutOfTheDomainsVirtualEthernetMembers)
{
	mtx_lock(&Giant);
	make_domain();

	// every virtual-Ethernet member gets one copy
	KT_EXPECT_EQ(vpls_oam_xmit(BD, 0, oam_packet(60)), 0);
	KT_ASSERT_EQ(W.nout, NVE);
	for (int i = 0; i < NVE; i++) {
		bool found = false;
		for (int j = 0; j < W.nout; j++)
			found |= W.out[j].nh == W.pw[i];
		KT_EXPECT_TRUE(found);
		KT_EXPECT_EQ(W.out[i].hint.hdr_len, 18u);
		KT_EXPECT_EQ(W.out[i].len, 60);
	}
	// one target alone; a single send leaves the packet to its caller
	W.nout = 0;
	KT_EXPECT_EQ(vpls_oam_xmit(BD, W.ve[1]->ifl_index, oam_packet(60)), 0);
	KT_ASSERT_EQ(W.nout, 1);
	KT_EXPECT_TRUE(W.out[0].nh == W.pw[1]);
	struct mbuf *m = oam_packet(60);
	KT_EXPECT_EQ(vpls_oam_send(W.ve[0]->ifl_index, BD, m), 0);
	KT_EXPECT_EQ(W.nout, 2);
	KT_EXPECT_EQ(m->m_pkthdr.len, 60);
	m_freem(m);
	// refusals: they take the packet
	W.nout = 0;
	KT_EXPECT_EQ(vpls_oam_send(W.ve[0]->ifl_index, 99, oam_packet(60)), ENETDOWN);
	KT_EXPECT_EQ(vpls_oam_send(W.bare->ifl_index, BD, oam_packet(60)), ENOENT);
	KT_EXPECT_EQ(vpls_oam_xmit(99, 0, oam_packet(60)), 0);
	KT_EXPECT_EQ(W.nout, 0);
	// a member without its pseudowire: nothing leaves, the chain is freed
	KT_EXPECT_EQ(vpls_iff_ve_interface_fwd(W.plain->ifl_index, oam_packet(60), 2, 14, BD), ENOENT);
	// a chain through one member: each packet leaves with the hint
	struct mbuf *chain = oam_packet(40);
	chain->m_nextpkt = oam_packet(50);
	KT_EXPECT_EQ(vpls_iff_ve_interface_fwd(W.ve[2]->ifl_index, chain, 2, 22, BD), 0);
	KT_ASSERT_EQ(W.nout, 2);
	KT_EXPECT_EQ(W.out[0].len, 40);
	KT_EXPECT_EQ(W.out[1].len, 50);
	KT_EXPECT_EQ(W.out[1].hint.hdr_len, 22u);
	KT_EXPECT_EQ(W.out[1].hint.flag, 0);   // an untagged unit: its tags are not applied
	mtx_unlock(&Giant);
}

// A forwarded packet is shown to capture on the unit it was received on;
// one sent from here (no receiving unit) is not.
KTEST(VplsOam, ForwardedPacketsAreCapturedOnTheirReceivingUnit)
{
	using namespace ktbpf;
	mtx_lock(&Giant);
	make_domain();
	struct ifd_t *in = W.plain->ifl_dev;
	in->ifd_media.ifm_kind = 3;
	in->ifd_media.ifm_hdrlen = 14;
	mtx_unlock(&Giant);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf7", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, in->ifd_name), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	uint8_t buf[4096];
	const uint8_t *pkt = nullptr;
	uint32_t len = 0;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(vpls_iff_ve_interface_fwd(W.ve[0]->ifl_index, oam_packet(60), 2, 14, BD), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(read_first(fd, buf, sizeof(buf), &pkt, &len), EWOULDBLOCK);
	struct mbuf *m = oam_packet(60);
	m->m_pkthdr.rcvidx = W.plain->ifl_index;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(vpls_iff_ve_interface_fwd(W.ve[0]->ifl_index, m, 2, 14, BD), 0);
	KT_EXPECT_EQ(W.nout, 2);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(read_first(fd, buf, sizeof(buf), &pkt, &len), 0);
	KT_EXPECT_GE(len, 60u);
	KT_EXPECT_EQ(pkt[len - 1], 0x45);
	bpf_close(fd);
}

namespace {

// A raw socket's send with the OAM record: outgoing unit, domain, source, MAC.
int raw_oam_send(struct socket *so, uint32_t out_ifl, uint16_t bd, const uint8_t mac[6], uint32_t src = 0xc0000201)
{
	uint8_t ctl[36] = {};
	le32enc(ctl, sizeof(ctl));
	le32enc(ctl + 4, 0);    // IP level
	le32enc(ctl + 8, 29);   // the VPLS OAM record
	struct ip_vpls_oam rec = {};
	rec.word = out_ifl;
	rec.table = bd;
	be32enc(&rec.addr.s_addr, src);   // 192.0.2.1 unless told
	memcpy(rec.l2, mac, 6);
	memcpy(ctl + 12, &rec, sizeof(rec));
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	memcpy(mtod(c, uint8_t *), ctl, sizeof(ctl));
	c->m_len = sizeof(ctl);
	struct mbuf *m = oam_packet(20);   // a UDP header and payload, as LSP ping writes them
	struct sockaddr_in to = {};
	to.sin_len = sizeof(to);
	to.sin_family = AF_INET_FAMILY;
	be32enc(&to.sin_addr.s_addr, 0x7f000001);
	be16enc(&to.sin_port, 3503);
	return sosend(so, reinterpret_cast<struct sockaddr *>(&to), nullptr, m, c, 0, curthread);
}

} // namespace

// A raw socket's packet or a UDP socket's datagram with the OAM record
// leaves through the domain with the link header of its tagging in front
// of a complete IPv4 header (and UDP's own); a named unit must exist and
// be a pseudowire end. UDP takes its source from the record, the domain's
// table having no IPv4 route to choose one by.
KTEST(VplsOam, RawAndUdpOamPacketsGoIntoTheirDomain)
{
	mtx_lock(&Giant);
	make_domain();
	const uint8_t mac[6] = { 0x01, 0x00, 0x5e, 0x90, 0x00, 0x01 };
	for (int type : { SOCK_RAW, SOCK_DGRAM }) {
		const int udp = type == SOCK_DGRAM ? 8 : 0;
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET_FAMILY, &so, type, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
		KT_EXPECT_EQ(raw_oam_send(so, 0, BD, mac), 0);
		KT_ASSERT_EQ(W.nout, NVE);
		for (int i = 0; i < W.nout; i++) {
			const sent &o = W.out[i];
			KT_EXPECT_EQ(o.len, 18 + 20 + udp + 20);
			KT_EXPECT_EQ(memcmp(o.b, mac, 6), 0);
			KT_EXPECT_EQ(be16dec(o.b + 12), 0x8100);
			KT_EXPECT_EQ(be16dec(o.b + 14), 100);
			KT_EXPECT_EQ(be16dec(o.b + 16), 0x0800);
			const uint8_t *ip = o.b + 18;
			KT_EXPECT_EQ(ip[0], 0x45);
			KT_EXPECT_EQ(ip[9], IPPROTO_UDP);
			KT_EXPECT_EQ(be32dec(ip + 12), 0xc0000201u);
			// the header checksums to zero
			uint32_t sum = 0;
			for (int w = 0; w < 20; w += 2)
				sum += be16dec(ip + w);
			while (sum >> 16)
				sum = (sum & 0xffff) + (sum >> 16);
			KT_EXPECT_EQ(sum, 0xffffu);
			if (udp != 0) {
				KT_EXPECT_EQ(be16dec(ip + 22), 3503);
				KT_EXPECT_EQ(be16dec(ip + 24), 8 + 20);
			}
			KT_EXPECT_EQ(o.hint.hdr_len, 18u);
		}
		W.nout = 0;
		struct {
			uint32_t ifl;
			uint16_t bd;
			uint32_t src;
			int error;
			bool udp_only;
		} refused[] = {
			{ 0, (uint16_t)(BD + 1), 0xc0000201, ENETDOWN, false },
			{ 0x7fff0, BD, 0xc0000201, ENETDOWN, false },
			{ W.ve[0]->ifl_index, BD, 0xc0000201, EOPNOTSUPP, false },
			{ 0, BD, 0, EHOSTUNREACH, true },
		};
		for (const auto &c : refused)
			if (udp != 0 || !c.udp_only)
				KT_EXPECT_EQ(raw_oam_send(so, c.ifl, c.bd, mac, c.src), c.error);
		KT_EXPECT_EQ(W.nout, 0);
		// a label-switched or tunnel unit may be named: it alone sends
		W.ve[0]->ifl_dev->ifd_media.ifm_type = 20;
		KT_EXPECT_EQ(raw_oam_send(so, W.ve[0]->ifl_index, BD, mac), 0);
		KT_ASSERT_EQ(W.nout, 1);
		KT_EXPECT_TRUE(W.out[0].nh == W.pw[0]);
		W.ve[0]->ifl_dev->ifd_media.ifm_type = 3;
		W.nout = 0;
		soclose(so);
	}
	mtx_unlock(&Giant);
}

// IPv4 reaches the domains through the table the bridge fills: emptied, no
// domain exists for an OAM send; with only its output slot, raw packets go
// but UDP, which asks the domain's link header first, is refused.
KTEST(VplsOam, OamSendsReachTheDomainsThroughTheBridgesTable)
{
	mtx_lock(&Giant);
	make_domain();
	const uint8_t mac[6] = { 0x01, 0x00, 0x5e, 0x90, 0x00, 0x02 };
	const struct ip_vpls_oam_ops bridge = ip_vpls_oam_hooks;
	const struct ip_vpls_oam_ops output_only = { nullptr, bridge.output };
	struct {
		const struct ip_vpls_oam_ops *ops;
		int raw_error, udp_error;
	} cases[] = {
		{ nullptr, ENETDOWN, ENETDOWN },
		{ &output_only, 0, ENETDOWN },
		{ &bridge, 0, 0 },
	};
	for (const auto &c : cases) {
		ip_vpls_oam_ops_register(c.ops);
		for (int type : { SOCK_RAW, SOCK_DGRAM }) {
			const int want = type == SOCK_RAW ? c.raw_error : c.udp_error;
			struct socket *so = nullptr;
			KT_ASSERT_EQ(socreate(AF_INET_FAMILY, &so, type, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
			KT_EXPECT_EQ(raw_oam_send(so, 0, BD, mac), want);
			KT_EXPECT_EQ(W.nout, want == 0 ? NVE : 0);
			W.nout = 0;
			soclose(so);
		}
	}
	ip_vpls_oam_ops_register(&bridge);
	mtx_unlock(&Giant);
}

// A CFM frame a daemon sends on a label-switched unit of a VPLS instance
// goes through the unit's pseudowire with the domain's link header length.
KTEST(VplsOam, CfmFramesOfALabelSwitchedUnitGoThroughItsPseudowire)
{
	mtx_lock(&Giant);
	make_domain();
	W.ve[0]->ifl_dev->ifd_media.ifm_type = 20;
	struct mbuf *m = oam_packet(64);
	const uint8_t dst[6] = { 0x02, 0, 0, 0, 0, 0x33 };
	memcpy(mtod(m, uint8_t *), dst, 6);
	be16enc(mtod(m, uint8_t *) + 12, 0x8902);
	m->m_pkthdr.fwdidx = W.ve[0]->ifl_index;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 51, 2, M_WAITOK);
	le16enc(m_tag_data(t), BD);
	m_tag_prepend(m, t);
	KT_EXPECT_EQ(ethoam_cfm_proto_output(m), 0);
	KT_ASSERT_EQ(W.nout, 1);
	KT_EXPECT_TRUE(W.out[0].nh == W.pw[0]);
	KT_EXPECT_EQ(W.out[0].hint.hdr_len, 18u);
	KT_EXPECT_EQ(memcmp(W.out[0].b, dst, 6), 0);
	// without its pseudowire the unit sends nothing and says so
	KT_ASSERT_EQ(vpls_iff_set_interface_nh(vpls_iff_aux_lookup(W.ve[0]->ifl_index), nullptr, 0), 0);
	m = oam_packet(64);
	memcpy(mtod(m, uint8_t *), dst, 6);
	m->m_pkthdr.fwdidx = W.ve[0]->ifl_index;
	t = m_tag_alloc(MTAG_ABI_COMPAT, 51, 2, M_WAITOK);
	le16enc(m_tag_data(t), BD);
	m_tag_prepend(m, t);
	KT_EXPECT_EQ(ethoam_cfm_proto_output(m), ENOENT);
	KT_EXPECT_EQ(W.nout, 1);
	mtx_unlock(&Giant);
}

namespace {

uint32_t ext_bit0(const struct ifl_t *) { return 0x1; }

struct mbuf *cfm_frame(struct ifl_t *u)
{
	struct mbuf *m = oam_packet(64);
	const uint8_t dst[6] = { 0x02, 0, 0, 0, 0, 0x33 };
	memcpy(mtod(m, uint8_t *), dst, 6);
	be16enc(mtod(m, uint8_t *) + 12, 0x8902);
	m->m_pkthdr.fwdidx = u->ifl_index;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 51, 2, M_WAITOK);
	le16enc(m_tag_data(t), BD);
	m_tag_prepend(m, t);
	return m;
}

} // namespace

// A label-switched unit whose platform marks it sends its CFM frames behind
// four zero bytes; without the mark, or on another link type, they go as
// written.
KTEST(VplsOam, MarkedLabelSwitchedUnitsPrependFourZeroBytes)
{
	mtx_lock(&Giant);
	make_domain();
	struct ifl_t *u = W.ve[0];
	u->ifl_dev->ifd_media.ifm_type = 20;
	const struct {
		uint8_t linktype;
		bool marked;
		int len;
	} cases[] = { { ETHOAM_LINKTYPE_LSI, true, 68 }, { ETHOAM_LINKTYPE_LSI, false, 64 }, { 0, true, 64 } };
	for (const auto &c : cases) {
		u->ifl_linktype = c.linktype;
		ethoam_ifl_platform_ext_flags = c.marked ? ext_bit0 : nullptr;
		W.nout = 0;
		KT_EXPECT_EQ(ethoam_cfm_proto_output(cfm_frame(u)), 0);
		KT_ASSERT_EQ(W.nout, 1);
		KT_EXPECT_EQ(W.out[0].len, c.len);
		const uint8_t *eth = W.out[0].b + (c.len - 64);
		KT_EXPECT_EQ(eth[0], 0x02);
		KT_EXPECT_EQ(eth[5], 0x33);
		KT_EXPECT_EQ(be16dec(eth + 12), 0x8902u);
		if (c.len == 68)
			KT_EXPECT_EQ(be32dec(W.out[0].b), 0u);
	}
	ethoam_ifl_platform_ext_flags = nullptr;
	u->ifl_linktype = 0;
	mtx_unlock(&Giant);
}

namespace {

// A plain send on a VPLS socket from unit `in`, into bridge domain bd.
int vpls_sock_send(struct socket *so, uint32_t in, uint32_t bd)
{
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	uint8_t *r = mtod(c, uint8_t *);
	memset(r, 0, 40);
	le32enc(r, 40);
	le32enc(r + 8, 21);
	le32enc(r + 16, in);
	le32enc(r + 32, bd);
	c->m_len = 40;
	return sosend(so, nullptr, nullptr, oam_packet(60), c, 0, curthread);
}

} // namespace

// A daemon's frame sent on a VPLS socket from a label-switched or tunnel
// unit, which has no device output here, leaves through the unit's
// pseudowire with a plain link header's hint; another unit without an
// output refuses it.
KTEST(VplsSock, ALabelSwitchedUnitsSendGoesOutOfItsPseudowire)
{
	mtx_lock(&Giant);
	make_domain();
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_VPLS, &so, SOCK_RAW, 0, td->td_ucred, td), 0);
	const uint8_t kinds[2] = { 20, 31 };
	for (int i = 0; i < 2; i++) {
		W.nout = 0;
		W.ve[i]->ifl_dev->ifd_media.ifm_type = kinds[i];
		KT_EXPECT_EQ(vpls_sock_send(so, W.ve[i]->ifl_index, BD), 0);
		KT_ASSERT_EQ(W.nout, 1);
		KT_EXPECT_TRUE(W.out[0].nh == W.pw[i]);
		KT_EXPECT_EQ(W.out[0].len, 60);
		KT_EXPECT_EQ(W.out[0].hint.hdr_len, 14u);
	}
	// an Ethernet-media unit with no device output of its own
	W.nout = 0;
	KT_EXPECT_EQ(vpls_sock_send(so, W.ve[2]->ifl_index, BD), ENETDOWN);
	KT_EXPECT_EQ(W.nout, 0);
	soclose(so);
	mtx_unlock(&Giant);
}
