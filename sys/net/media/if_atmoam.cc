// ATM OAM: loopback supervision of circuits and paths, AIS and RDI alarms
// received and, on cross-connected circuits whose circuit is down, sent;
// the cells with their CRC-10; the "atm_oam" input queue.
//
// Locks: Giant for everything but the input queue, which has its own
// mutex ("atm_oam_q").
#include "sys/net/media/if_atmoam.h"
#include "machine/cpufunc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/netisr.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_RNODE);

int atmoam_max_intr_pkts = 50;
int atm_oam_rx_process_disable;
bool atm_oaminit_done;
uint32_t atm_oam_expire_time;
struct ifqueue atm_oam_q;
uint16_t crc10_byte_table[256];
void (*atm_usr_response_hook)(struct ifd_t *ifd, struct mbuf *m, uint32_t vpci, uint8_t tag);

namespace {

constexpr uint32_t OAM_Q_PACKETS = 200, OAM_Q_BYTES = 12000;
constexpr uint16_t CRC10_POLY = 0x633;
constexpr uint32_t OAM_ALARM_DELAY = 30;       // 3 s after the last alarm cell
constexpr uint32_t OAM_CCC_DELAY = 10;         // alarm cells every second
constexpr uint32_t OAM_MAX_PERIOD = 9000;      // 900 s
constexpr uint8_t LOOP_IDLE = 2, LOOP_OUTSTANDING = 1;
constexpr uint8_t OAM_TYPE_FM = 1, OAM_TYPE_PM = 2, OAM_TYPE_ACT = 8, OAM_TYPE_SM = 15;
constexpr uint8_t ENC_CCC_CELL = 32;
constexpr uint8_t KIND_CR_PATH = 1, KIND_CR_PORT = 4;
constexpr uint32_t UNIT_OAM_DOWN = 0x1;
constexpr uint8_t LOOP_TAG_USER = 1;
// Payload offsets of a loopback cell.
constexpr int LB_INDICATION = 1, LB_TAG = 2, LB_TAG_LAST = 5;
// Room for the driver's header in front of a cell.
constexpr int OAM_MAX_TXHDR = 64;

struct oam_list {
	struct vpci_node *first, *last;
};
// 0 belongs to no list.
oam_list atmoam_lists[4];
struct callout atm_oam_thandle;
uint8_t atm_oamloop_payld[ATM_CELL_PAYLOAD];
uint8_t atm_oamrdi_payld[ATM_CELL_PAYLOAD];
struct netisr_handler atm_oam_nh;

const char *const up_reason_text[] = { "AIS cell ceased:", "RDI cell ceased:" };

const char *up_text(int reason)
{
	switch (reason) {
	case OAM_UP_AIS_CEASED:
	case OAM_UP_RDI_CEASED:
		return up_reason_text[reason];
	case OAM_UP_LOOP:
		return "Loopback cell received:";
	case OAM_UP_APS:
		return "APS marked this circuit working:";
	default:
		return "Oam-period deleted:";
	}
}

const char *down_text(int reason)
{
	switch (reason) {
	case OAM_DOWN_AIS:
		return "AIS cell received:";
	case OAM_DOWN_RDI:
		return "RDI cell received:";
	case OAM_DOWN_LOOP:
		return "Loopback cell ceased:";
	default:
		return "VP is down";
	}
}

struct atm_ifl *unit_of(const struct vpci_node *vc) { return vc->dn_ifl != nullptr ? atm_unit(vc->dn_ifl) : nullptr; }
uint32_t vpi_of(const struct vpci_node *vc) { return atm_vpi(vc->dn_vc.ifvc_vcdlci); }
uint32_t vci_of(const struct vpci_node *vc) { return atm_vci(vc->dn_vc.ifvc_vcdlci); }
bool is_f4(const struct vpci_node *vc) { return vci_of(vc) == 4; }
bool is_up(const struct vpci_node *vc) { return (vc->dn_vc.ifvc_flags & VC_UP) != 0; }
bool is_closed(const struct vpci_node *vc) { return (vc->dn_vc.ifvc_flags & VC_OPEN_PENDING) != 0; }
bool ccc_down(const struct vpci_node *vc) { return (vc->dn_vc.ifvc_flags & VC_CCC_DOWN) != 0; }
const char *dev_name(struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "NONE"; }
struct ifd_t *port_of(const struct vpci_node *vc) { return vc->dn_ifl != nullptr ? vc->dn_ifl->ifl_dev : nullptr; }
bool ppp_unit(const struct vpci_node *vc) { return vc->dn_ifl != nullptr && atm_ppp_encaps(vc->dn_ifl->ifl_encaps); }

void count(struct vpci_node *vc, int which)
{
	struct atmoam_stat st;
	memcpy(&st, vc->dn_oam_stats, sizeof(st));
	st.s[which].count++;
	st.s[which].last = (uint32_t)time_second;
	memcpy(vc->dn_oam_stats, &st, sizeof(st));
}

void arm(uint32_t expiry)
{
	const uint32_t now = atm_timestamp();
	const uint32_t tenths = expiry > now ? expiry - now : 1;
	atm_oam_expire_time = expiry;
	callout_reset(&atm_oam_thandle, (int)((uint64_t)hz * tenths / 10), atm_oamexpire_timer, nullptr);
}

void list_remove(struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr || o->on_q == OAM_Q_NONE || o->on_q > OAM_Q_AIS)
		return;
	oam_list &l = atmoam_lists[o->on_q];
	if (o->oam_prev != nullptr)
		atm_oam_of(o->oam_prev)->oam_next = o->oam_next;
	else
		l.first = o->oam_next;
	if (o->oam_next != nullptr)
		atm_oam_of(o->oam_next)->oam_prev = o->oam_prev;
	else
		l.last = o->oam_prev;
	o->oam_next = o->oam_prev = nullptr;
	o->on_q = OAM_Q_NONE;
}

// After every entry whose expiry is not later; true when it went first.
bool list_insert(struct vpci_node *vc, uint8_t q, uint32_t expiry)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	oam_list &l = atmoam_lists[q];
	o->oam_expire = expiry;
	o->on_q = q;
	struct vpci_node *after = l.last;
	while (after != nullptr && (int32_t)(atm_oam_of(after)->oam_expire - expiry) > 0)
		after = atm_oam_of(after)->oam_prev;
	o->oam_prev = after;
	o->oam_next = after != nullptr ? atm_oam_of(after)->oam_next : l.first;
	if (o->oam_next != nullptr)
		atm_oam_of(o->oam_next)->oam_prev = vc;
	else
		l.last = vc;
	if (after != nullptr)
		atm_oam_of(after)->oam_next = vc;
	else
		l.first = vc;
	return after == nullptr;
}

