// ES-IS and IS-IS frames on the booted kernel: the ISO family made on an
// Ethernet unit through the media's configuration hook, LLC frames
// received by the unit reaching the daemons' sockets of protocol 34 and
// 35 with the sender's link-level address, the checks that only count,
// the sockets' attach and send rules, and a daemon's PDU leaving in an
// 802.3 frame with LLC FE FE 03.
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include <initializer_list>
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netiso/iso_ether_fixture.h"

using namespace arptest;

extern struct pr_usrreqs esis_usrreqs;

namespace {

const uint8_t peer_mac[6] = { 0x02, 0x00, 0x5e, 0x00, 0x53, 0x07 };

struct socket *open_iso(int proto, int *err = nullptr)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	int e = socreate(AF_ISO, &so, SOCK_DGRAM, proto, td->td_ucred, td);
	if (err != nullptr)
		*err = e;
	return e == 0 ? so : nullptr;
}

// An 802.3 frame from the peer to dst carrying pdu.
struct mbuf *llc_frame(const uint8_t *dst, const uint8_t *pdu, int len)
{
	uint8_t b[256];
	memcpy(b, dst, 6);
	memcpy(b + 6, peer_mac, 6);
	be16enc(b + 12, (uint16_t)(len + 3));
	b[14] = b[15] = 0xfe;
	b[16] = 0x03;
	memcpy(b + 17, pdu, (size_t)len);
	int n = 17 + len < 60 ? 60 : 17 + len;
	if (n > 17 + len)
		memset(b + 17 + len, 0, (size_t)(n - 17 - len));
	return m_devget((char *)b, n, 0, W.unit->ifl_index, nullptr);
}

void receive(struct mbuf *m)
{
	ether_input_internal(W.unit, m);
	esisintr(nullptr);
}

// The first datagram queued on the socket: its source record and data.
bool take(struct socket *so, struct iso_sdl *src, uint8_t *data, int *len)
{
	struct mbuf *a = so->so_rcv.sb_mb;
	if (a == nullptr || a->m_type != MT_SONAME)
		return false;
	m_copydata(a, 0, sizeof(*src), src);
	*len = m_datalen(a->m_next);
	m_copydata(a->m_next, 0, *len, data);
	sbdroprecord(&so->so_rcv);
	return true;
}

const uint8_t isis_iih[27] = { 0x83, 0x1b, 0x01, 0x00, 0x0f, 0x01, 0x00, 0x00, 0x01, 0x03, 0x02, 0x00, 0x1e, 0x00,
	0x40, 0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b };
const uint8_t all_l1is[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x14 };

} // namespace

KTEST(Esis, IsisFramesReachEverySocketWithTheSendersAddress)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *iso = isotest::ether_family();
	KT_ASSERT_TRUE(iso != nullptr);
	KT_EXPECT_EQ(iso->iff_mtu, 1497u);
	struct socket *a = open_iso(ISOPROTO_ISIS), *b = open_iso(ISOPROTO_ISIS), *es = open_iso(ISOPROTO_ESIS);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && es != nullptr);
	receive(llc_frame(all_l1is, isis_iih, sizeof(isis_iih)));
	for (struct socket *so : { a, b }) {
		struct iso_sdl src;
		uint8_t d[256];
		int len = 0;
		KT_ASSERT_TRUE(take(so, &src, d, &len));
		// the PDU alone, the 802.3 padding cut by the LLC length
		KT_EXPECT_EQ(len, (int)sizeof(isis_iih));
		KT_EXPECT_EQ(memcmp(d, isis_iih, sizeof(isis_iih)), 0);
		KT_EXPECT_EQ(src.sdl_len, ISO_SDL_SIZE);
		KT_EXPECT_EQ(src.sdl_family, ISO_SDL_AF_LINK);
		KT_EXPECT_EQ(src.sdl_index, W.unit->ifl_index);
		KT_EXPECT_EQ(src.sdl_alen, 6);
		KT_EXPECT_EQ(memcmp(src.sdl_data + src.sdl_nlen, peer_mac, 6), 0);
	}
	KT_EXPECT_TRUE(es->so_rcv.sb_mb == nullptr);
	// no IS-IS socket: counted as not delivered
	soclose(a);
	soclose(b);
	const uint32_t lost = esis_stat[ESIS_NOTDELIVERED];
	receive(llc_frame(all_l1is, isis_iih, sizeof(isis_iih)));
	KT_EXPECT_EQ(esis_stat[ESIS_NOTDELIVERED], lost + 1);
	soclose(es);
	mtx_unlock(&Giant);
}

