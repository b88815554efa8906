// PPP frames from a serial line and the PPP daemons' writes: every input is
// a run of records, each a frame handed to the input of a PPP device of the
// target's own (its control queue drained after it) or a daemon's write on
// raw protocol 4 or 22 (control packets and wpppd's state notices); a
// record may run the keepalive timer first, open LCP with a magic number,
// or let wpppd handle the unit, so that echoes, loops, keepalive failures
// and notices meet every state. Anything must be consumed with nothing
// leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op bit 0: a timer run first,
// bit 1: the bytes are a write on protocol 4, bit 2: on protocol 22,
// bit 3: wpppd handles the unit (a PPPoE session's record on a platform
// that runs it), bit 4: LCP opened with the first four bytes as local
// magic number, bit 5: the bytes are the daemon's state records (item
// 147) of a point change, as the routing socket decodes them: entries of
// [selector][member bytes, 31], an LCP state's data taken from the input;
// bit 6: the unit's configured options (item 185) and CHAP options (143)
// likewise, their texts from the input (terminated or not); bit 7 with
// bit 5: the records are a point change of the unit's inet family (its
// NCP states, hard-down bit, the peer's addresses); bits 1 and 2 together:
// the bytes are a host packet the inet family sends through its next hop,
// its first byte choosing the unit's field compressions. With bit 4 the
// fifth byte's bits 0 and 1 open MPLSCP and OSINLCP (closed otherwise);
// the unit carries MPLS and ISO families, labels go to label input and
// ISO PDUs to the ES-IS queue, which is run after each record.
#include <initializer_list>

#include "fuzz/kfuzz_op_records.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ppp.h"
#include "schema/uppp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/esis.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
struct ifl_t *fz_unit;
struct iff_t *fz_inet, *fz_inet6;

int fz_output(struct ifd_t *, struct mbuf *m)
{
	// A host packet's frame (a network protocol, below 0x8000) is held to
	// the family MTU and the longest header, a control frame to its limit.
	uint8_t h[4] = {};
	m_copydata(m, 0, m->m_pkthdr.len < 4 ? m->m_pkthdr.len : 4, h);
	const int acf = h[0] == 0xff && h[1] == 0x03 ? 2 : 0;
	const bool host = (h[acf] & 1) || h[acf] < 0x80;
	if (host && m->m_pkthdr.len > 1496 + 4)
		panic("fuzz_ppp_input: a host frame past the family MTU");
	if (!host && m->m_pkthdr.len > UPPP_CP_MAX_FRAME && sppp_of(fz_unit) != nullptr)
		panic("fuzz_ppp_input: a control frame past its limit");
	m_freem(m);
	return 0;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "so-7/3/0", sizeof(d->ifd_name));
	d->ifd_media.ifm_link = IFML_PPP;
	d->ifd_media.ifm_mtu = 1500;
	if (ifd_attach(d) != 0 || sppp_alloc_ifd_state(d) != 0)
		panic("fuzz_ppp_input: device");
	d->ifd_iflconfig = sppp_iflconfig;
	d->ifd_output = fz_output;
	struct ifd_req req = {};
	struct ifl_req lr = {};
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (sppp_iflconfig(d, nullptr, IFR_ADD, &arg) != 0)
		panic("fuzz_ppp_input: unit");
	fz_dev = d;
	fz_unit = arg.result;
	d->ifd_iffconfig = sppp_iffconfig;
	for (uint8_t af : { (uint8_t)2, (uint8_t)28, (uint8_t)37, (uint8_t)7 }) {
		struct iff_req freq = {};
		freq.af = af;
		struct iff_config_arg fa = { &freq, fz_unit, nullptr, nullptr };
		if (sppp_iffconfig(d, nullptr, IFR_ADD, &fa) != 0)
			panic("fuzz_ppp_input: family");
		if (af == 2 || af == 28)
			(af == 2 ? fz_inet : fz_inet6) = fa.result;
	}
	mtx_unlock(&Giant);
}

void fz_tick(void)
{
	struct sppp *sp = sppp_of(fz_unit);
	sppp_delifl_from_list(fz_unit);
	sp->pp_deadline = 0;
	sp->pp_prev = nullptr;
	sp->pp_next = sppp_list.first;
	if (sppp_list.first != nullptr)
		sppp_of(sppp_list.first)->pp_prev = fz_unit;
	else
		sppp_list.last = fz_unit;
	sppp_list.first = fz_unit;
	sp->pp_lflags |= SPPP_LF_LISTED;
	sppp_list_size++;
	sppp_keepalive_expire_timer();
}