void off_list_logged(struct vpci_node *vc, const char *fn)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o->on_q != OAM_Q_NONE) {
		log(LOG_ERR, "%s: (vpi=%d vci=%d) on OAM queue %d\n", fn, (int)vpi_of(vc), (int)vci_of(vc), (int)o->on_q);
		list_remove(vc);
	}
}

void atm_addvc_to_oamlist(struct vpci_node *vc, uint8_t q, uint32_t delay)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	off_list_logged(vc, "atm_addvc_to_oamlist");
	if (is_closed(vc)) {
		o->oam_state = OAM_STATE_NONE;
		log(LOG_DEBUG, "%s: (vpi=%d vci=%d) is CLOSED\n", "atm_addvc_to_oamlist", (int)vpi_of(vc), (int)vci_of(vc));
		return;
	}
	const uint32_t now = atm_timestamp();
	const uint32_t expiry = q == OAM_Q_LOOP ? now + delay + 1 + (uint32_t)(random() % 100) : now + delay;
	if (list_insert(vc, q, expiry) && (atm_oam_expire_time == 0 || (int32_t)(atm_oam_expire_time - expiry) > 0)) {
		callout_stop(&atm_oam_thandle);
		arm(expiry);
	}
}

void atm_addvc_to_oamlist_ccc(struct vpci_node *vc, uint8_t q, uint32_t expiry)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (is_closed(vc)) {
		list_remove(vc);
		o->oam_state = OAM_STATE_NONE;
		log(LOG_DEBUG, "atm_addvc_to_oamlist_ccc: (vpi=%d vci=%d) is CLOSED\n", (int)vpi_of(vc), (int)vci_of(vc));
		return;
	}
	list_remove(vc);
	(void)list_insert(vc, q, expiry);
}

void atm_loop_vc_reinsert(struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	const uint32_t now = atm_timestamp();
	uint32_t expiry = o->oam_expire + o->oam_period;
	if ((int32_t)(expiry - now) <= 0)
		expiry = now + o->oam_period + (uint32_t)(random() % 100);
	off_list_logged(vc, "atm_loop_vc_reinsert");
	(void)list_insert(vc, OAM_Q_LOOP, expiry);
}

uint32_t earliest_expiry(void)
{
	uint32_t best = 0;
	for (int q = OAM_Q_LOOP; q <= OAM_Q_AIS; q++)
		if (struct vpci_node *f = atmoam_lists[q].first) {
			const uint32_t e = atm_oam_of(f)->oam_expire;
			if (best == 0 || (int32_t)(best - e) > 0)
				best = e;
		}
	return best;
}

// Off the alarm list; the callout follows the earliest entry left.
void alarm_list_remove(struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	const bool armed_for_it = atm_oam_expire_time != 0 && o->oam_expire == atm_oam_expire_time;
	list_remove(vc);
	if (!armed_for_it)
		return;
	callout_stop(&atm_oam_thandle);
	atm_oam_expire_time = earliest_expiry();
	if (atm_oam_expire_time != 0)
		arm(atm_oam_expire_time);
}

struct atm_vp *path_of(struct ifd_t *ifd, struct vpci_node *vc, const char *fn)
{
	struct atm_vp *vp = ifd != nullptr && ifd->ifd_atm != nullptr ? atmvp_find(ifd, vpi_of(vc)) : nullptr;
	if (vp == nullptr)
		log(LOG_ERR, "%s: (vpi=%d) not found\n", fn, (int)vpi_of(vc));
	return vp;
}

void start_loop(struct vpci_node *vc, uint32_t delay)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	o->oam_state = OAM_STATE_LOOP;
	o->vci_oam->loop_up_count = o->vci_oam->loop_down_count = 0;
	atm_addvc_to_oamlist(vc, OAM_Q_LOOP, delay);
}

// The tail of both expiry handlers: back to loopback, or to rest.
void alarm_tail(struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o->vci_oam != nullptr && get_vpi_status(vc)) {
		start_loop(vc, o->oam_period);
		return;
	}
	off_list_logged(vc, "atm_handle_vc_alarm_inactive_state");
	o->oam_state = OAM_STATE_NONE;
}

bool cell_relay_sends_ais(struct ifd_t *ifd, const struct vpci_node *vc)
{
	const struct atm_ifl *u = unit_of(vc);
	return ifd != nullptr && atm_has_cap(ifd, ATM_CAP_VP_STATE) && u != nullptr && u->vc_kind != KIND_CR_PORT;
}

void atm_handle_vc_loop_up(struct vpci_node *vc, struct ifl_t *ifl, struct ifd_t *ifd)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr || o->vci_oam == nullptr || o->on_q != OAM_Q_LOOP)
		return;
	struct vci_oam *l = o->vci_oam;
	l->loop_state = LOOP_IDLE;
	l->loop_down_count = 0;
	l->loop_up_count++;
	if (l->loop_up_count != l->upcnt && !atm_is_rep())
		return;
	if (!is_up(vc)) {
		atm_oam_vc_up(ifd, vc, nullptr, OAM_UP_LOOP);
		if (ccc_down(vc))
			if_atm_ccc_oam_handler(ifl, vc);
	}
}

void atm_handle_vc_loop_down(struct vpci_node *vc, struct ifl_t *, struct ifd_t *ifd)
{
	struct vci_oam *l = atm_oam_of(vc)->vci_oam;
	l->loop_up_count = 0;
	l->loop_down_count++;
	if (l->loop_down_count < l->downcnt && !atm_is_rep())
		return;
	if (!ppp_unit(vc))
		l->loop_state = LOOP_IDLE | LOOP_OUTSTANDING;
	if (is_up(vc))
		atm_oam_vc_down(ifd, vc, OAM_DOWN_LOOP, 1);
}

