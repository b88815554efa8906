// Modem devices: made for a serial port, their output queue written through
// the port's methods, their received bytes framed (if_modem_async.cc) onto
// the one modem input queue, served by network software interrupt 26.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_modem.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/netisr.h"
#include "machine/cpufunc.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Moves PPP packets between the network stack and modem devices. Outgoing packets pass
// modem_output_select and modem_output, which frames one straight into the device's buffer or
// queues it; each write completion reported to modem_tx_done then finishes the frame or starts the
// next. Incoming bytes enter at modem_input, which takes them as command replies or has them
// framed onto modem_intrq, and modem_softintr hands those packets to the unit's device or to
// send2rtfifo. md_lock covers the frame being written; where both are held, it is taken before the
// output queue's lock.
MALLOC_DECLARE(M_DEVBUF);
extern struct intr_event *tty_ithd;

int modem_use_mode = 1;
int pending_modem_use_mode;
int modem_call_direction;
int modem_max_intr_pkts = 50;
uint64_t modem_ibytes, modem_ipackets;
// Starts as the dropping handler and returns to it on detach, so modem_softintr can call it
// without a null test.
modem_rtch_fn *send2rtfifo = modem_input_mbuf_drop;
int rt_ch_attach_done;
void (*modemkhandler)(void);
struct modem_hooks modem_hooks;

namespace {

constexpr int MODEM_MAX_DEVS = 8;
struct modem_ifd *modem_devs[MODEM_MAX_DEVS];
struct netisr_handler modem_nh;
bool modem_nh_done;
void *modem_ih;
// Counts only devices with md_usable set; when the last of them is deleted, the shared software
// interrupt goes too.
int modem_ih_users;

// Compares addresses and never reads through ifd, so a pointer to some other kind of device may be
// passed.
bool modem_listed(const struct ifd_t *ifd)
{
	for (struct modem_ifd *md : modem_devs)
		if (md != nullptr && &md->md_ifd == ifd)
			return true;
	return false;
}

// The unit received frames are given to: the dialer's, when its PPP layer
// is up; 0 otherwise (the bytes are command replies).
uint32_t modem_data_unit(struct modem_ifd *md)
{
	struct ifl_t *ifl = nullptr;
	if (if_modem_get_dialer(md, &ifl) == nullptr || ifl == nullptr)
		return 0;
	const struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || !(u->ready_flags & UPPP_L1READY))
		return 0;
	return ifl->ifl_index;
}

// Frames a packet and writes what the device takes. Called with md_lock.
// A write that fails or takes nothing would never be completed: the frame
// is dropped so that the queue keeps moving.
void modem_start_frame(struct modem_ifd *md, struct mbuf *m)
{
	// md_txlen is 0 on entry and is 0 again after any drop here, which modem_tx_done reads as the
	// sign to try the next packet.
	int n = modem_ppp_output_framing(m, md->md_txbuf);
	if (n == 0) {
		md->md_odrops++;
		return;
	}
	md->md_txlen = (uint16_t)n;
	md->md_txoff = 0;
	md->md_txsent = 0;
	int taken = 0;
	int err = md->md_methods != nullptr && md->md_methods->write != nullptr
	    ? md->md_methods->write(&md->md_ifd, md->md_txbuf, n, &taken)
	    : ENXIO;
	if (err != 0 || taken <= 0) {
		md->md_txlen = 0;
		md->md_odrops++;
		return;
	}
	// The device may take only part of the frame. md_txsent keeps how much, for modem_tx_done to
	// add to md_txoff; the clamp keeps that sum within md_txlen.
	md->md_txsent = (uint16_t)(taken > n ? n : taken);
}

void modem_free_outq(struct modem_ifd *md)
{
	IF_LOCK(&md->md_snd);
	struct mbuf *m;
	while ((m = ifq_dequeue_locked(&md->md_snd)) != nullptr)
		m_freem(m);
	IF_UNLOCK(&md->md_snd);
}

} // namespace