struct mbuf *fz_mbuf(const uint8_t *b, size_t n)
{
	struct mbuf *m = n != 0 ? m_devget((char *)b, (int)n, 0, 0, nullptr) : m_gethdr(M_NOWAIT, MT_DATA);
	if (m != nullptr && n == 0)
		m->m_len = m->m_pkthdr.len = 0;
	return m;
}

// The entries as the decoder would hand them: members from the bytes, an
// LCP state's data pointing into the input within its bounds.
void fz_records(const uint8_t *in, size_t n, struct iff_t *fam)
{
	constexpr size_t ENTRY = 32;
	// Held in kernel memory, as the decoder's records are (their pointers
	// are 32-bit words).
	struct held {
		uppp_config_info_rec e[4];
		idl_ptr<uppp_config_info_rec> slots[4];
		if_uppp_tlv_rec rec;
		uint8_t data[256];
	};
	auto *h = static_cast<struct held *>(malloc(sizeof(struct held), M_TEMP, M_NOWAIT | M_ZERO));
	if (h == nullptr)
		return;
	const size_t dn = n < sizeof(h->data) ? n : sizeof(h->data);
	memcpy(h->data, in, dn);
	uint32_t k = 0;
	for (size_t at = 0; at < n && k < 4; at += ENTRY, k++) {
		uppp_config_info_rec &e = h->e[k];
		e.sel = in[at] % 20;
		size_t len = n - at - 1;
		if (len > ENTRY - 1)
			len = ENTRY - 1;
		if (len > sizeof(e.u))
			len = sizeof(e.u);
		memcpy(&e.u, in + at + 1, len);
		if (e.sel == 1 || (e.sel >= 8 && e.sel <= 12)) {
			idl_bytes *d = e.sel == 1 ? &e.u.uppp_lcp_state.opaque : &e.u.uppp_ncp_state.opaque;
			d->len = d->len % (uint32_t)(dn + 1);
			d->ptr.set(h->data);
		}
		h->slots[k].set(&e);
	}
	h->rec.entry_count = (uint8_t)k;
	h->rec.entries.ptr.set(h->slots);
	h->rec.entries.count = k;
	struct if_info_item item = {};
	item.type = IF_INFO_UPPP;
	item.data = &h->rec;
	item.rec_len = sizeof(h->rec);
	struct ifd_req req = {};
	req.items = &item;
	req.nitems = 1;
	if (fam != nullptr) {
		struct if_pc_req pc = {};
		pc.items = &item;
		pc.nitems = 1;
		(void)sppp_iffpointchange(fz_dev, fam, IFR_CHANGE, &pc);
		free(h, M_TEMP);
		return;
	}
	struct ifl_req lr = {};
	lr.flags = IFLR_F_POINTCHANGE;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	(void)sppp_iflconfig(fz_dev, fz_unit, IFR_CHANGE, &arg);
	free(h, M_TEMP);
}

// A host packet through the inet family's next hop, under the
// compressions its first byte picks.
void fz_send(struct mbuf *m, uint8_t pick)
{
	fz_unit->ifl_flags &= ~(UPPP_IFL_ACFC | UPPP_IFL_PFC);
	fz_unit->ifl_flags |= ((pick & 1) ? UPPP_IFL_ACFC : 0) | ((pick & 2) ? UPPP_IFL_PFC : 0);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	if (fz_inet->iff_procs->slot[IFFP_NHREQUEST](fz_inet, &na, 0) != 0 || nh == nullptr) {
		m_freem(m);
		return;
	}
	(void)nh->rnh_output(nh, m, 0);
}

// A text of the input: length and where it starts from two bytes of the
// entry, within the held copy.
void fz_text(idl_bytes &t, uint8_t *data, size_t dn, const uint8_t *sel)
{
	const size_t at = dn != 0 ? sel[0] % dn : 0;
	t.len = dn != 0 ? (uint32_t)(sel[1] % (dn - at + 1)) : 0;
	if (t.len != 0)
		t.ptr.set(data + at);
	else
		t.ptr.addr = 0;
}