int alarm_active(struct vpci_node *vc, struct ifd_t *ifd, uint8_t state)
{
	if (vc->oam == nullptr && if_oam_init(ifd, vc, vc->dn_vc.ifvc_vcdlci, nullptr, 0) != 0)
		return ENOMEM;
	struct atm_vc_oam *o = atm_oam_of(vc);
	const bool ais = state == OAM_STATE_AIS;
	const uint8_t own = ais ? OAM_Q_AIS : OAM_Q_RDI, other = ais ? OAM_Q_RDI : OAM_Q_AIS;
	if (o->oam_state != state) {
		if (o->on_q == other || (!ais && o->on_q == OAM_Q_RDI && o->oam_state == OAM_STATE_CCC_RDI))
			alarm_list_remove(vc);
		log(LOG_WARNING, ais ? "%s():(%s) AIS cell received (vpi=%d vci=%d)\n" : "%s():(%s) RDI cell received (vpi=%d vci=%d)\n",
		    ais ? "atm_handle_vc_ais_active_state" : "atm_handle_vc_rdi_active_state", dev_name(ifd), (int)vpi_of(vc),
		    (int)vci_of(vc));
		atm_oam_vc_down(ifd, vc, ais ? OAM_DOWN_AIS : OAM_DOWN_RDI, 0);
		o->oam_state = state;
	}
	if (o->on_q == own)
		alarm_list_remove(vc);
	else if (o->on_q == OAM_Q_LOOP)
		list_remove(vc);
	o->oam_state = state;
	atm_addvc_to_oamlist(vc, own, OAM_ALARM_DELAY);
	return 0;
}

void atm_handle_vc_ais_inactive_state(struct vpci_node *vc, struct ifl_t *ifl, struct ifd_t *ifd)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o->oam_state == OAM_STATE_AIS) {
		o->oam_state = OAM_STATE_NONE;
		atm_oam_vc_up(ifd, vc, nullptr, OAM_UP_AIS_CEASED);
	}
	const uint8_t s = o->oam_state;
	if (ccc_down(vc) && (s == OAM_STATE_NONE || s == OAM_STATE_CCC_RDI || s == OAM_STATE_CCC_AIS)) {
		if (ifl->ifl_encaps != ENC_CCC_CELL) {
			o->oam_state = OAM_STATE_CCC_RDI;
			atm_addvc_to_oamlist(vc, OAM_Q_RDI, OAM_CCC_DELAY);
			return;
		}
		if (cell_relay_sends_ais(ifd, vc)) {
			o->oam_state = OAM_STATE_CCC_AIS;
			if (!atm_is_rep() && atm_send_oamcell(vc, OAM_FUNC_AIS))
				count(vc, OAM_ST_AIS_SENT);
			atm_addvc_to_oamlist_ccc(vc, OAM_Q_AIS, atm_timestamp() + OAM_CCC_DELAY);
			return;
		}
	}
	alarm_tail(vc);
}

void atm_handle_vc_rdi_inactive_state(struct vpci_node *vc, struct ifl_t *, struct ifd_t *ifd)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o->oam_state == OAM_STATE_RDI) {
		log(LOG_WARNING, "%s():(%s) RDI STATE released\n", "atm_handle_vc_rdi_inactive_state", dev_name(ifd));
		o->oam_state = OAM_STATE_NONE;
		atm_oam_vc_up(ifd, vc, nullptr, OAM_UP_RDI_CEASED);
	}
	if (ccc_down(vc) && (o->oam_state == OAM_STATE_NONE || o->oam_state == OAM_STATE_CCC_RDI)) {
		o->oam_state = OAM_STATE_CCC_RDI;
		if (!atm_is_rep() && atm_send_oamcell(vc, OAM_FUNC_RDI))
			count(vc, OAM_ST_RDI_SENT);
		atm_addvc_to_oamlist_ccc(vc, OAM_Q_RDI, atm_timestamp() + OAM_CCC_DELAY);
		return;
	}
	alarm_tail(vc);
}

void unit_changed_flags(struct ifl_t *ifl) { ifl_change(ifl, 0x1); }

// The driver's header in front of a cell; its length, or -1.
int tx_header(struct ifd_t *ifd, struct ifl_t *ifl, struct vpci_node *vc, uint8_t *out)
{
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	const int txlen = vc->dn_txhdr_len;
	int extra = ops->aifd_rx_hdr_op != nullptr ? ops->aifd_rx_hdr_op(ifd, ifl, 0, 0, ATM_RXHDR_EXTRA, nullptr) : 0;
	if (extra < 0 || extra == EOPNOTSUPP)
		extra = 0;
	if (txlen + extra > OAM_MAX_TXHDR)
		return -1;
	memset(out, 0, (size_t)(txlen + extra));
	if (ops->aifd_key_from != nullptr) {
		const uint32_t key = vc->dn_vc.ifvc_vcdlci;
		(void)ops->aifd_key_from(ifd, ifl, vc, &key, ATM_KEY_VC_TXHDR, out);
		(void)ops->aifd_key_from(ifd, ifl, vc, &key, ATM_KEY_PORT_TXHDR, out);
	}
	return txlen + extra;
}

bool sw_crc(struct ifd_t *ifd, struct ifl_t *ifl)
{
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	uint8_t want = 0;
	if (ops->aifd_rx_hdr_op != nullptr)
		(void)ops->aifd_rx_hdr_op(ifd, ifl, 0, 0, ATM_RXHDR_SW_CRC, &want);
	return want != 0;
}

// One cell image after hdrlen bytes of driver header out of the port.
int send_cell(struct ifd_t *ifd, struct ifl_t *ifl, struct vpci_node *vc, const uint8_t *hdr, int hdrlen,
    const uint8_t *image, bool count_loop)
{
	const int cell = (ifd->ifd_atm->aifd_features & ATM_FEAT_CELL_CRC) ? ATM_CELL_IMAGE : ATM_CELL_IMAGE - 2;
	if (ifd->ifd_output == nullptr || hdrlen + cell > (int)MHLEN)
		return ENETDOWN;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, hdr, (size_t)hdrlen);
	memcpy(p + hdrlen, image, (size_t)cell);
	m->m_len = m->m_pkthdr.len = hdrlen + cell;
	m->m_pkthdr.rcvidx = 0;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	m->m_flags |= M_LINK_CONTROL;
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	int err = ifd->ifd_output(ifd, m);
	if (err == 0) {
		ifl_count_traffic(ifl, true, bytes);
		if (count_loop)
			count(vc, OAM_ST_LOOP_SENT);
	}
	return err;
}

void atm_oam_sysinit(void *) { atm_oaminit(); }

} // namespace

struct atmoam_stat atm_oam_stats(const struct vpci_node *vc)
{
	struct atmoam_stat st;
	memcpy(&st, vc->dn_oam_stats, sizeof(st));
	return st;
}

uint16_t atm_get_crc10(uint16_t crc, const uint8_t *buf, int len)
{
	for (int i = 0; i < len; i++)
		crc = (uint16_t)((((uint32_t)crc << 8) & 0x3ff) ^ crc10_byte_table[(crc >> 2) & 0xff] ^ buf[i]);
	return crc;
}

