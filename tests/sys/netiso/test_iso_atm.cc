// The ISO family on ATM units through the ATM media's family
// configuration: one a point-to-point unit (a multipoint unit refused), its
// MTU (4470 on a 4482-byte port, the port's less 7, an explicit one that
// must fit with the LLC), the frame a PDU leaves in (the circuit's header,
// then FE FE 03, 00 23 or FE FE 03 CF 00 23 by encapsulation), the
// encapsulations that carry no ISO, the link address ES-IS takes and a
// received LLC PDU reaching the ES-IS queue.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

struct iso_atm_lab {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	explicit iso_atm_lab(uint8_t encaps, uint32_t dev_mtu = 1500, uint32_t flags = ATM_IFL_P2P)
	{
		mtx_lock(&Giant);
		memset(&P, 0, sizeof(P));
		P.rx_hdr = TXHDR;
		ifd = make_port("at-1/0/0", M_TEMP);
		ifd->ifd_media.ifm_mtu = dev_mtu;
		ifd->ifd_iffconfig = atm_iffconfig;
		ifl = make_unit(ifd, 0, encaps, M_TEMP);
		ifl->ifl_flags |= flags;
		vc = make_vc(ifl, 1, 40);
	}
	~iso_atm_lab()
	{
		while (struct iff_t *f = ifl->ifl_family)
			KT_EXPECT_EQ(config(IFR_DELETE, f), 0);
		atm_vpci_delete(ifl, htobe32_k(vc->dn_vc.ifvc_vcdlci));
		ifl_detach(ifl, 0, 0);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
	int config(int op, struct iff_t *f = nullptr, uint32_t mtu = 0, uint64_t flags = 0, struct iff_t **out = nullptr)
	{
		struct iff_req r = {};
		r.af = AF_ISO_FAMILY;
		r.mtu = mtu;
		r.iff_flags = flags;
		struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
		const int e = atm_iffconfig(ifd, f, op, &a);
		if (out != nullptr)
			*out = a.result;
		return e;
	}
};

// An ES-IS hello's first bytes, from its NLPID.
const uint8_t PDU[10] = { 0x82, 10, 1, 0, 2, 0, 30, 0, 0, 1 };

int send(struct iff_t *f, const struct iso_sdl *dst = nullptr)
{
	struct mbuf *m = m_devget((char *)PDU, sizeof(PDU), 0, 0, nullptr);
	struct iso_output_args a = { f->iff_ifl, m, dst };
	return f->iff_procs->slot[ISOFP_OUTPUT](f, &a, 0);
}

} // namespace

KTEST(IsoAtm, OneFamilyOfAPointToPointUnitAndItsMtu)
{
	struct row {
		const char *what;
		uint32_t dev_mtu, flags, mtu;
		uint64_t fflags;
		int err;
		uint32_t fam_mtu;
	} rows[] = {
		{ "a 4482-byte port", 4482, ATM_IFL_P2P, 0, 0, 0, 4470 },
		{ "its 4470 even asked otherwise", 4482, ATM_IFL_P2P, 9000, 0, 0, 4470 },
		{ "the port's less 7", 1500, ATM_IFL_P2P, 0, 0, 0, 1493 },
		{ "asked, with the LLC's room", 1500, ATM_IFL_P2P, 1497, 0, 0, 1497 },
		{ "asked without it", 1500, ATM_IFL_P2P, 1498, 0, E2BIG, 0 },
		{ "configured, too big", 4482, ATM_IFL_P2P, 4480, 0x800, E2BIG, 0 },
		{ "a multipoint unit", 1500, ATM_IFL_P2P | 0x40, 0, 0, ENODEV, 0 },
	};
	for (const row &r : rows) {
		iso_atm_lab l(ATM_ENCAPS_SNAP, r.dev_mtu, r.flags);
		struct iff_t *f = nullptr;
		const int e = l.config(IFR_ADD, nullptr, r.mtu, r.fflags, &f);
		if (!KT__CMP(==, e, r.err))
			printf("    in row: %s\n", r.what);
		if (e == 0 && !KT__CMP(==, f->iff_mtu, r.fam_mtu))
			printf("    in row: %s\n", r.what);
		if (e == 0)
			KT_EXPECT_EQ(l.config(IFR_ADD), EISCONN);
	}
}