// Null for null and for any device not in modem_devs. The cast relies on md_ifd being the first
// member of the record.
struct modem_ifd *modem_ifd_of(struct ifd_t *ifd)
{
	return ifd != nullptr && modem_listed(ifd) ? reinterpret_cast<struct modem_ifd *>(ifd) : nullptr;
}

struct ifd_t *if_modem_get_dialer(struct modem_ifd *md, struct ifl_t **ifl)
{
	if (ifl != nullptr)
		*ifl = nullptr;
	struct ifl_t *u = nullptr;
	struct ifd_t *d = md != nullptr ? if_sub_ifd_get_dialer(&md->md_dialer, &u) : nullptr;
	if (ifl != nullptr)
		*ifl = u;
	return d;
}

namespace {

// The dialer above the modem is told through the interface layer; the
// modem only answers which one it is.
const struct ifd_dialer_name *modem_dialer_hook(struct ifd_t *ifd, int, struct ifd_t *)
{
	struct modem_ifd *md = modem_ifd_of(ifd);
	return md != nullptr ? &md->md_dialer : nullptr;
}

} // namespace

int modem_ifd_add(uint16_t porttype, uint16_t port, void *devstate, const struct ucomdev_methods *methods)
{
	static const char op[] = "modem_ifd_add";
	struct modem_port_attr pa = {};
	if (modem_hooks.port_attr == nullptr || modem_hooks.port_attr(porttype, &pa) != 0) {
		log(LOG_ERR, "%s: Port attributes not initialized!\n", op);
		return EINVAL;
	}
	// The hook fills both names; ending them here bounds the %s conversions below.
	pa.mpa_prefix[sizeof(pa.mpa_prefix) - 1] = '\0';
	pa.mpa_name[sizeof(pa.mpa_name) - 1] = '\0';
	if (porttype != MODEM_PORTTYPE) {
		log(LOG_CRIT, "%s: Add attempted with unknown port type %u\n", op, (unsigned)porttype);
		return EINVAL;
	}
	if (methods == nullptr || methods->nattached > pa.mpa_maxdev) {
		log(LOG_CRIT, "%s: Exceeded max supported device count on port %u for porttype=%u (%s)\n", op,
		    (unsigned)port, (unsigned)porttype, pa.mpa_name);
		return EINVAL;
	}
	int slot = -1;
	for (int i = 0; i < MODEM_MAX_DEVS && slot < 0; i++)
		if (modem_devs[i] == nullptr)
			slot = i;
	char name[IFD_NAMELEN];
	snprintf(name, sizeof(name), "%s%u", pa.mpa_prefix, (unsigned)port);
	auto *md = static_cast<struct modem_ifd *>(malloc(sizeof(struct modem_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (slot < 0 || md == nullptr) {
		free(md, M_DEVBUF);
		log(LOG_CRIT, "%s: netpfe ifd_add failed for %s\n", op, name);
		return ENOMEM;
	}
	struct ifd_t *ifd = &md->md_ifd;
	strlcpy(ifd->ifd_name, name, sizeof(ifd->ifd_name));
	ifd->ifd_media.ifm_porttype = MODEM_PORTTYPE;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_media.ifm_speed = pa.mpa_speed;
	ifd->ifd_media.ifm_mtu = MODEM_MAX_FRAME;
	ifd->ifd_flags = MODEM_IFD_NOCARRIER;
	ifd->ifd_dialer = modem_dialer_hook;
	// The interface model takes a name only once.
	int err = ifd_find(name, (uint32_t)strlen(name)) != nullptr ? EEXIST : ifd_attach(ifd);
	if (err != 0) {
		log(LOG_CRIT, "%s: netpfe ifd_add failed for %s\n", op, name);
		free(md, M_DEVBUF);
		return err;
	}
	// One second of line time, in bytes.
	const uint32_t bytes = pa.mpa_speed * 10u / 80u;
	// At 115200 bit/s, bytes is 1152000 / 80 = 14400 and pkts is 14400 / 300 = 48. With nmbufs at
	// 100 the cap lowers pkts to 25, so one queue cannot hold more than a quarter of the mbufs.
	uint32_t pkts = bytes / 300u;
	if (nmbufs > 0 && (uint32_t)(nmbufs / 4) < pkts)
		pkts = (uint32_t)(nmbufs / 4);
	md->md_snd.ifq_maxlen = bytes;
	md->md_snd.ifq_maxpkts = pkts;
	mtx_init(&md->md_snd.ifq_mtx, "modem outq", nullptr, MTX_DEF);
	// The input queue is shared by the modems, so its limits are those of the device added last.
	IF_LOCK(&modem_intrq);
	modem_intrq.ifq_maxlen = bytes;
	modem_intrq.ifq_maxpkts = pkts;
	IF_UNLOCK(&modem_intrq);
	md->md_devstate = devstate;
	md->md_methods = methods;
	md->md_port = port;
	modem_input_state_init(md);
	callout_init(&md->md_dialtick, 0);
	callout_init(&md->md_dialans, 0);
	callout_init(&md->md_inans, 0);
	if (!rt_ch_attach_done)
		send2rtfifo = modem_input_mbuf_drop;
	if (!modem_nh_done) {
		modem_nh = netisr_legacy_handler("modem", modem_softintr, NETISR_MODEM, 0, 0);
		netisr_register(&modem_nh);
		modem_nh_done = true;
	}
	md->md_usable = 1;
	// One software interrupt serves every modem and is created when none exists. A failure does
	// not undo the attach: the device stays listed, 0 is returned, and modem_output refuses
	// packets with ENETDOWN because md_usable is 0.
	if (modem_ih == nullptr &&
	    swi_add(&tty_ithd, "umd tx softintr", modem_tx_driver, nullptr, SWI_TTY, 0, &modem_ih) != 0) {
		log(LOG_ERR, "umd tx softintr swi_add fail\n");
		modem_ih = nullptr;
		md->md_usable = 0;
	}
	if (md->md_usable)
		modem_ih_users++;
	// Listed last: until this store modem_ifd_of returns null for the device, and so does its
	// dialer hook.
	modem_devs[slot] = md;
	return 0;
}

void modem_ifd_delete(struct modem_ifd *md)
{
	if (md == nullptr)
		return;
	// Unlisted first, so that modem_ifd_of stops finding the device before its queue and timers
	// are torn down.
	for (struct modem_ifd *&p : modem_devs)
		if (p == md)
			p = nullptr;
	// The timers run under Giant: with it held a run waiting for it is
	// cancelled by the stop, and a drain would wait for it for ever.
	for (struct callout *c : { &md->md_dialtick, &md->md_dialans, &md->md_inans }) {
		if (mtx_owned(&Giant))
			callout_stop(c);
		else
			callout_drain(c);
	}
	modem_free_outq(md);
	clear_existing_dial_strings(md);
	mtx_lock(&md->md_lock);
	md->md_txlen = md->md_txoff = md->md_txsent = 0;
	mtx_unlock(&md->md_lock);
	mtx_destroy(&md->md_snd.ifq_mtx);
	modem_input_state_free(md);
	// md_usable is tested before the decrement because a device without it was never counted.
	if (md->md_usable && --modem_ih_users == 0 && modem_ih != nullptr) {
		swi_remove(modem_ih);
		modem_ih = nullptr;
	}
	md->md_ifd.ifd_flags |= MODEM_IFD_MISSING;
	ifd_change(&md->md_ifd, 0x2);
	// Units configured on it keep the record: it stays, missing.
	if (ifl_findnext(&md->md_ifd, nullptr) != nullptr)
		return;
	ifd_detach(&md->md_ifd);
	free(md, M_DEVBUF);
}

int modem_output_select(struct modem_ifd *md, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	if (md == nullptr) {
		m_freem(m);
		return ENXIO;
	}
	// An oversized packet is freed and 0 returned, so the caller sees no error for it.
	if ((uint32_t)m_length(m, nullptr) > md->md_ifd.ifd_media.ifm_mtu) {
		m_freem(m);
		return 0;
	}
	// Outgoing calls, and mode 2 in either direction, bypass the local queue and go out through
	// the hook.
	if (md->md_dir == MODEM_DIR_OUT || modem_use_mode == 2) {
		if (modem_hooks.pfe_output == nullptr) {
			m_freem(m);
			return ENXIO;
		}
		return modem_hooks.pfe_output(&md->md_ifd, m);
	}
	return modem_output(md, m);
}

int modem_output(struct modem_ifd *md, struct mbuf *m)
{
	if ((md->md_ifd.ifd_flags & MODEM_IFD_DOWN) || !md->md_usable) {
		md->md_drops++;
		m_freem(m);
		return ENETDOWN;
	}
	const int len = m_length(m, nullptr);
	m->m_pkthdr.len = len;
	IF_LOCK(&md->md_snd);
	bool full = ifq_full(&md->md_snd);
	if (full)
		md->md_snd.ifq_drops++;
	IF_UNLOCK(&md->md_snd);
	if (full) {
		md->md_drops++;
		md->md_odrops++;
		m_freem(m);
		return ENOBUFS;
	}
	if (md->md_ifd.ifd_bpf != nullptr)
		bpf_ifdmtap(&md->md_ifd, m, 0);
	md->md_obytes += (uint64_t)len;
	mtx_lock(&md->md_lock);
	IF_LOCK(&md->md_snd);
	// A waiting packet counts as busy even with no frame in progress; starting this one at once
	// would overtake it.
	bool busy = md->md_txlen != 0 || md->md_snd.ifq_head != nullptr;
	if (busy)
		ifq_enqueue_locked(&md->md_snd, m);
	IF_UNLOCK(&md->md_snd);
	if (!busy)
		modem_start_frame(md, m);
	mtx_unlock(&md->md_lock);
	// Counted even if modem_start_frame dropped the packet: a return of 0 means accepted, not
	// sent.
	md->md_opackets++;
	return 0;
}

// Called when the device has finished the last write. For a 600-byte frame of which write takes
// 256 at a time, the first call moves md_txoff to 256 and offers 344, the second moves it to 512
// and offers 88, and the third finds 512 + 88 = 600 and goes on to the queue.
int modem_tx_done(struct modem_ifd *md)
{
	mtx_lock(&md->md_lock);
	if (md->md_ifd.ifd_flags & MODEM_IFD_DOWN) {
		md->md_txlen = md->md_txoff = md->md_txsent = 0;
		mtx_unlock(&md->md_lock);
		modem_free_outq(md);
		return ENETDOWN;
	}
	if (md->md_txlen != 0 && md->md_txoff + md->md_txsent < md->md_txlen) {
		md->md_txoff = (uint16_t)(md->md_txoff + md->md_txsent);
		int rest = md->md_txlen - md->md_txoff, taken = 0;
		int err = md->md_methods->write(&md->md_ifd, md->md_txbuf + md->md_txoff, rest, &taken);
		if (err != 0 || taken <= 0) {
			md->md_txlen = md->md_txoff = md->md_txsent = 0;
			md->md_odrops++;
		} else {
			md->md_txsent = (uint16_t)(taken > rest ? rest : taken);
		}
		mtx_unlock(&md->md_lock);
		return err;
	}
	md->md_txlen = md->md_txoff = 0;
	// Repeats because a packet that cannot be framed or written brings no completion of its own;
	// the loop ends with a frame under way or the queue empty.
	for (;;) {
		IF_LOCK(&md->md_snd);
		struct mbuf *m = ifq_dequeue_locked(&md->md_snd);
		IF_UNLOCK(&md->md_snd);
		if (m == nullptr) {
			md->md_txsent = 0;
			break;
		}
		modem_start_frame(md, m);
		if (md->md_txlen != 0)
			break;
	}
	mtx_unlock(&md->md_lock);
	return 0;
}

void modem_receive_rtch(struct mbuf *m)
{
	struct modem_ifd *md = modem_ifd_of(ifd_find("umd0", 4));
	if (md == nullptr) {
		log(LOG_ERR, "%s: couldn't find umd0 ifd\n", "modem_receive_rtch");
		m_freem(m);
		return;
	}
	(void)modem_output(md, m);
}

int modem_input(struct modem_ifd *md, const uint8_t *bytes, int count)
{
	if (md == nullptr || bytes == nullptr || count < 0 || count > 255)
		return EINVAL;
	// While a command awaits its answer, or the dialer's PPP layer is not up, the bytes are parsed
	// as a reply and not as frames.
	uint32_t unit = md->md_await != 0 ? 0 : modem_data_unit(md);
	if (unit == 0)
		return modem_expect_response(md, bytes, count);
	mtx_lock(&md->md_lock);
	int queued = modem_input_frames(md, unit, bytes, count);
	mtx_unlock(&md->md_lock);
	// Dispatched with no lock held: the handler may send at once.
	if (queued > 0)
		netisr_queue(NETISR_MODEM, nullptr);
	return 0;
}

void modem_input_mbuf_drop(struct mbuf *m, uint64_t *, uint64_t *) { m_freem(m); }

void attach_modem_input_handler(modem_rtch_fn *handler)
{
	send2rtfifo = handler != nullptr ? handler : modem_input_mbuf_drop;
	rt_ch_attach_done = handler != nullptr;
}

void detach_modem_input_handler(void)
{
	send2rtfifo = modem_input_mbuf_drop;
	rt_ch_attach_done = 0;
}

void attach_modemkhandler(void (*handler)(void)) { modemkhandler = handler; }
void detach_modemkhandler(void) { modemkhandler = nullptr; }

void modem_tx_driver(void *)
{
	// The pointer is read once, so a detach between the test and the call cannot turn this into a
	// call through null.
	if (void (*h)(void) = modemkhandler)
		h();
}

// The argument is unused: one dispatch may stand for several frames, so the handler empties
// modem_intrq itself.
void modem_softintr(struct mbuf *)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&modem_intrq);
		struct mbuf *m = ifq_dequeue_locked(&modem_intrq);
		IF_UNLOCK(&modem_intrq);
		if (m == nullptr)
			return;
		// The packet carries an index, not a pointer, so a unit deleted while it waited is noticed
		// here and the packet freed.
		struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
		if (ifl == nullptr || ifl->ifl_dev == nullptr) {
			m_freem(m);
		} else if (modem_call_direction == MODEM_DIR_OUT || modem_use_mode == 2) {
			send2rtfifo(m, &modem_ibytes, &modem_ipackets);
		} else if (ifl->ifl_dev->ifd_input != nullptr) {
			ifl->ifl_dev->ifd_input(ifl, m);
		} else {
			m_freem(m);
		}
		// The test follows the increment: with the limit at 50, the run ends after the 51st
		// packet.
		if (++n > modem_max_intr_pkts) {
			IF_LOCK(&modem_intrq);
			bool more = modem_intrq.ifq_head != nullptr;
			IF_UNLOCK(&modem_intrq);
			if (more) {
				// netratelimit holds a bit for each netisr, so the read, change and write back are
				// done with interrupts off to keep other bits from being lost.
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_MODEM;
				restore_interrupts(s);
				netisr_queue(NETISR_MODEM, nullptr);
			}
			return;
		}
	}
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, modem, CTLFLAG_RW, nullptr, "modem");
// Writable at run time and not range-checked: 0 or a negative value makes each run handle one
// packet.
SYSCTL_INT(_net_link_modem, OID_AUTO, modem_max_intr_pkts, CTLFLAG_RW, &modem_max_intr_pkts, 0,
    "number of modem packets processed at a stretch");
