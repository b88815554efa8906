// Ethernet frames into the layer-2 control-frame tests and queues against
// the booted kernel: unit 0 of a test Ethernet device with an IPv4 family
// (the ARP fixture). Every frame goes through the Ethernet receive path,
// its first buffer cut short when the mode asks, and each control queue is
// served after it with the raw interface domain's input counting what it
// is handed. A crash, a panic, a sanitizer report, a queue past its limits
// or a frame delivered under a protocol no queue gives is a finding.
//
// Input: [mode] then frames, each [length high][length low][bytes]
//   mode bit 0: the first buffer holds only (mode >> 1) + 1 bytes
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/if_ether_l2class.h"
#include "sys/netinet/if_arp_input.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;

void fz_raw(struct mbuf *m, int proto)
{
	static const int known[] = { RAWIF_PROTO_STP, RAWIF_PROTO_GVRP, RAWIF_PROTO_LLDP, RAWIF_PROTO_DOT1X,
		RAWIF_PROTO_KCCP, RAWIF_PROTO_AUTOCONF_A, RAWIF_PROTO_AUTOCONF_B, RAWIF_PROTO_ELMI, RAWIF_PROTO_MRP,
		RAWIF_PROTO_FNP, RAWIF_PROTO_LLDP_EXT };
	bool ok = false;
	for (int k : known)
		ok = ok || k == proto;
	if (!ok)
		panic("fuzz_l2class: delivered as protocol %d", proto);
	m_freem(m);
}

void fz_setup(void)
{
	arptest::make();
	rawif_input_hook = fz_raw;
	fz_ready = true;
}

void fz_check(const struct l2_ctlq *cq)
{
	if (cq->q.ifq_pkts > cq->q.ifq_maxpkts || cq->q.ifq_len < 0)
		panic("fuzz_l2class: queue holds %u frames, %d bytes", cq->q.ifq_pkts, cq->q.ifq_len);
}

struct mbuf *fz_frame(const uint8_t *rec, size_t len, uint8_t mode)
{
	uint32_t unit = arptest::W.unit->ifl_index;
	size_t first = (mode & 1) ? (size_t)(mode >> 1) + 1 : len;
	if (first >= len || len - first > MCLBYTES)
		return m_devget((char *)rec, (int)len, 0, unit, nullptr);
	struct mbuf *m = m_devget((char *)rec, (int)first, 0, unit, nullptr);
	struct mbuf *rest = m != nullptr ? m_get(M_NOWAIT, MT_DATA) : nullptr;
	if (rest != nullptr && len - first > MLEN)
		m_clget(rest, M_NOWAIT);
	if (rest == nullptr || (len - first > MLEN && !(rest->m_flags & M_EXT))) {
		if (rest != nullptr)
			m_free(rest);
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	memcpy(mtod(rest, uint8_t *), rec + first, len - first);
	rest->m_len = (int)(len - first);
	m->m_next = rest;
	m->m_pkthdr.len = (int)len;
	return m;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 1 || size > 65536)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	arp_purge(arptest::W.iff);
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		struct mbuf *m = fz_frame(rec, len, mode);
		if (m == nullptr)
			continue;
		ether_input_internal(arptest::W.unit, m);
		l2protintr(nullptr);
		stpintr(nullptr);
		kccp_proto_intr(nullptr);
		autoconfintr(nullptr);
		arpintr(nullptr);
		const struct l2_ctlq *qs[] = { &l2prot_intrq, &stp_intrq, &kccp_intrq, &autoconf_intrq };
		for (const struct l2_ctlq *cq : qs)
			fz_check(cq);
	}
	return 0;
}
