#ifndef _TESTS_ATM_OAM_FIXTURE_H_
#define _TESTS_ATM_OAM_FIXTURE_H_
// An ATM port whose stand-in driver keys circuits by their VPCI (network
// order), writes a 4-byte transmit header and asks for software CRCs,
// with one unit and its circuits; the port keeps every cell it sends.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_RNODE);

namespace atmoamfix {

inline constexpr int TXHDR = 4;
inline constexpr int SENT_MAX = 64;
struct port_log {
	int n;
	uint8_t cell[SENT_MAX][TXHDR + ATM_CELL_IMAGE];
	int len[SENT_MAX];
	uint32_t flags[SENT_MAX];
	uint32_t fwdidx[SENT_MAX];
	uint32_t caps;             // the port's capabilities
	int rx_cell;               // what the driver says a received packet is: 1 a cell
	int rx_hdr;                // its receive header's length
	int pad;                   // padding behind the transmit header, 0 none
};
inline port_log P;

inline int key_from(struct ifd_t *, struct ifl_t *, struct vpci_node *vc, const void *in, int sel, void *out)
{
	uint32_t v;
	memcpy(&v, in, 4);
	switch (sel) {
	case 4:
	case 17:
		v = __builtin_bswap32(v);
		memcpy(out, &v, 4);
		return 0;
	case ATM_KEY_FROM_RXCELL:
		memcpy(out, in, 4);
		return 0;
	case ATM_KEY_FROM_CELLFLAG:
		memcpy(out, &P.rx_cell, sizeof(int));
		return 0;
	case ATM_KEY_VC_TXHDR:
		be32enc(out, vc != nullptr ? vc->dn_vc.ifvc_vcdlci : 0);
		return 0;
	default:
		return 0;
	}
}
inline int rx_hdr_op(struct ifd_t *, struct ifl_t *, int, int, int sel, void *out)
{
	if (sel == ATM_RXHDR_SW_CRC && out != nullptr)
		*static_cast<uint8_t *>(out) = 1;
	return 0;
}
inline int has_cap(struct ifd_t *, uint32_t cap) { return (P.caps & cap) != 0; }
inline int vpci_action(struct ifl_t *, struct ifd_t *, uint32_t nvpci, uint32_t *cookie, const vpci_info *,
    struct vpci_node *, int action)
{
	if (action == VPCI_ADD)
		*cookie = nvpci;
	else if (action == VPCI_INDEX)
		*cookie = __builtin_bswap32(nvpci) & 0xfff;
	return 0;
}
inline int vc_ready(struct ifd_t *, int, struct vpci_node *) { return 1; }
inline int hdr_len(struct ifd_t *) { return P.rx_hdr; }
// The rewrite: the VPCI as transmit header, P.pad zero bytes behind it
// (none when 0), the bridged LLC header unless the port has capability 32.
inline constexpr uint8_t EOA_LLC[ATM_EOA_LLC_LEN] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00 };
inline int rw_len(struct ifd_t *) { return TXHDR; }
inline int rw_query(struct ifd_t *, struct ifl_t *, void *, void *b, int code, int *out)
{
	if (code == ATM_RWQ_PAD) {
		if (P.pad == 0)
			return ATM_RWQ_NONE;
		*out = P.pad;
		return 0;
	}
	if (code == ATM_RWQ_EOA_LLC) {
		memcpy(b, EOA_LLC, sizeof(EOA_LLC));
		*out = (int)sizeof(EOA_LLC);
		return 0;
	}
	return code == ATM_RWQ_OVERHEAD || code == ATM_RWQ_OVERHEAD_EOA ? 0 : ATM_RWQ_NONE;
}
inline int rw_fixup(struct ifd_t *, struct ifl_t *ifl, int, const void *, int code, uint8_t *buf)
{
	auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr));
	if (code != ATM_RWF_VC || vc == nullptr)
		return EINVAL;
	be32enc(buf, vc->dn_vc.ifvc_vcdlci);
	return 0;
}
inline const struct atm_drv_ops ops = { nullptr, nullptr, nullptr, key_from, rx_hdr_op, vc_ready, nullptr, has_cap,
	hdr_len, vpci_action, nullptr, nullptr, nullptr, rw_len, rw_query, rw_fixup };

inline int port_output(struct ifd_t *, struct mbuf *m)
{
	if (P.n < SENT_MAX) {
		P.len[P.n] = m->m_pkthdr.len;
		P.flags[P.n] = m->m_flags;
		P.fwdidx[P.n] = m->m_pkthdr.fwdidx;
		m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(P.cell[0]) ? m->m_pkthdr.len : (int)sizeof(P.cell[0]),
		    reinterpret_cast<char *>(P.cell[P.n]));
	}
	P.n++;
	m_freem(m);
	return 0;
}

inline struct ifd_t *make_port(const char *name, struct malloc_type *type)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), type, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_link = 8;
	if (ifd_attach(d) != 0 || atm_alloc_ifd_state(d, &ops) != 0)
		panic("atm oam fixture: port");
	d->ifd_atm->aifd_features = ATM_FEAT_CELL_CRC;
	d->ifd_output = port_output;
	return d;
}

inline struct ifl_t *make_unit(struct ifd_t *d, uint32_t unit, uint8_t encaps, struct malloc_type *type)
{
	auto *l = static_cast<struct ifl_t *>(malloc(sizeof(struct atm_ifl) + 128, type, M_WAITOK | M_ZERO));
	l->ifl_subunit = unit;
	l->ifl_encaps = encaps;
	if (ifl_attach(d, l, 0, 0) != 0)
		panic("atm oam fixture: unit");
	return l;
}

// A circuit of the unit, up, added as the driver adds it.
inline struct vpci_node *make_vc(struct ifl_t *l, uint32_t vpi, uint32_t vci)
{
	const uint32_t nvpci = htobe32_k(vpi << 16 | vci);
	uint32_t cookie = nvpci;
	struct vpci_node *n = nullptr;
	if (atm_vpci_add(l, &n, nvpci, &cookie, nullptr) != 0 || n == nullptr)
		panic("atm oam fixture: circuit");
	n->dn_txhdr_len = TXHDR;
	return n;
}

// A received cell as the port hands it over: its transmit header (the
// VPCI, network order), then the 52-byte cell.
inline struct mbuf *rx_cell(struct ifd_t *d, uint32_t vpci, const uint8_t *cell, int len = ATM_CELL_IMAGE)
{
	uint8_t b[TXHDR + ATM_CELL_IMAGE];
	be32enc(b, vpci);
	memcpy(b + TXHDR, cell, (size_t)len);
	struct mbuf *m = m_devget(reinterpret_cast<char *>(b), TXHDR + len, 0, 0, nullptr);
	m->m_pkthdr.rcvidx = d->ifd_index;
	return m;
}

} // namespace atmoamfix

#endif