void atm_oam_set_crc(uint8_t *payload)
{
	const uint16_t crc = atm_get_crc10(0, payload, ATM_CELL_PAYLOAD);
	payload[46] ^= (uint8_t)(crc >> 8);
	payload[47] ^= (uint8_t)crc;
}

uint32_t atm_oam_cell_header(uint32_t vpi, uint32_t vci)
{
	const uint32_t pti = vci == 4 ? 0 : 5;
	return (vpi & 0xff) << 20 | (vci & 0xffff) << 4 | pti << 1;
}

void atm_oaminit(void)
{
	if (atm_oaminit_done)
		return;
	atm_oaminit_done = true;
	memset(atmoam_lists, 0, sizeof(atmoam_lists));
	memset(atm_oamloop_payld, 0, sizeof(atm_oamloop_payld));
	atm_oamloop_payld[0] = OAM_TYPE_FM << 4 | OAM_FUNC_LOOP;
	atm_oamloop_payld[LB_INDICATION] = 1;
	memset(atm_oamloop_payld + 6, 0xff, 32);
	memset(atm_oamloop_payld + 38, 0x6a, 8);
	memset(atm_oamrdi_payld, 0x6a, 46);
	atm_oamrdi_payld[0] = OAM_TYPE_FM << 4 | OAM_FUNC_RDI;
	atm_oamrdi_payld[46] = atm_oamrdi_payld[47] = 0;
	for (int i = 0; i < 256; i++) {
		uint16_t c = (uint16_t)(i << 2);
		for (int b = 0; b < 8; b++)
			c = (c & 0x200) ? (uint16_t)(((c << 1) ^ CRC10_POLY) & 0x3ff) : (uint16_t)((c << 1) & 0x3ff);
		crc10_byte_table[i] = c;
	}
	atm_oam_q.ifq_maxpkts = OAM_Q_PACKETS;
	atm_oam_q.ifq_maxlen = OAM_Q_BYTES;
	mtx_init(&atm_oam_q.ifq_mtx, "atm_oam_q", nullptr, MTX_DEF);
	wcallout_init(&atm_oam_thandle);
	atm_oam_nh = netisr_legacy_handler("atm_oam", atm_oam_intr, NETISR_OAM, OAM_Q_PACKETS, 0);
	netisr_register(&atm_oam_nh);
	eventhandler_register(nullptr, "shutdown_pre_sync", reinterpret_cast<eventhandler_fn_t>(atm_oam_shutdown), nullptr,
	    0);
}

int if_oam_init(struct ifd_t *ifd, struct vpci_node *vc, uint32_t vpci, const struct atm_oam_config *config,
    int function)
{
	bool made = false;
	if (vc->oam == nullptr) {
		auto *o = static_cast<struct atm_vc_oam *>(malloc(sizeof(struct atm_vc_oam), M_RNODE, M_NOWAIT | M_ZERO));
		if (o == nullptr)
			return ENOMEM;
		o->on_q = OAM_Q_NONE;
		vc->oam = o;
		made = true;
	}
	if (function != OAM_FUNC_LOOP || config == nullptr)
		return 0;
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o->vci_oam == nullptr) {
		o->vci_oam = static_cast<struct vci_oam *>(malloc(sizeof(struct vci_oam), M_RNODE, M_NOWAIT | M_ZERO));
		if (o->vci_oam == nullptr) {
			if (made) {
				free(o, M_RNODE);
				vc->oam = nullptr;
			}
			return ENOMEM;
		}
	}
	o->vci_oam->loop_state = LOOP_IDLE;
	o->vci_oam->upcnt = config->upcnt;
	o->vci_oam->downcnt = config->downcnt;
	o->oam_period = config->oamtime <= 900 ? (uint16_t)(config->oamtime * 10) : (uint16_t)OAM_MAX_PERIOD;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	if ((ops->aifd_vc_ready == nullptr || ops->aifd_vc_ready(ifd, 0, vc) != 0) && get_vpi_status(vc) &&
	    !is_closed(vc) && o->on_q == OAM_Q_NONE) {
		log(LOG_DEBUG, "%s (%s): Add vpci %d into the loop list\n", "if_oam_init", dev_name(ifd), (int)vpci);
		o->oam_state = OAM_STATE_LOOP;
		atm_addvc_to_oamlist(vc, OAM_Q_LOOP, o->oam_period + 1u);
	}
	return 0;
}

void if_free_vpci_oam(struct vpci_node *vc, struct ifd_t *ifd)
{
	struct atm_vc_oam *o = vc != nullptr ? atm_oam_of(vc) : nullptr;
	if (o == nullptr)
		return;
	log(LOG_DEBUG, "if_free_vpci_node:(%s) (%d.%d) oamonly=%d\n", dev_name(ifd), (int)vpi_of(vc), (int)vci_of(vc), 1);
	list_remove(vc);
	if (o->vci_oam != nullptr)
		free(o->vci_oam, M_RNODE);
	free(o, M_RNODE);
	vc->oam = nullptr;
}

int get_vpi_status(struct vpci_node *vc)
{
	struct ifd_t *ifd = port_of(vc);
	if (ifd == nullptr || ifd->ifd_atm == nullptr || !atm_has_cap(ifd, ATM_CAP_VP_STATE))
		return 1;
	switch (vc->dn_ifl->ifl_encaps) {
	case 9:
	case 32:
	case 35:
	case 43:
	case 56:
	case 72:
		return 1;
	default:
		break;
	}
	if (is_f4(vc))
		return 1;
	struct atm_vp *vp = path_of(ifd, vc, "get_vpi_status");
	return vp != nullptr && (vp->flags & VP_UP) ? 1 : 0;
}

void atm_oamf5_up(struct ifd_t *ifd, struct vpci_node *vc, int reason)
{
	struct atm_ifl *u = unit_of(vc);
	if (u == nullptr)
		return;
	if (!is_up(vc)) {
		vc->dn_vc.ifvc_flags |= VC_UP;
		const uint32_t now = (uint32_t)time_second;
		if (vc->dn_downsince != 0 && now > vc->dn_downsince)
			vc->dn_downtime += now - vc->dn_downsince;
		u->upvcs++;
		ifvc_changed(&vc->dn_vc);
		log(LOG_DEBUG, "(%s.%d) %s marking vci %d.%d UP\n", dev_name(ifd), (int)u->ifl.ifl_subunit, up_text(reason),
		    (int)vpi_of(vc), (int)vci_of(vc));
	}
	if (struct atm_vc_oam *o = atm_oam_of(vc); o != nullptr && o->vci_oam != nullptr)
		o->vci_oam->loop_down_count = 0;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	if ((u->ifl.ifl_flags & UNIT_OAM_DOWN) && (ops->aifd_vc_ready == nullptr || ops->aifd_vc_ready(ifd, 0, vc) != 0)) {
		log(LOG_DEBUG, "(%s.%d) Marking ifl (index=%u) UP\n", dev_name(ifd), (int)u->ifl.ifl_subunit, u->ifl.ifl_index);
		u->ifl.ifl_flags &= ~UNIT_OAM_DOWN;
		unit_changed_flags(&u->ifl);
	}
}

