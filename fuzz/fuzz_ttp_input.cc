// Host packets from the forwarding engines into TTP input against the
// booted kernel: each record is a TTP wrapping (header, TLVs, payload) as
// TNP input hands it on, received on the units the start-up state and the
// ARP fixture made (one with IPv4 192.0.2.1/24 and an ISO family with the
// address 49.0001.0203.0405.0607.08, which ISO payloads reach through CLNP
// input, local delivery, echo and error reports). Whatever an engine sends
// must be dropped and counted or delivered, the TTP socket's buffer within
// its room; a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then packets, each [length high][length low][bytes]
//   mode bit 0: the unit-index field is replaced by an existing unit's
//               index (the field modulo the number of units)
//   mode bit 1: TTP traffic flows (system-state word 19 set)
//   mode bit 2: TLV handlers on types 2 and 3 (the value's first byte's
//               low bit lets the packet go on); clear, the kernel's own:
//               DDoS policing on type 2, VPLS's snooping on type 3
//   mode bit 3: a replicating backup of a product that hands engine-bound
//               packets to the TTP socket
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netiso/iso.h"
#include "sys/netiso/iso_var.h"
#include "schema/ifa.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netddos/ddos.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
struct socket *fz_so;
constexpr int MAX_UNITS = 32;
uint32_t fz_units[MAX_UNITS];
int fz_nunits;

int fz_handler(const uint8_t *v, int len, struct mbuf *) { return len > 0 ? (v[0] & 1) : 1; }

// The fixture's unit gets an ISO family and one address.
void fz_iso(void)
{
	struct ifl_t *u = arptest::W.unit;
	if (ifd_i802_filter_list(arptest::W.dev, u) == nullptr &&
	    i802_filter_init(&arptest::W.dev->ifd_filter, arptest::our_mac, M_WAITOK) != 0)
		panic("fuzz_ttp_input: filter");
	struct iff_t *iff = nullptr;
	if (iso_ether_iffconfig(u, nullptr, IFR_ADD, 0, 0, 0, &iff) != 0 || iff == nullptr)
		panic("fuzz_ttp_input: ISO family");
	uint8_t bytes[12] = { 0x49, 0, 1, 2, 3, 4, 5, 6, 7, 8 };
	ifa_msg_rec msg = {};
	msg.local.plen = 80;
	msg.local.addr.ptr.set(bytes);
	msg.local.addr.len = sizeof(bytes);
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = { &req, nullptr };
	if (iso_ifarequest(iff, &arg, IFR_ADD) != 0)
		panic("fuzz_ttp_input: ISO address");
}

void fz_setup(void)
{
	arptest::make();
	fz_iso();
	if (socreate(AF_TNP, &fz_so, SOCK_RAW, TNP_PROTO_TTP, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ttp_input: no TTP socket");
	for (uint32_t i = 1; i < 4096 && fz_nunits < MAX_UNITS; i++)
		if (ifl_get_by_index(i) != nullptr)
			fz_units[fz_nunits++] = i;
	fz_ready = true;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	uint32_t saved19 = qzv_kernel_caps[QZV_CAP_MASTER2], saved9 = qzv_kernel_caps[QZV_CAP_ISREP0];
	uint32_t saved_product = qzv_product_type;
	qzv_kernel_caps[QZV_CAP_MASTER2] = (mode & 2) ? 1 : 0;
	ttp_register_tlv_func(2, (mode & 4) ? fz_handler : ddos_process_ttp_rcv);
	ttp_register_tlv_func(3, (mode & 4) ? fz_handler : vpls_process_l2_snoop_ttp_tlv);
	if (mode & 8) {
		qzv_product_type = 34;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	}
	const uint8_t *rec;
	size_t len;
	static uint8_t buf[65536];   // kernel stacks are small
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		memcpy(buf, rec, len);
		if ((mode & 1) && len >= 8 && fz_nunits > 0)
			be32enc(buf + 4, fz_units[be32dec(buf + 4) % (uint32_t)fz_nunits]);
		struct mbuf *m = m_devget((char *)buf, (int)len, 0, 0, nullptr);
		if (m == nullptr)
			continue;
		if_pfe_ttp_input(m, 0x10);
		if (fz_so->so_rcv.sb_cc > fz_so->so_rcv.sb_hiwat)
			panic("fuzz_ttp_input: the TTP socket holds %u bytes over its room of %u", fz_so->so_rcv.sb_cc,
			    fz_so->so_rcv.sb_hiwat);
		sbflush(&fz_so->so_rcv);
	}
	qzv_kernel_caps[QZV_CAP_MASTER2] = saved19;
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved9;
	qzv_product_type = saved_product;
	return 0;
}
