// Ethernet frames into ARP and IPv4 input against the booted kernel: unit 0
// of a test Ethernet device has an IPv4 family with 192.0.2.1/24 (its local
// next hop delivering to the IPv4 input path, a resolve next hop on the
// subnet). Every frame goes through the Ethernet receive dispatch, and the
// ARP queue is served after each one. Whatever a peer sends must be dropped,
// answered or learned with nothing leaked, the ARP queue within its
// limits and the reassembly records within theirs (each input starts with
// none); a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then frames, each [length high][length low][bytes]
//   mode bit 0: frames go to ip_recv_input without an Ethernet header
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/if_arp_input.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;

void fz_setup(void)
{
	arptest::make();
	auto *local = static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	local->rnh_output = in_local_deliver;
	fz_ready = true;
}

void fz_check(void)
{
	if (arpintrq.ifq_pkts > arpintrq.ifq_maxpkts || arpintrq.ifq_len < 0 ||
	    (uint32_t)arpintrq.ifq_len > arpintrq.ifq_maxlen + 65536)
		panic("fuzz_inet_input: ARP queue holds %u frames, %d bytes", arpintrq.ifq_pkts, arpintrq.ifq_len);
	// a new record may take the place of the oldest only after it exists
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_inet_input: %d reassembly records, limit %d", nipq, maxnipq);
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
	ip_drain();
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = m_devget((char *)rec, (int)len, 0, unit, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		if (mode & 1)
			ip_recv_input(m);
		else
			ether_input_internal(arptest::W.unit, m);
		arpintr(nullptr);
		fz_check();
	}
	return 0;
}