void atm_oamf5_down(struct ifd_t *ifd, struct vpci_node *vc, int reason, int keep_loop)
{
	struct atm_ifl *u = unit_of(vc);
	if (u == nullptr || ppp_unit(vc))
		return;
	if (is_up(vc)) {
		vc->dn_vc.ifvc_flags &= ~VC_UP;
		vc->dn_downsince = (uint32_t)time_second;
		if (u->upvcs > 0)
			u->upvcs--;
		ifvc_changed(&vc->dn_vc);
		log(LOG_DEBUG, "(%s.%d) %s marking vci %d.%d DOWN\n", dev_name(ifd), (int)u->ifl.ifl_subunit, down_text(reason),
		    (int)vpi_of(vc), (int)vci_of(vc));
	}
	if (u->upvcs == 0 && !(u->ifl.ifl_flags & UNIT_OAM_DOWN)) {
		log(LOG_DEBUG, "(%s.%d) Marking ifl (index=%u) DOWN\n", dev_name(ifd), (int)u->ifl.ifl_subunit,
		    u->ifl.ifl_index);
		u->ifl.ifl_flags |= UNIT_OAM_DOWN;
		if (!is_f4(vc))
			unit_changed_flags(&u->ifl);
	}
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (!is_f4(vc) && o != nullptr && o->on_q == OAM_Q_LOOP && keep_loop != 1) {
		list_remove(vc);
		o->oam_state = OAM_STATE_NONE;
	}
}

void atm_oamf4_up(struct ifd_t *ifd, struct vpci_node *vc, struct atm_vp *vp, int reason, int restart)
{
	if (vc == nullptr && vp == nullptr) {
		log(LOG_ERR, "%s: (%s) atmvp = NULL vcn = NULL\n", "atm_oamf4_up", dev_name(ifd));
		return;
	}
	if (vp == nullptr && (vp = path_of(ifd, vc, "atm_oamf4_up")) == nullptr)
		return;
	vp->flags |= VP_UP;
	ifvp_changed(&vp->vp);
	for (struct vpci_node *v = vp->avpi_vcilist; v != nullptr; v = v->dn_vpnext) {
		struct atm_vc_oam *o = atm_oam_of(v);
		if (o == nullptr || is_f4(v) || o->on_q == OAM_Q_NONE || o->oam_state == OAM_STATE_CCC_RDI ||
		    o->oam_state == OAM_STATE_CCC_AIS)
			atm_oamf5_up(ifd, v, reason);
		if (restart && !is_f4(v) && o != nullptr && o->vci_oam != nullptr && o->on_q == OAM_Q_NONE)
			start_loop(v, o->oam_period);
	}
}

void atm_oam_vc_up(struct ifd_t *ifd, struct vpci_node *vc, struct atm_vp *vp, int reason)
{
	if (is_f4(vc))
		atm_oamf4_up(ifd, vc, vp, reason, 1);
	else if (get_vpi_status(vc))
		atm_oamf5_up(ifd, vc, reason);
}

void atm_oam_vc_down(struct ifd_t *ifd, struct vpci_node *vc, int reason, int keep_loop)
{
	if (!is_f4(vc)) {
		atm_oamf5_down(ifd, vc, reason, keep_loop);
		return;
	}
	struct atm_vp *vp = path_of(ifd, vc, "atm_oamf4_down");
	if (vp == nullptr)
		return;
	vp->flags &= ~VP_UP;
	ifvp_changed(&vp->vp);
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o != nullptr && o->on_q == OAM_Q_LOOP && keep_loop != 1) {
		list_remove(vc);
		o->oam_state = OAM_STATE_NONE;
	}
	for (struct vpci_node *v = vp->avpi_vcilist; v != nullptr; v = v->dn_vpnext)
		atm_oamf5_down(ifd, v, OAM_DOWN_VP, 0);
}

void atm_oam_handle_disable(struct ifd_t *ifd, struct vpci_node *vc)
{
	if (is_f4(vc))
		atm_oamf4_up(ifd, vc, nullptr, OAM_UP_DELETED, 0);
	else
		atm_oamf5_up(ifd, vc, OAM_UP_DELETED);
}

void if_atm_oam_action(struct vpci_node *vc, int list, int op)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr)
		return;
	if (op == 1 && list == OAM_Q_LOOP) {
		if (o->vci_oam != nullptr && get_vpi_status(vc)) {
			o->oam_state = OAM_STATE_LOOP;
			atm_addvc_to_oamlist(vc, OAM_Q_LOOP, o->oam_period + 1u);
		}
		return;
	}
	if (op == 2 && (list == OAM_Q_AIS || list == OAM_Q_RDI)) {
		// A circuit on another list stays linked there: marking it on no
		// list would leave it in that list's links when it is freed.
		if (o->on_q == list) {
			list_remove(vc);
			o->oam_state = OAM_STATE_NONE;
		}
		return;
	}
	struct ifd_t *ifd = port_of(vc);
	log(LOG_WARNING, "%s: (%s.%d) illegal oam queue (%d)\n", "if_atm_oam_action", dev_name(ifd),
	    vc->dn_ifl != nullptr ? (int)vc->dn_ifl->ifl_subunit : -1, list);
}

void if_atm_oam_func(int op, struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr)
		return;
	if (op == 2) {
		list_remove(vc);
		o->oam_state = OAM_STATE_NONE;
		return;
	}
	if (op != 1)
		return;
	struct ifd_t *ifd = port_of(vc);
	if (ccc_down(vc)) {
		if (vc->dn_ifl->ifl_encaps == ENC_CCC_CELL) {
			if (!cell_relay_sends_ais(ifd, vc))
				return;
			o->oam_state = OAM_STATE_CCC_AIS;
			atm_addvc_to_oamlist(vc, OAM_Q_AIS, OAM_CCC_DELAY);
		} else {
			o->oam_state = OAM_STATE_CCC_RDI;
			atm_addvc_to_oamlist(vc, OAM_Q_RDI, OAM_CCC_DELAY);
		}
		return;
	}
	if (o->vci_oam != nullptr && get_vpi_status(vc)) {
		start_loop(vc, o->oam_period);
		return;
	}
	log(LOG_DEBUG, "if_atm_oam_func(%s): OAM  not initialized for (subunit=%d vpi=%d vci=%d)\n", dev_name(ifd),
	    vc->dn_ifl != nullptr ? (int)vc->dn_ifl->ifl_subunit : -1, (int)vpi_of(vc), (int)vci_of(vc));
}

