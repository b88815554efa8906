// Packets the forwarding engines hand the tap device, against the booted
// kernel with the ARP fixture's unit (192.0.2.1/24, neighbour 192.0.2.2):
// multicast copies checked against their routes (one group route on the
// unit) and rejected frames answered toward their senders. Whatever an
// engine sends must be answered, counted or freed; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: packets, each [length high][length low][bytes], whose first two
// bytes are not sent: byte 0 picks the TTP protocol (2, 6, 35 or the byte
// itself), byte 1 is the reject code (with bit 7 of byte 0 clear the
// packet carries no reject tag). The packet arrives on the unit, or with
// bit 6 of byte 0 on another unit index.
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netpfe/ifmedia/if_pfe_tap.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;

void fz_setup(void)
{
	arptest::make();
	const uint8_t mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, arptest::ip(192, 0, 2, 2), l2.b) != 0)
		panic("fuzz_tap_input: neighbour");
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
	nh->rnh_ifl_index = arptest::W.unit->ifl_index;
	if (rttest::add(arptest::W.rtb, arptest::ip(239, 1, 1, 1), 32, nh, RTT_USER) == nullptr)
		panic("fuzz_tap_input: group route");
	fz_ready = true;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	const uint8_t *rec;
	size_t len;
	static const uint8_t protos[4] = { 2, 6, 35, 0 };
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 2)
			continue;
		uint8_t proto = protos[rec[0] & 3];
		if (proto == 0)
			proto = rec[0];
		const uint32_t unit = arptest::W.unit->ifl_index + ((rec[0] & 0x40) ? 7 : 0);
		struct mbuf *m = m_devget((char *)rec + 2, (int)len - 2, 0, unit, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		if (rec[0] & 0x80) {
			struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_TAP_REJECT, 1, M_NOWAIT);
			if (t == nullptr) {
				m_freem(m);
				continue;
			}
			*static_cast<uint8_t *>(m_tag_data(t)) = rec[1];
			m_tag_prepend(m, t);
		}
		if_pfe_tap_input(proto, m);
		arptest::W.nframes = 0;
	}
	return 0;
}
