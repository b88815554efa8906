// Messages the neighbour-discovery daemons write back on raw interface
// protocols 20 (the secure-ND daemon) and 35 (the multichassis IRB peer
// application): each record is one packet with its parameter record and
// unit, handed to the protocol's output as the socket's send leaves it.
// The world is the test Ethernet unit of fuzz_nd6_input (2001:db8::1/64 on
// unit 0). Whatever a daemon writes must come back as 0 or an errno, be
// processed, sent or dropped with nothing leaked and no entry holding more
// packets than its limit; a crash, a panic or a sanitizer report is a
// finding.
//
// Input: records, each [length high][length low] then
//   [selector][56-byte parameter record][packet bytes]
//   selector bit 0: protocol 35, else 20
//   selector bit 1: the unit is the world's unit, else the record's first
//     four packet-record bytes name it
//   selector bit 2: the packet has no parameter record
//   selector bit 3: the ICMPv6 checksum at the record's offset is made right
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "fuzz/fuzz_nd6_world.h"

namespace {

bool fz_ready;

void fz_setup(void)
{
	fz_nd6_world("fuzz_nd6_daemon");
	fz_ready = true;
}

void fz_write(const uint8_t *rec, size_t len)
{
	if (len < 1 + ND6_SND_PARAMS_LEN || len - 1 - ND6_SND_PARAMS_LEN > MCLBYTES)
		return;
	const uint8_t sel = rec[0];
	const uint8_t *params = rec + 1;
	const uint8_t *pkt = params + ND6_SND_PARAMS_LEN;
	const size_t plen = len - 1 - ND6_SND_PARAMS_LEN;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return;
	memcpy(mtod(m, uint8_t *), pkt, plen);
	m->m_len = m->m_pkthdr.len = (int)plen;
	struct nd6_snd_params p;
	memcpy(&p, params, sizeof(p));
	if ((sel & 8) && plen >= sizeof(struct ip6_hdr) + 4 && p.offset >= sizeof(struct ip6_hdr) && p.offset <= plen - 4) {
		uint8_t *ic = mtod(m, uint8_t *) + p.offset;
		ic[2] = ic[3] = 0;
		uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, (int)p.offset, (int)(plen - p.offset));
		ic[2] = (uint8_t)(s >> 8);
		ic[3] = (uint8_t)s;
	}
	if (!(sel & 4) && nd6_snd_set_params(m, params) != 0) {
		m_freem(m);
		return;
	}
	uint32_t unit = (sel & 2) ? nd6test::W.unit->ifl_index : plen >= 4 ? le32dec(pkt) : 0;
	if (nd6_snd_set_ifindex(m, unit) != 0) {
		m_freem(m);
		return;
	}
	int e = (sel & 1) ? nd6_sync_proto_output(m) : nd6_daemon_output(m);
	if (e < 0 || (e > 200 && e != IP6_GONE && e != IP6_DONE))
		panic("fuzz_nd6_daemon: result %d", e);
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size > 65536)
		return 0;
	fz_nd6_begin();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		fz_write(rec, len);
		nd6_timer();
		if (int n = nd6_entries_over(nd6_holdpkts))
			panic("fuzz_nd6_daemon: %d neighbour entries hold more than %d packets", n, nd6_holdpkts);
	}
	mtx_unlock(&Giant);
	return 0;
}