void if_atm_ccc_oam_handler(struct ifl_t *ifl, struct vpci_node *vc)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr || ifl == nullptr)
		return;
	if (o->on_q == OAM_Q_LOOP) {
		if (!is_up(vc))
			return;
		list_remove(vc);
		o->oam_state = OAM_STATE_NONE;
	}
	if (o->on_q == OAM_Q_RDI || o->on_q == OAM_Q_AIS)
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifl->ifl_encaps == ENC_CCC_CELL) {
		if (!cell_relay_sends_ais(ifd, vc))
			return;
		if (atm_send_oamcell(vc, OAM_FUNC_AIS))
			count(vc, OAM_ST_AIS_SENT);
		o->oam_state = OAM_STATE_CCC_AIS;
		atm_addvc_to_oamlist(vc, OAM_Q_AIS, OAM_CCC_DELAY);
	} else {
		if (atm_send_oamcell(vc, OAM_FUNC_RDI))
			count(vc, OAM_ST_RDI_SENT);
		o->oam_state = OAM_STATE_CCC_RDI;
		atm_addvc_to_oamlist(vc, OAM_Q_RDI, OAM_CCC_DELAY);
	}
}

void atm_handle_oam_state_chg(struct ifd_t *ifd, struct ifl_t *ifl, struct vpci_node *vc, int master, int active)
{
	struct atm_vc_oam *o = atm_oam_of(vc);
	log(LOG_DEBUG, "%s(%s): OAM state for vc %d, oam_m %d oam_b %d, %s\n", "atm_handle_oam_state_chg", dev_name(ifd),
	    (int)vc->dn_vc.ifvc_vcdlci, master, o != nullptr ? (int)o->oam_state : -1, active ? "Active" : "Inactive");
	if (master == OAM_STATE_AIS) {
		(void)alarm_active(vc, ifd, OAM_STATE_AIS);
	} else if (master == OAM_STATE_RDI) {
		(void)alarm_active(vc, ifd, OAM_STATE_RDI);
	} else if (master == OAM_STATE_CCC_RDI || master == OAM_STATE_CCC_AIS) {
		// the master sends these itself
	} else if (master > OAM_STATE_CCC_AIS || master < 0) {
		log(LOG_ERR, "%s: Invalid final oam state %d on vc %d\n", "atm_handle_oam_state_chg", master,
		    (int)vc->dn_vc.ifvc_vcdlci);
		return;
	} else if (o == nullptr) {
		if (active)
			atm_oam_vc_up(ifd, vc, nullptr, OAM_UP_LOOP);
		else
			atm_oam_vc_down(ifd, vc, OAM_DOWN_LOOP, 1);
	} else {
		switch (o->oam_state) {
		case OAM_STATE_NONE:
			list_remove(vc);
			if (active)
				atm_oam_vc_up(ifd, vc, nullptr, OAM_UP_LOOP);
			else
				atm_oam_vc_down(ifd, vc, OAM_DOWN_LOOP, 1);
			if (master == OAM_STATE_LOOP && o->vci_oam != nullptr) {
				o->oam_state = OAM_STATE_LOOP;
				atm_loop_vc_reinsert(vc);
			}
			break;
		case OAM_STATE_LOOP:
			if (o->vci_oam != nullptr) {
				if (active)
					atm_handle_vc_loop_up(vc, ifl, ifd);
				else
					atm_handle_vc_loop_down(vc, ifl, ifd);
			}
			if (master == OAM_STATE_NONE) {
				list_remove(vc);
				o->oam_state = OAM_STATE_NONE;
			}
			break;
		case OAM_STATE_AIS:
			list_remove(vc);
			atm_handle_vc_ais_inactive_state(vc, ifl, ifd);
			break;
		case OAM_STATE_RDI:
			list_remove(vc);
			atm_handle_vc_rdi_inactive_state(vc, ifl, ifd);
			break;
		default:
			log(LOG_ERR, "%s(): Invalid oam state on vc %d\n", "atm_handle_oam_state_chg", (int)vc->dn_vc.ifvc_vcdlci);
			break;
		}
	}
	o = atm_oam_of(vc);
	if (o != nullptr && o->oam_state != master)
		log(LOG_WARNING, "%s (%s): Invalid oam state for vc %d, master %d backup %d\n", "atm_handle_oam_state_chg",
		    dev_name(ifd), (int)vc->dn_vc.ifvc_vcdlci, master, (int)o->oam_state);
}

void atm_oamexpire_timer(void *)
{
	atm_oam_expire_time = 0;
	uint32_t next = 0;
	const uint32_t now = atm_timestamp();
	for (uint8_t q = OAM_Q_LOOP; q <= OAM_Q_AIS; q++) {
		struct vpci_node *vc;
		while ((vc = atmoam_lists[q].first) != nullptr) {
			struct atm_vc_oam *o = atm_oam_of(vc);
			if ((int32_t)(o->oam_expire - now) > 0) {
				if (next == 0 || (int32_t)(next - o->oam_expire) > 0)
					next = o->oam_expire;
				break;
			}
			list_remove(vc);
			struct ifl_t *ifl = vc->dn_ifl;
			if (ifl == nullptr)
				break;
			struct ifd_t *ifd = ifl->ifl_dev;
			if (q == OAM_Q_LOOP) {
				atm_loop_vc_reinsert(vc);
				if (atm_is_rep() || o->vci_oam == nullptr)
					continue;
				if (atm_send_oamcell(vc, OAM_FUNC_LOOP))
					count(vc, OAM_ST_LOOP_SENT);
				if (o->vci_oam->loop_state & LOOP_OUTSTANDING)
					atm_handle_vc_loop_down(vc, ifl, ifd);
				else
					o->vci_oam->loop_state |= LOOP_OUTSTANDING;
			} else if (atm_is_rep()) {
				atm_addvc_to_oamlist(vc, q, OAM_ALARM_DELAY);
			} else if (q == OAM_Q_RDI) {
				atm_handle_vc_rdi_inactive_state(vc, ifl, ifd);
			} else {
				atm_handle_vc_ais_inactive_state(vc, ifl, ifd);
			}
		}
	}
	// what the handlers queued may be earlier than what was left
	const uint32_t first = earliest_expiry();
	if (first != 0 && (next == 0 || (int32_t)(next - first) > 0))
		next = first;
	if (next != 0 && (atm_oam_expire_time == 0 || (int32_t)(atm_oam_expire_time - next) > 0))
		arm(next);
}

