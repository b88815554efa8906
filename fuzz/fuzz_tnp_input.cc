// TNP input against the booted kernel: every input is a run of Ethernet
// frames received on "bme0", whose unit has TNP address 4 and knows
// neighbours 5 (version 2) and 6 (version 1). Frames go through the receive
// path as the dispatcher runs it, or straight to TNP input as looped-back
// packets. Whatever a peer sends must be dropped or delivered with nothing
// leaked, the reassembly queues within their limits; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode] then frames, each [length high][length low][bytes]
//   mode bit 0: hand frames to tnp_input without their Ethernet header
//   mode bit 1: hellos are processed (else ignored)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/systm.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

tnptest::node *fz_node;

void fz_drop_udp(struct mbuf *m) { m_freem(m); }
void fz_drop_raw(struct mbuf *m, uint32_t, int) { m_freem(m); }

void fz_setup(void)
{
	static tnptest::node n(4, 5, 2, 1500);
	if (n.setup_error != 0)
		panic("fuzz_tnp_input: no TNP unit (%d)", n.setup_error);
	struct tnp_nbr_key k = { 600, 0, 6 };
	tnp_neighbor_add(&k, 1, tnptest::peer_mac, 0, n.ifl, 0);
	tnp_upper.udp_input = fz_drop_udp;
	tnp_upper.rawinput = fz_drop_raw;
	fz_node = &n;
}

// Each input starts from the same tables: no partial packets, no
// neighbours learned by earlier inputs.
void fz_reset(void)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		struct tnp_neighbor *nb = &tnp_neighbor_table[i];
		if (nb->address == 0)
			continue;
		if (nb->expire != 0)
			tnp_neighbor_delete(nb);
		else if (nb->fraq_ready)
			tnp_dropQ(&nb->fraq);
	}
	tnptest::cap.n = 0;
}

void fz_check(void)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		const struct ifqueue &q = tnp_neighbor_table[i].fraq;
		if (q.ifq_pkts > TNP_FRAQ_PKTS || q.ifq_len < 0 || (uint32_t)q.ifq_len > TNP_FRAQ_BYTES + 65536)
			panic("fuzz_tnp_input: reassembly queue %d holds %u packets, %d bytes", i, q.ifq_pkts, q.ifq_len);
	}
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_node == nullptr)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	fz_reset();
	tnp_disable_hello = (mode & 2) ? 0 : 1;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		struct mbuf *m = m_devget((char *)rec, (int)len, 0, fz_node->ifl->ifl_index, nullptr);
		if (m == nullptr)
			continue;
		if (mode & 1)
			tnp_input(m, nullptr);
		else
			tnp_receive(m);
		fz_check();
	}
	return 0;
}
