// ATM input and ATM sockets: every input is a run of records, each a
// frame or cell from the port for one of its units (every encapsulation
// the input tells apart, and the internal unit's ILMI circuit), a
// daemon's request written to an ATM socket, a change of a unit's flags,
// or a run of the ILMI and OAM queues; the PPP units have their control
// protocols open. Anything must be consumed with
// nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][arg][length][bytes...]; op % 4: 0 a packet for
// unit arg % N behind its circuit's header (arg bit 7: a cell; bit 6: the
// bytes carry their own header; bit 5: the bytes are an Inverse ATM ARP
// frame at its LLC/SNAP header for unit 0, whose inet family has an
// address when bit 4 is clear, with the responder on when bit 3 is set), 1 a socket request (the bytes; arg bit
// 0: the header's length and name fixed up to pass), 2 flags arg on unit
// arg % N, 3 the queues run and the socket's buffer emptied.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

constexpr uint8_t kinds[] = { ATM_ENCAPS_SNAP, ATM_ENCAPS_NLPID, ATM_ENCAPS_NLPID2, ATM_ENCAPS_VCMUX,
	ATM_ENCAPS_PPP_VCMUX, ATM_ENCAPS_PPP_LLC, ATM_ENCAPS_MLPPP, ATM_ENCAPS_ETHER_LLC, ATM_ENCAPS_PPPOE,
	ATM_ENCAPS_CCC_CELL, ATM_ENCAPS_VLAN_CCC, 9, 53 };
constexpr int N = sizeof(kinds) + 1;

struct ifd_t *fz_port;
struct ifl_t *fz_unit[N];
struct vpci_node *fz_vc[N];
struct socket *fz_so;

// Unit 0's inet family, there only while an ARP frame is handed over.
struct iff_t fz_iff;
struct in_ifaddr fz_ia;
struct rnh_t fz_nh;
uint8_t fz_sin[8] = { 8, AF_INET_FAMILY, 0, 0, 192, 0, 2, 1 };

void fz_arp(uint8_t arg, const uint8_t *b, size_t len)
{
	uint8_t buf[256] = {};
	memcpy(buf, b, len);
	struct mbuf *m = m_devget((char *)buf, len > 0 ? (int)len : 1, 0, 0, nullptr);
	if (m == nullptr)
		return;
	if (len == 0)
		m_adj(m, 1);
	fz_iff.iff_af = AF_INET_FAMILY;
	fz_iff.iff_ifl = fz_unit[0];
	fz_nh.rnh_addr = fz_sin;
	fz_ia.ia_ifa.ifa_iff = &fz_iff;
	fz_ia.ia_ifa.ifa_nh[IFA_NH_LOCAL] = &fz_nh;
	fz_iff.iff_addrs = (arg & 0x10) ? nullptr : &fz_ia.ia_ifa;
	struct vpci_node *vc = fz_vc[0];
	const uint16_t was = vc->dn_vc.ifvc_flags;
	if (arg & 0x08)
		vc->dn_vc.ifvc_flags |= VC_INARP;
	struct iff_t *fam = fz_unit[0]->ifl_family;
	fz_unit[0]->ifl_family = &fz_iff;
	atm_arp(m, fz_unit[0], vc, fz_unit[0]->ifl_index);
	fz_unit[0]->ifl_family = fam;
	vc->dn_vc.ifvc_flags = was;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	atm_oaminit();
	memset(&P, 0, sizeof(P));
	P.rx_hdr = TXHDR;
	fz_port = make_port("at-7/2/0", M_TEMP);
	for (int i = 0; i < N - 1; i++) {
		fz_unit[i] = make_unit(fz_port, (uint32_t)i, kinds[i], M_TEMP);
		fz_vc[i] = make_vc(fz_unit[i], 1, (uint32_t)(32 + i));
		// the PPP kinds with LCP and every network protocol open: their data is delivered
		if ((kinds[i] == ATM_ENCAPS_PPP_VCMUX || kinds[i] == ATM_ENCAPS_PPP_LLC || kinds[i] == ATM_ENCAPS_MLPPP) &&
		    uppp_ifl_attach(fz_unit[i]) == 0) {
			struct uppp_ifl *u = fz_unit[i]->ifl_uppp;
			u->lcp_state = u->ncp_inet = u->ncp_inet6 = u->ncp_iso = u->ncp_mpls = UPPP_STATE_OPENED;
		}
	}
	fz_unit[N - 1] = make_unit(fz_port, ATM_F4ILMI_UNIT, ATM_ENCAPS_SNAP, M_TEMP);
	fz_vc[N - 1] = make_vc(fz_unit[N - 1], 0, 16);
	fz_vc[N - 1]->dn_vc.ifvc_flags |= VC_ILMI;
	struct thread *td = curthread;
	if (socreate(AF_ATM, &fz_so, SOCK_RAW, 0, td->td_ucred, td) != 0)
		panic("fuzz_atm_input: socket");
	mtx_unlock(&Giant);
}