KTEST(Esis, EsisPdusAreDeliveredWhateverTheChecksFound)
{
	make();
	mtx_lock(&Giant);
	KT_ASSERT_TRUE(isotest::ether_family() != nullptr);
	struct socket *es = open_iso(ISOPROTO_ESIS);
	KT_ASSERT_TRUE(es != nullptr);
	const uint8_t all_is[6] = { 0x09, 0x00, 0x2b, 0x00, 0x00, 0x05 };
	struct {
		uint8_t vers, type;
		int counter;
	} cases[] = { { 1, ESIS_ESH, -1 }, { 2, ESIS_ESH, ESIS_BADVERS }, { 1, 5, ESIS_BADTYPE } };
	for (const auto &c : cases) {
		uint8_t esh[15] = { 0x82, 15, c.vers, 0, c.type, 0, 30, 0, 0, 5, 0x49, 0, 1, 2, 3 };
		const uint32_t before = c.counter >= 0 ? esis_stat[c.counter] : 0;
		receive(llc_frame(all_is, esh, sizeof(esh)));
		struct iso_sdl src;
		uint8_t d[256];
		int len = 0;
		KT_EXPECT_TRUE(take(es, &src, d, &len));
		KT_EXPECT_EQ(len, (int)sizeof(esh));
		if (c.counter >= 0)
			KT_EXPECT_EQ(esis_stat[c.counter], before + 1);
	}
	// header lengths 8 and 255 drop the frame
	for (uint8_t hl : { 8, 255 }) {
		uint8_t esh[15] = { 0x82, hl, 1, 0, ESIS_ESH, 0, 30, 0, 0, 5, 0x49, 0, 1, 2, 3 };
		const uint32_t bad = esis_stat[ESIS_BADHLEN];
		receive(llc_frame(all_is, esh, sizeof(esh)));
		KT_EXPECT_EQ(esis_stat[ESIS_BADHLEN], bad + 1);
		KT_EXPECT_TRUE(es->so_rcv.sb_mb == nullptr);
	}
	// a frame shorter than its 802.3 length is refused by the family
	uint8_t esh[15] = { 0x82, 15, 1, 0, ESIS_ESH, 0, 30, 0, 0, 5, 0x49, 0, 1, 2, 3 };
	struct mbuf *m = llc_frame(all_is, esh, sizeof(esh));
	uint8_t big[2] = { 0x00, 200 };
	m_copyback(m, 12, 2, big);
	const uint32_t refused = esis_stat[ESIS_SDL_REFUSED];
	receive(m);
	KT_EXPECT_EQ(esis_stat[ESIS_SDL_REFUSED], refused + 1);
	KT_EXPECT_TRUE(es->so_rcv.sb_mb == nullptr);
	soclose(es);
	mtx_unlock(&Giant);
}