bool atm_send_oamcell(struct vpci_node *vc, int function)
{
	struct ifl_t *ifl = vc->dn_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_atm == nullptr || (ifd->ifd_flags & 0x2) || !atm_oaminit_done)
		return false;
	struct atm_ifl *u = atm_unit(ifl);
	uint8_t image[ATM_CELL_IMAGE];
	uint32_t vpi = vpi_of(vc), vci = vci_of(vc);
	switch (function) {
	case OAM_FUNC_LOOP: {
		struct atm_vc_oam *o = atm_oam_of(vc);
		if (o == nullptr || o->vci_oam == nullptr)
			return false;
		o->vci_oam->loop_seq = o->vci_oam->loop_seq == 255 ? 1 : (uint8_t)(o->vci_oam->loop_seq + 1);
		atm_oamloop_payld[LB_TAG] = o->vci_oam->loop_seq;
		memcpy(image + ATM_CELL_HDR, atm_oamloop_payld, ATM_CELL_PAYLOAD);
		break;
	}
	case OAM_FUNC_RDI:
		atm_oamrdi_payld[0] = OAM_TYPE_FM << 4 | OAM_FUNC_RDI;
		memcpy(image + ATM_CELL_HDR, atm_oamrdi_payld, ATM_CELL_PAYLOAD);
		break;
	case OAM_FUNC_AIS:
		if (ifl->ifl_encaps != ENC_CCC_CELL || u->vc_kind == KIND_CR_PORT)
			return false;
		atm_oamrdi_payld[0] = OAM_TYPE_FM << 4 | OAM_FUNC_AIS;
		memcpy(image + ATM_CELL_HDR, atm_oamrdi_payld, ATM_CELL_PAYLOAD);
		// the CRC-10 of the fixed AIS payload
		image[ATM_CELL_HDR + 46] |= 0x03;
		image[ATM_CELL_HDR + 47] = 0xb9;
		break;
	default:
		return false;
	}
	// A cross-connect's alarms: a trunk on its trunk's F4 flow, a
	// cell-relay path on the path's F4 flow.
	if (function != OAM_FUNC_LOOP && ccc_down(vc)) {
		if (vc->dn_vc.ifvc_flags & VC_TRUNK) {
			vpi = (vpi & 0x7) << 5;
			vci = 4;
		} else if (u->vc_kind == KIND_CR_PATH) {
			vci = 4;
		}
	}
	be32enc(image, atm_oam_cell_header(vpi, vci));
	if (function != OAM_FUNC_AIS && sw_crc(ifd, ifl))
		atm_oam_set_crc(image + ATM_CELL_HDR);
	uint8_t hdr[OAM_MAX_TXHDR];
	const int hdrlen = tx_header(ifd, ifl, vc, hdr);
	if (hdrlen < 0)
		return false;
	return send_cell(ifd, ifl, vc, hdr, hdrlen, image, false) == 0;
}

int if_oam_output(struct ifd_t *ifd, const uint8_t *image, struct vpci_node *vc)
{
	if (ifd == nullptr || ifd->ifd_atm == nullptr || vc == nullptr || vc->dn_ifl == nullptr || image == nullptr)
		return EINVAL;
	uint8_t cell[ATM_CELL_IMAGE];
	memcpy(cell, image, sizeof(cell));
	if ((ifd->ifd_atm->aifd_features & ATM_FEAT_CELL_CRC) && sw_crc(ifd, vc->dn_ifl))
		atm_oam_set_crc(cell + ATM_CELL_HDR);
	uint8_t hdr[OAM_MAX_TXHDR];
	const int hdrlen = tx_header(ifd, vc->dn_ifl, vc, hdr);
	if (hdrlen < 0)
		return EINVAL;
	return send_cell(ifd, vc->dn_ifl, vc, hdr, hdrlen, cell, true);
}

int atm_oam_enqueue(struct mbuf *m)
{
	if (!atm_oaminit_done) {
		m_freem(m);
		return ENOBUFS;
	}
	IF_LOCK(&atm_oam_q);
	if (ifq_full(&atm_oam_q)) {
		IF_DROP(&atm_oam_q);
		IF_UNLOCK(&atm_oam_q);
		m_freem(m);
		return ENOBUFS;
	}
	ifq_enqueue_locked(&atm_oam_q, m);
	IF_UNLOCK(&atm_oam_q);
	netisr_dispatch(NETISR_OAM, m);
	return 0;
}