void fz_run_queues(void)
{
	atm_max_intr_pkts = 1000;
	atm_intr(nullptr);
	atm_max_intr_pkts = 50;
	atmoam_max_intr_pkts = 1000;
	atm_oam_intr(nullptr);
	atmoam_max_intr_pkts = 50;
	sbflush(&fz_so->so_rcv);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_port == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	mtx_lock(&Giant);
	for (size_t at = 0; at + 3 <= size;) {
		const uint8_t op = data[at] % 4, arg = data[at + 1];
		size_t len = data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		const uint8_t *b = data + at;
		at += len;
		const int u = arg % N;
		switch (op) {
		case 0: {
			if (arg & 0x20) {
				fz_arp(arg, b, len);
				break;
			}
			uint8_t buf[TXHDR + 256];
			int n = 0;
			if (!(arg & 0x40)) {
				be32enc(buf, fz_vc[u]->dn_vc.ifvc_vcdlci);
				n = TXHDR;
			}
			memcpy(buf + n, b, len);
			n += (int)len;
			struct mbuf *m = m_devget((char *)buf, n > 0 ? n : 1, 0, 0, nullptr);
			if (m == nullptr)
				break;
			if (n == 0)
				m_adj(m, 1);
			m->m_pkthdr.rcvidx = fz_port->ifd_index;
			P.rx_cell = (arg & 0x80) ? 1 : 0;
			(void)atm_input(fz_port, m);
			break;
		}
		case 1: {
			uint8_t buf[256 + sizeof(struct atm_sock_req)] = {};
			memcpy(buf, b, len);
			size_t n = len;
			if ((arg & 1) && n < sizeof(struct atm_sock_req))
				n = sizeof(struct atm_sock_req);
			if (arg & 1) {
				struct atm_sock_req r;
				memcpy(&r, buf, sizeof(r));
				r.total_len = (uint16_t)n;
				memcpy(r.name, "at-7/2/0", 8);
				r.name_len = 8;
				r.unit = r.unit % (N - 1);
				memcpy(buf, &r, sizeof(r));
			}
			struct mbuf *m = m_devget((char *)buf, n > 0 ? (int)n : 1, 0, 0, nullptr);
			if (m == nullptr)
				break;
			if (n == 0)
				m_adj(m, 1);
			(void)sosend(fz_so, nullptr, nullptr, m, nullptr, 0, curthread);
			break;
		}
		case 2:
			fz_unit[u]->ifl_flags = (fz_unit[u]->ifl_flags & ~0xfu) | (arg & 0x0b);
			break;
		default:
			fz_run_queues();
			break;
		}
	}
	fz_run_queues();
	for (struct ifl_t *l : fz_unit)
		l->ifl_flags &= ~0xfu;
	P.n = 0;
	mtx_unlock(&Giant);
	return 0;
}