KTEST(Esis, AttachAndSendRulesAndTheFrameADaemonSends)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *iso = isotest::ether_family();
	KT_ASSERT_TRUE(iso != nullptr);
	int e = 0;
	// a CLNP datagram socket is a raw CLNP socket's, not a daemon's
	struct socket *clnp = open_iso(ISOPROTO_CLNP, &e);
	KT_EXPECT_TRUE(clnp != nullptr && e == 0);
	if (clnp != nullptr)
		KT_EXPECT_EQ(esis_usrreqs.pru_attach(clnp, ISOPROTO_CLNP, curthread), EINVAL);
	struct socket *so = open_iso(ISOPROTO_ISIS);
	KT_ASSERT_TRUE(so != nullptr);
	KT_EXPECT_EQ(so->so_proto->pr_usrreqs->pru_attach(so, ISOPROTO_ISIS, curthread), EINVAL);
	struct iso_sdl dst = {};
	dst.sdl_len = ISO_SDL_SIZE;
	dst.sdl_family = ISO_SDL_AF_SNPA;
	dst.sdl_index = W.unit->ifl_index;
	dst.sdl_alen = 6;
	memcpy(dst.sdl_data, all_l1is, 6);
	auto send = [&](const struct iso_sdl &d) {
		struct mbuf *m = m_devget((char *)isis_iih, sizeof(isis_iih), 0, 0, nullptr);
		return sosend(so, (struct sockaddr *)&d, nullptr, m, nullptr, 0, curthread);
	};
	struct iso_sdl zero = dst, fam = dst, none = dst, shortl = dst;
	zero.sdl_index = 0;
	fam.sdl_family = ISO_SDL_AF_LINK;
	none.sdl_index = 0x7fffff;
	shortl.sdl_len = ISO_SDL_HDR + 3;
	const uint32_t errs = esis_stat[ESIS_SENDERR];
	KT_EXPECT_EQ(send(zero), EDESTADDRREQ);
	KT_EXPECT_EQ(send(fam), EINVAL);
	KT_EXPECT_EQ(send(none), ENOPROTOOPT);
	KT_EXPECT_EQ(send(shortl), EINVAL);
	KT_EXPECT_EQ(esis_stat[ESIS_SENDERR], errs + 4);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_ASSERT_EQ(send(dst), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const auto &f = W.frames[0];
	KT_EXPECT_EQ(f.len, 17 + (int)sizeof(isis_iih));
	KT_EXPECT_EQ(memcmp(f.b, all_l1is, 6), 0);
	KT_EXPECT_EQ(memcmp(f.b + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f.b + 12), sizeof(isis_iih) + 3);
	KT_EXPECT_TRUE(f.b[14] == 0xfe && f.b[15] == 0xfe && f.b[16] == 0x03);
	KT_EXPECT_EQ(memcmp(f.b + 17, isis_iih, sizeof(isis_iih)), 0);
	// a family that is down refuses
	iso->iff_flags |= 0x4;
	KT_EXPECT_EQ(send(dst), EHOSTDOWN);
	iso->iff_flags &= ~0x4ull;
	// a non-superuser may not attach
	kt_become(1000);
	KT_EXPECT_TRUE(open_iso(ISOPROTO_ESIS, &e) == nullptr);
	KT_EXPECT_EQ(e, EACCES);
	kt_become(0);
	soclose(so);
	if (clnp != nullptr)
		soclose(clnp);
	// the four group addresses are on the unit's filter list while the
	// family lives, and go with it
	struct i802_filter *list = ifd_i802_filter_list(W.dev, W.unit);
	KT_ASSERT_TRUE(list != nullptr);
	for (const auto &g : iso_mcaddrlist)
		KT_EXPECT_TRUE(i802_filter_find(list, I802_FULL_LEN, g) != nullptr);
	struct iff_t *gone = iso;
	KT_EXPECT_EQ(iso_ether_iffconfig(W.unit, iso, IFR_DELETE, 0, 0, 0, &gone), 0);
	KT_EXPECT_TRUE(iff_find(W.unit, AF_ISO_FAMILY) == nullptr);
	for (const auto &g : iso_mcaddrlist)
		KT_EXPECT_TRUE(i802_filter_find(list, I802_FULL_LEN, g) == nullptr);
	mtx_unlock(&Giant);
}