void fz_options(const uint8_t *in, size_t n)
{
	constexpr size_t ENTRY = 16;
	struct held {
		ppp_options_info_rec e[6];
		idl_ptr<ppp_options_info_rec> slots[6];
		if_ppp_options_rec rec;
		if_ppp_chap_options_msg_rec chap;
		uint8_t data[256];
	};
	auto *h = static_cast<struct held *>(malloc(sizeof(struct held), M_TEMP, M_NOWAIT | M_ZERO));
	if (h == nullptr)
		return;
	const size_t dn = n < sizeof(h->data) ? n : sizeof(h->data);
	memcpy(h->data, in, dn);
	uint8_t k = 0;
	for (size_t at = 0; at + ENTRY <= n && k < 6; at += ENTRY, k++) {
		ppp_options_info_rec &e = h->e[k];
		const uint8_t *b = in + at;
		e.sel = b[0] % 9;
		memcpy(&e.u, b + 1, ENTRY - 1 < sizeof(e.u) ? ENTRY - 1 : sizeof(e.u));
		if (e.sel == 4) {
			fz_text(e.u.if_ppp_pap_options_msg.access_profile, h->data, dn, b + 1);
			fz_text(e.u.if_ppp_pap_options_msg.local_name, h->data, dn, b + 3);
			fz_text(e.u.if_ppp_pap_options_msg.local_password, h->data, dn, b + 5);
			fz_text(e.u.if_ppp_pap_options_msg.default_password, h->data, dn, b + 7);
		} else if (e.sel == 6) {
			fz_text(e.u.uppp_dynamic_profile_msg.dynamic_profile, h->data, dn, b + 1);
		}
		h->slots[k].set(&e);
	}
	h->rec.entry_count = n != 0 && (in[0] & 0x80) ? (uint8_t)(k + 1) : k;
	h->rec.entries.ptr.set(h->slots);
	h->rec.entries.count = k;
	if (n >= 8) {
		fz_text(h->chap.access_profile, h->data, dn, in);
		fz_text(h->chap.local_name, h->data, dn, in + 2);
		fz_text(h->chap.default_password, h->data, dn, in + 4);
		h->chap.passive = in[6];
		h->chap.challenge_len_min = in[7];
		h->chap.challenge_len_max = in[n - 1];
	}
	struct if_info_item items[2] = { { IF_INFO_PPP_OPTIONS, &h->rec, 0, sizeof(h->rec) },
		{ IF_INFO_PPP_CHAP, &h->chap, 0, sizeof(h->chap) } };
	struct ifd_req req = {};
	req.items = items;
	req.nitems = n >= 8 ? 2 : 1;
	struct ifl_req lr = {};
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	(void)sppp_iflconfig(fz_dev, fz_unit, IFR_CHANGE, &arg);
	free(h, M_TEMP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	const uint32_t pt = qzv_product_type;
	struct uppp_ifl *u = uppp_ifl_of(fz_unit);
	const bool read = kfuzz_op_records(data, size, 8192, [&](uint8_t op, const uint8_t *b, size_t n) {
		qzv_product_type = (op & 8) ? 48 : pt;
		fz_unit->ifl_encaps = (op & 8) ? UPPP_ENCAPS_PPPOE : SPPP_ENCAPS_PPP;
		if ((op & 0x10) && n >= 4) {
			u->lcp_state = UPPP_STATE_OPENED;
			u->local_magicnum = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
			uppp_ifl_handle_keepalives(fz_unit);
			u->ncp_mpls = n >= 5 && (b[4] & 1) ? UPPP_STATE_OPENED : 0;
			u->ncp_iso = n >= 5 && (b[4] & 2) ? UPPP_STATE_OPENED : 0;
		}
		if (op & 1)
			fz_tick();
		if (op & 0x20) {
			fz_records(b, n, (op & 0x80) ? fz_inet : nullptr);
			return;
		}
		if (op & 0x40) {
			fz_options(b, n);
			return;
		}
		struct mbuf *m = fz_mbuf(b, n);
		if (m == nullptr)
			return;
		if ((op & 6) == 6) {
			fz_send(m, n != 0 ? b[0] : 0);
		} else if (op & 6) {
			m->m_pkthdr.fwdidx = fz_unit->ifl_index;
			(void)((op & 2) ? uppp_proto_output(m, nullptr) : wppp_proto_output(m, nullptr));
		} else if (sppp_input(fz_dev, m) != 0) {
			panic("fuzz_ppp_input: input result");
		}
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
		esisintr(nullptr);
		if (u->ka_missed > u->ka_down_count + 1 && u->ka_missed != UPPP_KA_FAILED)
			panic("fuzz_ppp_input: keepalive counters");
	});
	if (read) {
		qzv_product_type = pt;
		fz_unit->ifl_encaps = SPPP_ENCAPS_PPP;
	}
	mtx_unlock(&Giant);
	return 0;
}
