// ATM OAM cells from a port: every input is a run of records, each a cell
// (with the port's 4-byte header in front) queued on the OAM input queue
// and handled by its software interrupt, or handed straight to the cell
// handler, or a run of the expiry timer, a replicated state, a change of
// the circuits' alarm and cross-connect flags or their loopback
// configuration; the circuits meet every OAM state that way. Anything must
// be consumed with nothing leaked; a crash, a panic or a sanitizer report
// is a finding.
//
// Input: records of [op][arg][length][bytes...]; op % 6: 0 queued, 1
// straight to circuit arg % 3, 2 timer (every list due), 3 replicated
// state arg >> 4 (active: arg bit 0) on circuit arg % 3, 4 flags arg on
// circuit, 5 loopback period arg with thresholds from the bytes.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/systm.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

struct ifd_t *fz_port;
struct ifl_t *fz_unit[2];
struct vpci_node *fz_vc[3];

void fz_setup(void)
{
	mtx_lock(&Giant);
	atm_oaminit();
	fz_port = make_port("at-7/1/0", M_TEMP);
	fz_unit[0] = make_unit(fz_port, 0, ATM_ENCAPS_SNAP, M_TEMP);
	fz_unit[1] = make_unit(fz_port, 1, ATM_ENCAPS_CCC_CELL, M_TEMP);
	fz_vc[0] = make_vc(fz_unit[0], 1, 32);
	fz_vc[1] = make_vc(fz_unit[0], 1, 4);
	fz_vc[2] = make_vc(fz_unit[1], 2, 33);
	mtx_unlock(&Giant);
}

// Every entry of every list due now.
void fz_all_due(void)
{
	for (struct vpci_node *vc : fz_vc)
		if (struct atm_vc_oam *o = atm_oam_of(vc))
			o->oam_expire = atm_timestamp() - 1;
	atm_oamexpire_timer(nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_port == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	mtx_lock(&Giant);
	P.n = 0;
	for (size_t at = 0; at + 3 <= size;) {
		const uint8_t op = data[at] % 6, arg = data[at + 1];
		size_t len = data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		const uint8_t *b = data + at;
		at += len;
		struct vpci_node *vc = fz_vc[arg % 3];
		switch (op) {
		case 0:
		case 1: {
			struct mbuf *m = m_devget((char *)b, (int)len, 0, 0, nullptr);
			if (m == nullptr)
				break;
			m->m_pkthdr.rcvidx = fz_port->ifd_index;
			if (op == 0) {
				(void)atm_oam_enqueue(m);
				atm_oam_intr(nullptr);
			} else {
				atm_recv_oam(fz_port, vc->dn_ifl, m, vc->dn_vc.ifvc_vcdlci, vc);
			}
			break;
		}
		case 2:
			fz_all_due();
			break;
		case 3:
			atm_handle_oam_state_chg(fz_port, vc->dn_ifl, vc, arg >> 4, arg & 1);
			break;
		case 4:
			vc->dn_vc.ifvc_flags = (uint16_t)((vc->dn_vc.ifvc_flags & ~(VC_ALARM_COUNT | VC_CCC_DOWN | VC_TRUNK)) |
			    ((arg & 1) ? VC_ALARM_COUNT : 0) | ((arg & 2) ? VC_CCC_DOWN : 0) | ((arg & 4) ? VC_TRUNK : 0));
			if (arg & 8)
				if_atm_ccc_oam_handler(vc->dn_ifl, vc);
			if (arg & 16)
				if_atm_oam_func((arg >> 5) & 3, vc);
			if (arg & 128)
				if_atm_oam_action(vc, (arg >> 5) & 3, 1 + ((arg >> 4) & 1));
			break;
		default: {
			if (arg == 0) {
				if_free_vpci_oam(vc, fz_port);
				atm_oam_handle_disable(fz_port, vc);
				break;
			}
			const struct atm_oam_config cfg = { (uint16_t)(arg * 4), len > 0 ? b[0] : (uint8_t)1,
				len > 1 ? b[1] : (uint8_t)1 };
			(void)if_oam_init(fz_port, vc, vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP);
			break;
		}
		}
	}
	// the queue empty again
	atmoam_max_intr_pkts = 50;
	atm_oam_intr(nullptr);
	mtx_unlock(&Giant);
	return 0;
}