void atm_recv_oam(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m, uint32_t vpci, struct vpci_node *vc)
{
	if (atm_oam_rx_process_disable || vc == nullptr || ifl == nullptr || ifd->ifd_atm == nullptr) {
		m_freem(m);
		return;
	}
	const int off = vc->dn_txhdr_len + ((atm_unit(ifl)->vc_mode & 0x7) ? 4 : 0);
	uint8_t cell[ATM_CELL_IMAGE];
	// a cell needs its header and the payload up to the CRC field
	const int need = ATM_CELL_IMAGE - 2;
	if (m->m_pkthdr.len < off + need) {
		m_freem(m);
		return;
	}
	memset(cell, 0, sizeof(cell));
	const int have = m->m_pkthdr.len - off < ATM_CELL_IMAGE ? m->m_pkthdr.len - off : ATM_CELL_IMAGE;
	m_copydata(m, off, have, reinterpret_cast<char *>(cell));
	const uint8_t *pl = cell + ATM_CELL_HDR;
	const int type = pl[0] >> 4, func = pl[0] & 0xf;
	if (type == OAM_TYPE_PM || type == OAM_TYPE_ACT || type == OAM_TYPE_SM) {
		count(vc, OAM_ST_OTHER_RCVD);
		m_freem(m);
		return;
	}
	if (type != OAM_TYPE_FM) {
		m_freem(m);
		return;
	}
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	const bool counted_only = (vc->dn_vc.ifvc_flags & VC_ALARM_COUNT) != 0;
	switch (func) {
	case OAM_FUNC_AIS:
		if (!counted_only) {
			(void)alarm_active(vc, ifd, OAM_STATE_AIS);
			if (atm_send_oamcell(vc, OAM_FUNC_RDI))
				count(vc, OAM_ST_RDI_SENT);
		}
		count(vc, OAM_ST_AIS_RCVD);
		break;
	case OAM_FUNC_RDI:
		if (!counted_only)
			(void)alarm_active(vc, ifd, OAM_STATE_RDI);
		count(vc, OAM_ST_RDI_RCVD);
		break;
	case OAM_FUNC_CC:
		count(vc, OAM_ST_OTHER_RCVD);
		break;
	case OAM_FUNC_LOOP:
		if (pl[LB_INDICATION] != 0) {
			// a request: sent back as an answer on the same circuit
			count(vc, OAM_ST_LOOP_RCVD);
			cell[ATM_CELL_HDR + LB_INDICATION] = 0;
			if (sw_crc(ifd, ifl) && have == ATM_CELL_IMAGE) {
				cell[ATM_CELL_HDR + 46] &= 0xfc;
				cell[ATM_CELL_HDR + 47] = 0;
				atm_oam_set_crc(cell + ATM_CELL_HDR);
			}
			uint8_t hdr[OAM_MAX_TXHDR];
			const int hdrlen = tx_header(ifd, ifl, vc, hdr);
			int err = hdrlen < 0 ? EINVAL : 0;
			if (err == 0) {
				struct mbuf *save = m;
				m = nullptr;
				m_freem(save);
				err = send_cell(ifd, ifl, vc, hdr, hdrlen, cell, true);
			}
			(void)err;
			break;
		}
		count(vc, OAM_ST_LOOP_RCVD);
		if (pl[LB_TAG_LAST] == LOOP_TAG_USER && ops->aifd_user_request != nullptr) {
			if (atm_usr_response_hook != nullptr) {
				atm_usr_response_hook(ifd, m, vpci, pl[LB_TAG]);
				return;
			}
			break;
		}
		if (atm_oam_of(vc) == nullptr || atm_oam_of(vc)->vci_oam == nullptr) {
			log(LOG_DEBUG,
			    "atm_recv_oam:(%s) OAM F5 loopback response received on oam disabled VC (%d.%d)\n", dev_name(ifd),
			    (int)vpi_of(vc), (int)vci_of(vc));
			if (ops->aifd_user_request != nullptr && atm_usr_response_hook != nullptr) {
				atm_usr_response_hook(ifd, m, vpci, pl[LB_TAG]);
				return;
			}
			break;
		}
		{
			const uint32_t h = be32dec(cell);
			const uint32_t hvpi = (h >> 20) & 0xff, hvci = (h >> 4) & 0xffff;
			if (hvpi != (vpi_of(vc) & 0xff) || hvci != vci_of(vc)) {
				log(LOG_WARNING,
				    "atm_recv_oam:(%s) oam cell hdr with vc id(%u.%u) does not match expected vc id(%u.%u)\n",
				    dev_name(ifd), hvpi, hvci, vpi_of(vc), vci_of(vc));
				break;
			}
			if (pl[LB_TAG] != atm_oam_of(vc)->vci_oam->loop_seq)
				log(LOG_DEBUG,
				    "atm_recv_oam:(%s) unexpected sequence no(%d) in oam f5 loopback cell received on vpi=%d vci=%d\n",
				    dev_name(ifd), (int)pl[LB_TAG], (int)vpi_of(vc), (int)vci_of(vc));
			atm_handle_vc_loop_up(vc, ifl, ifd);
		}
		break;
	default:
		log(LOG_DEBUG, "atm_recv_oam:(%s) incorrect oam cell (func type %d) received on vpi=%d vci=%d\n",
		    dev_name(ifd), func, (int)vpi_of(vc), (int)vci_of(vc));
		break;
	}
	if (m != nullptr)
		m_freem(m);
}

void atm_oam_intr(struct mbuf *)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&atm_oam_q);
		struct mbuf *m = ifq_dequeue_locked(&atm_oam_q);
		IF_UNLOCK(&atm_oam_q);
		if (m == nullptr)
			return;
		struct ifd_t *ifd = m->m_pkthdr.rcvidx <= 0xffff ? ifd_get_by_index((uint16_t)m->m_pkthdr.rcvidx) : nullptr;
		// the driver reads its key from a copy of the packet's front
		uint8_t front[OAM_MAX_TXHDR + ATM_CELL_IMAGE] = {};
		m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(front) ? m->m_pkthdr.len : (int)sizeof(front),
		    reinterpret_cast<char *>(front));
		struct ifl_t *ifl = nullptr;
		struct vpci_node *vc = nullptr;
		uint32_t key = 0;
		if (ifd != nullptr && ifd->ifd_atm != nullptr && ifd->ifd_atm->ops->aifd_key_from != nullptr &&
		    ifd->ifd_atm->ops->aifd_key_from(ifd, nullptr, nullptr, front, ATM_KEY_FROM_RXCELL,
			&key) == 0) {
			uint32_t cookie = 0;
			ifl = atm_vpci_find(ifd, key, &cookie, &vc, 1);
			if (ifl == nullptr)
				ifd->ifd_atm->aifd_no_vc++;
		}
		const uint32_t f = ifl != nullptr ? ifl->ifl_flags : 0;
		const bool handled = ifl != nullptr && vc != nullptr &&
		    ((f & UNIT_OAM_DOWN) || (atm_ppp_encaps(ifl->ifl_encaps) && (f & 0x8)) || !(f & (0x2 | 0x8)));
		if (handled)
			atm_recv_oam(ifd, ifl, m, key, vc);
		else
			m_freem(m);
		if (++n > atmoam_max_intr_pkts) {
			IF_LOCK(&atm_oam_q);
			struct mbuf *more = atm_oam_q.ifq_head;
			IF_UNLOCK(&atm_oam_q);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_OAM;
				restore_interrupts(s);
				netisr_dispatch(NETISR_OAM, more);
			}
			return;
		}
	}
}

void atm_oam_shutdown(void *, int)
{
	if (atm_oam_expire_time != 0) {
		callout_stop(&atm_oam_thandle);
		atm_oam_expire_time = 0;
	}
	atm_oam_rx_process_disable = 1;
}

SYSINIT(atm_oaminit, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, atm_oam_sysinit, nullptr);

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, atm, CTLFLAG_RW, nullptr, "ATM");
SYSCTL_INT(_net_link_atm, OID_AUTO, atmoam_max_intr_pkts, CTLFLAG_RW, &atmoam_max_intr_pkts, 0, "");
