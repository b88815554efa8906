// VXLAN frames of a tunnel-endpoint unit against the booted kernel: VLAN
// 100 over bridged ports, its IRB unit, a bridge domain of VNI 100 from
// 198.51.100.1 port 4789 (with the VLAN's tag inside when the input asks)
// and vtep.40, the endpoint unit of 198.51.100.2, whose untagged and tag-100
// frames are VLAN 100's. An input is one packet: a datagram a remote
// endpoint sent (the outer IPv4 and UDP headers made right around the
// input's VXLAN header and frame, or the input's own bytes and header
// length), taken apart on a port the kernel drives and through the bridge
// queue; a frame straight out of its VXLAN header on the unit; or a frame
// the VLAN sends through the unit. Every packet must be consumed; a crash,
// a panic or a sanitizer report is a finding.
//
// Input: [mode][bytes...]; mode % 4:
//   0 datagram: bytes are [flags][VNI, 3 bytes][frame...] behind made headers
//   1 datagram: bytes[0] % 48 + 20 is the IP header's length, the rest the packet
//   2 frame into the unit's VLAN
//   3 frame out through the unit
//   bit 7: the domain puts the VLAN's tag inside
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "schema/fc_fabric.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_irb.h"

namespace {

using namespace brtest;

constexpr uint16_t FZ_TID = 29;
constexpr uint32_t FZ_REMOTE = 0xc6336402;   // 198.51.100.2
constexpr uint8_t FZ_LOCAL[4] = { 198, 51, 100, 1 };
constexpr size_t FZ_MAX = 2048;

bool fz_ready;
uint16_t fz_vidx;
struct ifl_t *fz_vtep;
struct bridge_domain *fz_bd;

void fz_setup(void)
{
	make_ports();
	fz_vidx = vlan("fzvx", 100);
	if (fz_vidx == 0 || kt_irb_unit(fz_vidx, 7, 0x9c, true) == nullptr)
		panic("fuzz_vxlan_input: no VLAN or IRB unit");
	if (rt_table_add_builtin(AF_VPLS, FZ_TID, "fzvx-inst", 0) != 0 ||
	    (fz_bd = kt_bd_at(fz_vidx, "fzvx", FZ_TID)) == nullptr)
		panic("fuzz_vxlan_input: no bridge domain");
	fz_bd->bd_vxlan_vni = 100;
	memcpy(fz_bd->bd_vxlan_addr2, FZ_LOCAL, 4);
	fz_bd->bd_vxlan_addr2_len = 4;
	fz_bd->bd_vxlan_udp_port = 4789;
	fz_bd->bd_vtag.bv_outer = 100;
	struct ifd_attrs at = {};
	at.media.ifm_porttype = 192;
	at.media.ifm_fpc_slot = 255;
	struct ifd_req dreq = {};
	dreq.attrs = &at;
	struct ifd_t *dev = nullptr;
	if (vtep_ifdconf(nullptr, IFR_ADD, 4, "vtep", &dreq, &dev) != 0)
		panic("fuzz_vxlan_input: no endpoint device");
	static if_vtep_options_rec opts;
	opts.vtep_ip = FZ_REMOTE;
	opts.vtep_l2_rtt = FZ_TID;
	struct if_info_item it = { 0x180, &opts, 4, sizeof(opts) };
	struct ifd_req req = {};
	req.items = &it;
	req.nitems = 1;
	struct ifl_req lr = {};
	lr.unit = 40;
	struct ifl_config_arg a = {};
	a.req = &req;
	a.lreq = &lr;
	struct iff_t *f = nullptr;
	if (vtep_iflconfig(dev, nullptr, IFR_ADD, &a) != 0 || (fz_vtep = a.result) == nullptr ||
	    kt_vpls_family(fz_vtep, FZ_TID, 0, &f) != 0)
		panic("fuzz_vxlan_input: no endpoint unit");
	member(fz_vtep, 0xffff, fz_vidx);
	member(fz_vtep, 100, fz_vidx);
	struct rnh_t *ports[2] = { port_nh(0), port_nh(1) };
	flood_route(fz_vidx, ports, 2);
}

struct mbuf *fz_packet(const uint8_t *head, size_t hlen, const uint8_t *data, size_t size)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	if (m == nullptr)
		return nullptr;
	if ((hlen != 0 && !m_append(m, (int)hlen, head)) || (size != 0 && !m_append(m, (int)size, data))) {
		m_freem(m);
		return nullptr;
	}
	return m;
}

// Outer IPv4 and UDP headers, right, around a VXLAN header and frame.
struct mbuf *fz_datagram(const uint8_t *data, size_t size)
{
	uint8_t h[28] = {};
	h[0] = 0x45;
	be16enc(h + 2, (uint16_t)(28 + size));
	h[8] = 64;
	h[9] = 17;
	be32enc(h + 12, FZ_REMOTE);
	memcpy(h + 16, FZ_LOCAL, 4);
	be16enc(h + 10, in_cksum_buf(h, 20));
	be16enc(h + 20, 49152);
	be16enc(h + 22, 4789);
	be16enc(h + 24, (uint16_t)(8 + size));
	uint8_t vx[8] = {};
	if (size < 4)
		return nullptr;
	vx[0] = data[0];
	memcpy(vx + 4, data + 1, 3);
	uint8_t head[36];
	memcpy(head, h, 28);
	memcpy(head + 28, vx, 8);
	return fz_packet(head, sizeof(head), data + 4, size - 4);
}

void fz_run(const uint8_t *data, size_t size)
{
	if (size < 2 || size > FZ_MAX)
		return;
	mtx_lock(&Giant);
	if (!fz_ready) {
		fz_setup();
		fz_ready = true;
	}
	const uint8_t mode = data[0];
	data++;
	size--;
	fz_bd->bd_vxlan_vlan_insertion = (mode & 0x80) ? 1 : 0;
	struct mbuf *m = nullptr;
	int off = 20;
	switch (mode % 4) {
	case 0:
		m = fz_datagram(data, size);
		break;
	case 1:
		off = data[0] % 48 + 20;
		m = fz_packet(data + 1, 0, data + 1, size - 1);
		break;
	default:
		m = fz_packet(data, 0, data, size);
		break;
	}
	if (m != nullptr) {
		m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
		switch (mode % 4) {
		case 0:
		case 1:
			if (vtep_udp_input(m, off) == 0)
				m_freem(m);
			bridgeintr(nullptr);
			break;
		case 2:
			m->m_pkthdr.rcvidx = fz_vtep->ifl_index;
			(void)vtep_frame_input(fz_vtep, m);
			break;
		default:
			(void)vtep_bridge_output(fz_vtep, fz_vidx, m);
			break;
		}
	}
	clear();
	mtx_unlock(&Giant);
}

} // namespace

// The test fixtures' checks: a set-up that fails them is no kernel state to
// fuzz.
int ktest_failures;
void ktest_fail(const char *file, int line, const char *, ...)
{
	panic("fuzz_vxlan_input: set-up failed at %s:%d", file, line);
}

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	fz_run(data, size);
	return 0;
}