KTEST(IsoAtm, PdusLeaveBehindTheCircuitAndTheEncapsulationsHeader)
{
	struct row {
		uint8_t encaps;
		uint8_t tail[6];
		int tlen;
	} rows[] = {
		{ ATM_ENCAPS_SNAP, { 0xfe, 0xfe, 0x03 }, 3 },
		{ ATM_ENCAPS_PPP_VCMUX, { 0x00, 0x23 }, 2 },
		{ ATM_ENCAPS_PPP_LLC, { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x23 }, 6 },
	};
	for (const row &r : rows) {
		iso_atm_lab l(r.encaps);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.config(IFR_ADD, nullptr, 0, 0, &f), 0);
		KT_ASSERT_EQ(send(f), 0);
		KT_ASSERT_EQ(P.n, 1);
		KT_EXPECT_EQ(P.len[0], TXHDR + r.tlen + (int)sizeof(PDU));
		KT_EXPECT_EQ(be32dec(P.cell[0]), l.vc->dn_vc.ifvc_vcdlci);
		KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, r.tail, (size_t)r.tlen), 0);
		KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR + r.tlen, PDU, sizeof(PDU)), 0);
		KT_EXPECT_EQ(P.fwdidx[0], l.ifl->ifl_index);
		// the link address: the circuit's header and the LLC, stripped
		// from what an LLC unit receives
		struct iso_sdl sdl = {};
		struct iso_sdl_args sa = { nullptr, &sdl };
		KT_EXPECT_EQ(f->iff_procs->slot[ISOFP_SDL](f, &sa, 0), r.encaps == ATM_ENCAPS_SNAP ? 3 : 0);
		KT_EXPECT_EQ(sdl.sdl_alen, TXHDR + 3);
		KT_EXPECT_EQ(be32dec(sdl.sdl_data), l.vc->dn_vc.ifvc_vcdlci);
		// down: nothing leaves
		l.ifl->ifl_flags |= 0x1;
		KT_EXPECT_EQ(send(f), ENETDOWN);
		l.ifl->ifl_flags &= ~0x1u;
		KT_EXPECT_EQ(P.n, 1);
	}
	// an encapsulation that carries no ISO drops quietly
	iso_atm_lab l(ATM_ENCAPS_VCMUX);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(l.config(IFR_ADD, nullptr, 0, 0, &f), 0);
	KT_EXPECT_EQ(send(f), 0);
	KT_EXPECT_EQ(P.n, 0);
}

KTEST(IsoAtm, AReceivedLlcPduReachesTheEsisQueue)
{
	iso_atm_lab l(ATM_ENCAPS_SNAP);
	P.rx_hdr = TXHDR + 8;   // the port's header and the LLC/SNAP room
	uint8_t frame[TXHDR + 3 + sizeof(PDU)];
	be32enc(frame, l.vc->dn_vc.ifvc_vcdlci);
	frame[TXHDR] = 0xfe;
	frame[TXHDR + 1] = 0xfe;
	frame[TXHDR + 2] = 0x03;
	memcpy(frame + TXHDR + 3, PDU, sizeof(PDU));
	const uint32_t before = esisintrq.ifq_pkts;
	// without the family the frame is dropped
	KT_EXPECT_EQ(atm_input(l.ifd, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr)), 0);
	KT_EXPECT_EQ(esisintrq.ifq_pkts, before);
	KT_ASSERT_EQ(l.config(IFR_ADD), 0);
	(void)atm_input(l.ifd, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr));
	KT_EXPECT_EQ(esisintrq.ifq_pkts, before + 1);
	IF_LOCK(&esisintrq);
	struct mbuf *m = ifq_dequeue_locked(&esisintrq);
	IF_UNLOCK(&esisintrq);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(m->m_pkthdr.rcvidx, l.ifl->ifl_index);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[0], 0xfe);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[3], 0x82);
	m_freem(m);
}
