// The packet capture device: each open "bpf%d" is one listener with its
// filters, its double-buffered capture records, counters and read time-out,
// bound by name to a device or one logical unit. Readers get whole buffers;
// writers send frames out of the bound device.
#include "sys/net/bpf/bpfdesc.h"
#include "sys/sys/endian.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mac.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/route/route.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_BPF, "BPF", "BPF data");

int bpf_bufsize = 4096;
int bpf_maxbufsize = 524288;
int bpf_maxinsns = 1024;

static int bpf_stats_sysctl(SYSCTL_HANDLER_ARGS);

SYSCTL_NODE(_net, OID_AUTO, bpf, CTLFLAG_RW, nullptr, "bpf sysctl");
SYSCTL_INT(_net_bpf, OID_AUTO, bufsize, CTLFLAG_RW, &bpf_bufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxbufsize, CTLFLAG_RW, &bpf_maxbufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxinsns, CTLFLAG_RW, &bpf_maxinsns, 0, "Maximum bpf program instructions");
SYSCTL_PROC(_net_bpf, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, bpf_stats_sysctl, "",
    "bpf statistics portal");

static d_open_t bpfopen;
static d_close_t bpfclose;
static d_rdwr_t bpfread;
static d_rdwr_t bpfwrite;
static d_ioctl_t bpfioctl;
static d_poll_t bpfpoll;
static d_kqfilter_t bpfkqfilter;

static struct cdevsw bpf_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "bpf", bpfopen, bpfclose, bpfread, bpfwrite, bpfioctl, bpfpoll, bpfkqfilter,
};

static void filt_bpfdetach(struct knote *kn);
static int filt_bpfread(struct knote *kn, long hint);
static const struct filterops bpfread_filtops = { 1, nullptr, filt_bpfdetach, filt_bpfread };

// Readers sleep and are woken at the network priority.
static constexpr int BPF_PRI = PSOCK;
// A slot taken while its descriptor is being built.
static struct bpfdesc *const BPF_SLOT_RESERVED = reinterpret_cast<struct bpfdesc *>(1);

static constexpr uint32_t BPF_MINBUFSIZE = 32;
static constexpr uint32_t IFD_F_NOCARRIER = 0x0004;   // device state: no carrier
static constexpr uint32_t BPF_WRITE_MAX = 2048;

static void bpf_timed_out(void *arg);

static void note_pid(struct bpfdesc *d, struct thread *td)
{
	if (td != nullptr && td->td_proc != nullptr)
		d->bd_pid = td->td_proc->p_pid;
}

static void stop_timeout(struct bpfdesc *d)
{
	if (d->bd_state == BPF_WAITING)
		callout_stop(&d->bd_callout);
	d->bd_state = BPF_IDLE;
}

void reset_d(struct bpfdesc *d)
{
	mtx_assert(&d->bd_mtx, MA_OWNED);
	if (d->bd_hbuf != nullptr) {
		d->bd_fbuf = d->bd_hbuf;
		d->bd_hbuf = nullptr;
	}
	d->bd_slen = 0;
	d->bd_hlen = 0;
	d->bd_rcount = 0;
	d->bd_dcount = 0;
	d->bd_fcount = 0;
}

void bpf_wakeup(struct bpfdesc *d)
{
	mtx_assert(&d->bd_mtx, MA_OWNED);
	if (d->bd_state == BPF_WAITING) {
		callout_stop(&d->bd_callout);
		d->bd_state = BPF_IDLE;
	}
	wakeup(d);
	if (d->bd_async && d->bd_sig != 0 && d->bd_sigio != nullptr)
		pgsigio(&d->bd_sigio, d->bd_sig, 0);
	selwakeuppri(&d->bd_sel, BPF_PRI);
	KNOTE_LOCKED(&d->bd_sel.si_note, 0);
}

// The store buffer becomes the hold buffer, the free one the store.
static void rotate(struct bpfdesc *d)
{
	d->bd_hbuf = d->bd_sbuf;
	d->bd_hlen = d->bd_slen;
	d->bd_sbuf = d->bd_fbuf;
	d->bd_slen = 0;
	d->bd_fbuf = nullptr;
}

void bpf_mcopy(const void *src, void *dst, uint32_t len)
{
	const struct mbuf *m = static_cast<const struct mbuf *>(src);
	auto *out = static_cast<uint8_t *>(dst);
	while (len > 0) {
		if (m == nullptr)
			panic("bpf_mcopy");
		uint32_t n = min((uint32_t)m->m_len, len);
		bcopy(mtod(m, const uint8_t *), out, n);
		m = m->m_next;
		out += n;
		len -= n;
	}
}

void catchpacket(struct bpfdesc *d, const uint8_t *pkt, uint32_t pktlen, uint32_t snaplen, bpf_copy_t cpfn)
{
	mtx_assert(&d->bd_mtx, MA_OWNED);
	uint32_t hdrlen = d->bd_bif->bif_hdrlen;
	// A buffer smaller than a record head holds no packet at all (the
	// captured length would wrap below zero).
	if (hdrlen >= (uint32_t)d->bd_bufsize) {
		d->bd_dcount++;
		return;
	}
	uint32_t total = hdrlen + min(snaplen, pktlen);
	if (total > (uint32_t)d->bd_bufsize)
		total = (uint32_t)d->bd_bufsize;
	uint32_t cur = bpf_wordalign((uint32_t)d->bd_slen);
	bool wake = false;
	if (cur + total > (uint32_t)d->bd_bufsize) {
		if (d->bd_fbuf == nullptr) {
			d->bd_dcount++;
			return;
		}
		rotate(d);
		cur = 0;
		wake = true;
	} else if (d->bd_immediate || d->bd_state == BPF_TIMED_OUT)
		wake = true;
	uint8_t *rec = d->bd_sbuf + cur;
	struct timeval tv;
	microtime(&tv);
	struct bpf_hdr h = {};
	h.bh_sec = (uint32_t)tv.tv_sec;
	h.bh_usec = (uint32_t)tv.tv_usec;
	h.bh_caplen = total - hdrlen;
	h.bh_datalen = pktlen;
	h.bh_hdrlen = (uint16_t)hdrlen;
	bzero(rec, hdrlen);
	bcopy(&h, rec, min((uint32_t)sizeof(h), hdrlen));
	cpfn(pkt, rec + hdrlen, h.bh_caplen);
	d->bd_slen = (int32_t)(cur + total);
	if (wake)
		bpf_wakeup(d);
}

// Open and close.

static int bpfopen(struct cdev *dev, int, int, struct thread *td)
{
	mtx_lock(&bpf_mtx);
	if (dev->si_drv1 != nullptr) {
		mtx_unlock(&bpf_mtx);
		return EBUSY;
	}
	dev->si_drv1 = BPF_SLOT_RESERVED;
	mtx_unlock(&bpf_mtx);

	auto *d = static_cast<struct bpfdesc *>(malloc(sizeof(struct bpfdesc), M_BPF, M_WAITOK | M_ZERO));
	d->bd_bufsize = bpf_bufsize;
	d->bd_sig = SIGIO;
	d->bd_seesent = 1;
	d->bd_dev = dev;
	mac_init_bpfdesc(d);
	if (td != nullptr)
		mac_create_bpfdesc(td->td_ucred, d);
	if (td != nullptr && td->td_proc != nullptr) {
		d->bd_pid = td->td_proc->p_pid;
		strlcpy(d->bd_pcomm, td->td_proc->p_comm, 19);
	}
	mtx_init(&d->bd_mtx, devtoname(dev), "bpf cdev lock", MTX_DEF);
	callout_init(&d->bd_callout, debug_mpsafenet ? 1 : 0);
	knlist_init(&d->bd_sel.si_note, &d->bd_mtx, nullptr, nullptr, nullptr);
	dev->si_drv1 = d;
	return 0;
}

static int bpfclose(struct cdev *dev, int, int, struct thread *)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	mtx_lock(&d->bd_mtx);
	stop_timeout(d);
	mtx_unlock(&d->bd_mtx);
	callout_drain(&d->bd_callout);
	funsetown(&d->bd_sigio);
	mtx_lock(&bpf_mtx);
	if (d->bd_bif != nullptr)
		bpf_detachd(d);
	mtx_unlock(&bpf_mtx);
	selwakeuppri(&d->bd_sel, BPF_PRI);
	knlist_destroy(&d->bd_sel.si_note);
	free(d->bd_sbuf, M_BPF);
	free(d->bd_hbuf, M_BPF);
	free(d->bd_fbuf, M_BPF);
	free(d->bd_rfilter, M_BPF);
	free(d->bd_wfilter, M_BPF);
	mtx_destroy(&d->bd_mtx);
	mtx_lock(&bpf_mtx);
	dev->si_drv1 = nullptr;
	mtx_unlock(&bpf_mtx);
	mac_destroy_bpfdesc(d);
	free(d, M_BPF);
	return 0;
}

// Read.

static int bpfread(struct cdev *dev, struct uio *uio, int ioflag)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	if (uio->uio_resid != d->bd_bufsize)
		return EINVAL;
	mtx_lock(&d->bd_mtx);
	if (d->bd_state == BPF_WAITING)
		callout_stop(&d->bd_callout);
	bool timed_out = d->bd_state == BPF_TIMED_OUT;
	d->bd_state = BPF_IDLE;
	while (d->bd_hbuf == nullptr) {
		if ((d->bd_immediate || timed_out) && d->bd_slen != 0) {
			rotate(d);
			break;
		}
		if (d->bd_bif == nullptr) {
			mtx_unlock(&d->bd_mtx);
			return ENXIO;
		}
		if (ioflag & IO_NDELAY) {
			mtx_unlock(&d->bd_mtx);
			return EWOULDBLOCK;
		}
		int error = msleep(d, &d->bd_mtx, BPF_PRI | PCATCH, "bpf", d->bd_rtout);
		if (error == EINTR || error == ERESTART) {
			mtx_unlock(&d->bd_mtx);
			return error;
		}
		if (error == EWOULDBLOCK) {
			if (d->bd_hbuf != nullptr)
				break;
			if (d->bd_slen == 0) {
				mtx_unlock(&d->bd_mtx);
				return 0;
			}
			rotate(d);
			break;
		}
	}
	uint8_t *hold = d->bd_hbuf;
	int32_t hlen = d->bd_hlen;
	mtx_unlock(&d->bd_mtx);
	int error = uiomove(hold, hlen, uio);
	// A flush while the copy ran has made the hold buffer the free one
	// already: giving it back again would lose the buffer.
	mtx_lock(&d->bd_mtx);
	if (d->bd_hbuf == hold) {
		d->bd_fbuf = hold;
		d->bd_hbuf = nullptr;
		d->bd_hlen = 0;
	}
	mtx_unlock(&d->bd_mtx);
	return error;
}

static void bpf_timed_out(void *arg)
{
	auto *d = static_cast<struct bpfdesc *>(arg);
	mtx_lock(&d->bd_mtx);
	if (d->bd_state == BPF_WAITING) {
		d->bd_state = BPF_TIMED_OUT;
		if (d->bd_slen != 0)
			bpf_wakeup(d);
	}
	mtx_unlock(&d->bd_mtx);
}

// Ready for a reader: a hold buffer with data, or data in the store
// buffer when immediate or timed out.
static bool bpf_ready(const struct bpfdesc *d)
{
	return (d->bd_hlen != 0 && d->bd_hbuf != nullptr) ||
	    ((d->bd_immediate || d->bd_state == BPF_TIMED_OUT) && d->bd_slen != 0);
}

static void start_timeout(struct bpfdesc *d)
{
	if (d->bd_rtout > 0 && d->bd_state == BPF_IDLE) {
		callout_reset(&d->bd_callout, d->bd_rtout, bpf_timed_out, d);
		d->bd_state = BPF_WAITING;
	}
}

static int bpfpoll(struct cdev *dev, int events, struct thread *td)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	note_pid(d, td);
	int revents = events & (POLLOUT | POLLWRNORM);
	mtx_lock(&d->bd_mtx);
	if (events & (POLLIN | POLLRDNORM)) {
		if (bpf_ready(d))
			revents |= events & (POLLIN | POLLRDNORM);
		else {
			selrecord(td, &d->bd_sel);
			start_timeout(d);
		}
	}
	mtx_unlock(&d->bd_mtx);
	return revents;
}

static int bpfkqfilter(struct cdev *dev, struct knote *kn)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	if (kn->kn_filter != EVFILT_READ)
		return 1;
	note_pid(d, curthread);
	kn->kn_fop = &bpfread_filtops;
	kn->kn_hook = d;
	knlist_add(&d->bd_sel.si_note, kn, 0);
	return 0;
}

static void filt_bpfdetach(struct knote *kn)
{
	auto *d = static_cast<struct bpfdesc *>(kn->kn_hook);
	knlist_remove(&d->bd_sel.si_note, kn, 0);
}

static int filt_bpfread(struct knote *kn, long)
{
	auto *d = static_cast<struct bpfdesc *>(kn->kn_hook);
	bool locked = mtx_owned(&d->bd_mtx);
	if (!locked)
		mtx_lock(&d->bd_mtx);
	int ready = bpf_ready(d);
	if (ready) {
		kn->kn_data = d->bd_slen;
		if (d->bd_hbuf != nullptr)
			kn->kn_data += d->bd_hlen;
	} else
		start_timeout(d);
	if (!locked)
		mtx_unlock(&d->bd_mtx);
	return ready;
}

// Write.

static uint32_t link_hdrlen(uint32_t dlt, bool *ok)
{
	*ok = true;
	switch (dlt) {
	case 0:
		return 4;
	case 1:
	case 178:
		return 14;
	case 8:
	case 10:
	case 12:
		return 0;
	default:
		*ok = false;
		return 0;
	}
}

// The device's MTU; an Ethernet device that keeps none in its media
// record has its link record's.
static uint32_t ifd_mtu(struct ifd_t *ifd)
{
	if (ifd->ifd_media.ifm_mtu != 0)
		return ifd->ifd_media.ifm_mtu;
	struct ether_dev *ed = ether_dev_of(ifd);
	return ed != nullptr ? ed->ed_mtu : 0;
}

static int bpfwrite(struct cdev *dev, struct uio *uio, int)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	struct bpf_if *bp = d->bd_bif;
	struct ifd_t *ifd = bpf_if_ifd(bp);
	if (bp == nullptr || ifd == nullptr)
		return ENXIO;
	if (ifd->ifd_flags & (IFD_F_DOWN | IFD_F_NOCARRIER))
		return ENETDOWN;
	if (uio->uio_resid == 0)
		return 0;
	bool ok;
	uint32_t hlen = link_hdrlen(bp->bif_dlt, &ok);
	if (!ok)
		return EIO;
	uint32_t len = (uint32_t)uio->uio_resid;
	if (len > hlen && len - hlen > ifd_mtu(ifd))
		return EMSGSIZE;
	if (len > BPF_WRITE_MAX)
		return EIO;
	auto alloc = [len](int how) {
		return len > (uint32_t)MHLEN ? m_getcl(how, MT_DATA, M_PKTHDR) : m_gethdr(how, MT_DATA);
	};
	struct mbuf *m = alloc(M_NOWAIT);
	if (m == nullptr && (m = alloc(M_WAITOK)) == nullptr)
		return ENOBUFS;
	m->m_len = m->m_pkthdr.len = (int32_t)len;
	m->m_pkthdr.rcvidx = null_ifl_idx;
	if (len < hlen) {
		m_freem(m);
		return EPERM;
	}
	int error = uiomove(mtod(m, uint8_t *), (int)len, uio);
	if (error != 0) {
		m_freem(m);
		return error;
	}
	mtx_lock(&d->bd_mtx);
	struct bpf_insn *wf = d->bd_wfilter;
	uint32_t slen = bpf_filter(wf, mtod(m, uint8_t *), len, len);
	mtx_unlock(&d->bd_mtx);
	if (slen == 0) {
		m_freem(m);
		return EPERM;
	}
	struct ifl_t *ifl = bpf_if_ifl(bp);
	if (ifl == nullptr)
		ifl = ifl_find(ifd, 0);
	m->m_pkthdr.fwdidx = ifl != nullptr ? ifl->ifl_index : null_ifl_idx;
	mtx_lock(&d->bd_mtx);
	mac_create_mbuf_from_bpfdesc(d, m);
	mtx_unlock(&d->bd_mtx);
	if (ifd->ifd_rawoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	bool giant = !debug_mpsafenet && !mtx_owned(&Giant);
	if (giant)
		mtx_lock(&Giant);
	error = ifd->ifd_rawoutput(ifd, m);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

// Requests.

// The old program is freed once the descriptor's lock is released.
static void swap_filter(struct bpfdesc *d, struct bpf_insn **slot, struct bpf_insn *prog)
{
	mtx_lock(&d->bd_mtx);
	struct bpf_insn *old = *slot;
	*slot = prog;
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	free(old, M_BPF);
}

static int set_filter(struct bpfdesc *d, const struct bpf_program32 *fp, bool wf)
{
	struct bpf_insn **slot = wf ? &d->bd_wfilter : &d->bd_rfilter;
	if (fp->bf_insns == 0) {
		if (fp->bf_len != 0)
			return EINVAL;
		swap_filter(d, slot, nullptr);
		return 0;
	}
	if (fp->bf_len > (uint32_t)bpf_maxinsns) {
		log(LOG_NOTICE, "filter length exceeded maximum limit\n");
		return EINVAL;
	}
	if (fp->bf_len == 0)
		return EINVAL;
	size_t size = (size_t)fp->bf_len * sizeof(struct bpf_insn);
	auto *prog = static_cast<struct bpf_insn *>(malloc(size, M_BPF, M_WAITOK));
	if (copyin(fp->bf_insns, prog, size) != 0 || !bpf_validate(prog, (int)fp->bf_len)) {
		free(prog, M_BPF);
		return EINVAL;
	}
	swap_filter(d, slot, prog);
	return 0;
}

static int alloc_buffers(struct bpfdesc *d)
{
	d->bd_fbuf = static_cast<uint8_t *>(malloc((size_t)d->bd_bufsize, M_BPF, M_WAITOK));
	if (d->bd_fbuf == nullptr)
		return ENOBUFS;
	d->bd_sbuf = static_cast<uint8_t *>(malloc((size_t)d->bd_bufsize, M_BPF, M_WAITOK));
	if (d->bd_sbuf == nullptr) {
		free(d->bd_fbuf, M_BPF);
		d->bd_fbuf = nullptr;
		return ENOBUFS;
	}
	d->bd_slen = 0;
	d->bd_hlen = 0;
	return 0;
}

static int set_if(struct bpfdesc *d, const char *req)
{
	char name[BPF_IFNAMSIZ];
	memcpy(name, req, sizeof(name));
	name[sizeof(name) - 1] = '\0';
	uint32_t devlen, unit;
	int error = if_fullname(name, (uint32_t)strlen(name), &devlen, &unit);
	if (error != 0)
		return error;
	struct ifd_t *ifd = ifd_find(name, devlen);
	if (ifd == nullptr)
		return ENXIO;
	struct ifl_t *ifl = strchr(name, '.') != nullptr ? ifl_find(ifd, unit) : nullptr;
	if (ifd->ifd_flags & (IFD_F_DISABLED | IFD_F_DOWN))
		return ENETDOWN;
	if (d->bd_sbuf == nullptr && (error = alloc_buffers(d)) != 0)
		return error;
	if ((error = mac_check_bpf_setif(d, ifd, ifl)) != 0)
		return error;
	mtx_lock(&bpf_mtx);
	struct bpf_if *bp = ifl != nullptr ? ifl->ifl_bpf : ifd->ifd_bpf;
	if (bp == nullptr)
		bp = ifl != nullptr ? bpfiflattach(ifl) : bpfifdattach(ifd);
	if (bp == nullptr) {
		mtx_unlock(&bpf_mtx);
		return ENXIO;
	}
	int result = 0;
	if (bp != d->bd_bif) {
		if (d->bd_bif != nullptr)
			bpf_detachd(d);
		result = bpf_bind_dlt(bp, &bp->bif_dlt);
		bpf_attachd(d, bp);
	}
	mtx_unlock(&bpf_mtx);
	mtx_lock(&d->bd_mtx);
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	return result;
}

static int set_dlt(struct bpfdesc *d, uint32_t dlt)
{
	struct bpf_if *cur = d->bd_bif;
	if (cur == nullptr)
		return EINVAL;
	if (cur->bif_dlt == dlt)
		return 0;
	struct ifd_t *ifd = bpf_if_ifd(cur);
	struct ifl_t *ifl = bpf_if_ifl(cur);
	if (ifd == nullptr)
		return EINVAL;
	mtx_lock(&bpf_mtx);
	struct bpf_if *bp = nullptr, *p;
	if (ifl != nullptr)
		LIST_FOREACH(p, &bpf_iflist, bif_next)
			if (p->bif_isifl && p->bif_ifp == ifl && p->bif_dlt == dlt) {
				bp = p;
				break;
			}
	if (bp == nullptr)
		LIST_FOREACH(p, &bpf_iflist, bif_next)
			if (!p->bif_isifl && p->bif_ifp == ifd && p->bif_dlt == dlt) {
				bp = p;
				break;
			}
	if (bp == nullptr) {
		mtx_unlock(&bpf_mtx);
		return EINVAL;
	}
	bool promisc = d->bd_promisc != 0;
	bpf_detachd(d);
	bpf_attachd(d, bp);
	mtx_unlock(&bpf_mtx);
	mtx_lock(&d->bd_mtx);
	reset_d(d);
	mtx_unlock(&d->bd_mtx);
	if (promisc) {
		int error = ifpromisc(ifd, 1);
		if (error != 0) {
			if (ifl != nullptr)
				printf("%s.%u: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name, ifl->ifl_subunit, error);
			else
				printf("%s: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name, error);
		} else
			d->bd_promisc = 1;
	}
	return 0;
}

struct dlt_walk {
	struct bpf_dltlist32 *list;
	uint32_t n;
	int error;
};

static void store_dlt(struct dlt_walk *w, uint32_t dlt)
{
	if (dlt == 0 || w->error == ENOMEM)
		return;
	if (w->n >= w->list->bfl_len) {
		w->error = ENOMEM;
		return;
	}
	w->error = copyout(&dlt, w->list->bfl_list + w->n * 4, 4);
	w->n++;
}

static int get_dltlist(struct bpfdesc *d, struct bpf_dltlist32 *list)
{
	struct ifd_t *ifd = bpf_if_ifd(d->bd_bif);
	if (d->bd_bif == nullptr)
		return EINVAL;
	if (ifd == nullptr)
		return 0;
	struct dlt_walk w = { list, 0, 0 };
	if (list->bfl_list != 0) {
		store_dlt(&w, bpf_getdlt(ifd, nullptr));
		for (struct ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr && w.error != ENOMEM;
		     ifl = ifl_findnext(ifd, ifl))
			store_dlt(&w, bpf_getdlt(ifd, ifl));
	}
	list->bfl_len = w.n;
	return w.error;
}

static void get_if(struct bpfdesc *d, char *req)
{
	struct ifd_t *ifd = bpf_if_ifd(d->bd_bif);
	struct ifl_t *ifl = bpf_if_ifl(d->bd_bif);
	char name[BPF_IFNAMSIZ] = {};
	strlcpy(name, ifd != nullptr ? ifd->ifd_name : "", sizeof(name));
	if (ifl != nullptr && ifl->ifl_subunit != 0) {
		char full[BPF_IFNAMSIZ + 16];
		int n = snprintf(full, sizeof(full), "%s.%u", name, ifl->ifl_subunit);
		if (n >= 0 && (uint32_t)n < BPF_IFNAMSIZ)
			strlcpy(name, full, sizeof(name));
	}
	memcpy(req, name, sizeof(name));
}

static bool allowed_when_locked(u_long cmd)
{
	switch (cmd) {
	case FIONREAD: case BIOCGDLT: case BIOCLOCK: case BIOCGBLEN: case BIOCFLUSH: case BIOCVERSION:
	case BIOCGRSIG: case BIOCGHDRCMPLT: case BIOCGETIF: case BPF_TIOCGPGRP: case BIOCGRTIMEOUT:
	case BIOCGSTATS: case BIOCSRTIMEOUT: case BIOCGDLTLIST: case BIOCIMMEDIATE:
		return true;
	default:
		return false;
	}
}

static int bpfioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *td)
{
	auto *d = static_cast<struct bpfdesc *>(dev->si_drv1);
	note_pid(d, td);
	mtx_lock(&d->bd_mtx);
	stop_timeout(d);
	mtx_unlock(&d->bd_mtx);
	if (d->bd_locked && !allowed_when_locked(cmd))
		return EPERM;

	switch (cmd) {
	case FIONREAD: {
		mtx_lock(&d->bd_mtx);
		uint32_t n = (uint32_t)d->bd_slen + (d->bd_hbuf != nullptr ? (uint32_t)d->bd_hlen : 0);
		mtx_unlock(&d->bd_mtx);
		he32enc(data, n);
		return 0;
	}
	case FIONBIO:
		return 0;
	case FIOASYNC:
		d->bd_async = (int32_t)he32dec(data);
		return 0;
	case FIOSETOWN:
		return fsetown((pid_t)(int32_t)he32dec(data), &d->bd_sigio);
	case FIOGETOWN:
		he32enc(data, (uint32_t)fgetown(&d->bd_sigio));
		return 0;
	case BPF_TIOCSPGRP:
		return fsetown(-(pid_t)(int32_t)he32dec(data), &d->bd_sigio);
	case BPF_TIOCGPGRP:
		he32enc(data, (uint32_t)-fgetown(&d->bd_sigio));
		return 0;
	case BIOCGBLEN:
		he32enc(data, (uint32_t)d->bd_bufsize);
		return 0;
	case BIOCSBLEN: {
		if (d->bd_bif != nullptr)
			return EINVAL;
		uint32_t size = he32dec(data);
		if (size > (uint32_t)bpf_maxbufsize)
			size = (uint32_t)bpf_maxbufsize;
		if (size < BPF_MINBUFSIZE)
			size = BPF_MINBUFSIZE;
		he32enc(data, size);
		d->bd_bufsize = (int32_t)size;
		return 0;
	}
	case BIOCSETF:
	case BIOCSETWF: {
		struct bpf_program32 fp;
		memcpy(&fp, data, sizeof(fp));
		return set_filter(d, &fp, cmd == BIOCSETWF);
	}
	case BIOCFLUSH:
		mtx_lock(&d->bd_mtx);
		reset_d(d);
		mtx_unlock(&d->bd_mtx);
		return 0;
	case BIOCPROMISC: {
		struct ifd_t *ifd = bpf_if_ifd(d->bd_bif);
		if (d->bd_bif == nullptr || ifd == nullptr)
			return EINVAL;
		if (d->bd_promisc)
			return 0;
		if (ifd != ifd_local) {
			int error = ifpromisc(ifd, 1);
			if (error != 0)
				return error;
		}
		d->bd_promisc = 1;
		return 0;
	}
	case BIOCGDLT:
		if (d->bd_bif == nullptr)
			return EINVAL;
		he32enc(data, d->bd_bif->bif_dlt);
		return 0;
	case BIOCGETIF:
		if (d->bd_bif == nullptr)
			return EINVAL;
		get_if(d, static_cast<char *>(data));
		return 0;
	case BIOCSETIF:
		return set_if(d, static_cast<const char *>(data));
	case BIOCSRTIMEOUT: {
		struct bpf_timeval32 t32;
		memcpy(&t32, data, sizeof(t32));
		struct timeval tv = {};
		tv.tv_sec = t32.tv_sec;
		tv.tv_usec = t32.tv_usec;
		int error = itimerfix(&tv);
		if (error != 0)
			return error;
		d->bd_rtout = tvtohz(&tv) - 1;
		return 0;
	}
	case BIOCGRTIMEOUT: {
		struct bpf_timeval32 t32;
		t32.tv_sec = d->bd_rtout / hz;
		t32.tv_usec = (d->bd_rtout % hz) * tick;
		memcpy(data, &t32, sizeof(t32));
		return 0;
	}
	case BIOCGSTATS: {
		struct bpf_stat st = { d->bd_rcount, d->bd_dcount };
		memcpy(data, &st, sizeof(st));
		return 0;
	}
	case BIOCIMMEDIATE:
		d->bd_immediate = (uint8_t)he32dec(data);
		return 0;
	case BIOCVERSION: {
		struct bpf_version v = { BPF_MAJOR_VERSION, BPF_MINOR_VERSION };
		memcpy(data, &v, sizeof(v));
		return 0;
	}
	case BIOCGRSIG:
		he32enc(data, (uint32_t)d->bd_sig);
		return 0;
	case BIOCSRSIG: {
		uint32_t sig = he32dec(data);
		if (sig > 31)
			return EINVAL;
		d->bd_sig = (int32_t)sig;
		return 0;
	}
	case BIOCGHDRCMPLT:
		he32enc(data, (uint32_t)d->bd_hdrcmplt);
		return 0;
	case BIOCSHDRCMPLT:
		d->bd_hdrcmplt = he32dec(data) != 0;
		return 0;
	case BIOCGSEESENT:
		he32enc(data, (uint32_t)d->bd_seesent);
		return 0;
	case BIOCSSEESENT:
		d->bd_seesent = (int32_t)he32dec(data);
		return 0;
	case BIOCSDLT:
		return set_dlt(d, he32dec(data));
	case BIOCGDLTLIST: {
		struct bpf_dltlist32 list;
		memcpy(&list, data, sizeof(list));
		int error = get_dltlist(d, &list);
		memcpy(data, &list, sizeof(list));
		return error;
	}
	case BIOCLOCK:
		d->bd_locked = 1;
		return 0;
	case BPF_SIOCGIFADDR: {
		struct ifd_t *ifd = bpf_if_ifd(d->bd_bif);
		if (d->bd_bif == nullptr || ifd == nullptr)
			return EINVAL;
		// A link-level address record: name length at byte 9, address
		// length at byte 10, name then address from byte 12.
		const uint8_t *sdl = ifd->ifd_addr;
		if (sdl != nullptr) {
			uint32_t nlen = sdl[9], alen = sdl[10];
			uint32_t reclen = sdl[0];
			if (12 + nlen + alen <= reclen && alen <= sizeof(struct ifreq))
				memcpy(data, sdl + 12 + nlen, alen);
		}
		return 0;
	}
	default:
		return EINVAL;
	}
}

// Statistics: one record per bound listener.

static int bpf_stats_sysctl(SYSCTL_HANDLER_ARGS)
{
	// The kernel's own requests have no thread and need no privilege.
	int error = req->td != nullptr ? priv_check(req->td, PRIV_BPF) : 0;
	if (error != 0)
		return error;
	if (req->oldptr == 0)
		return SYSCTL_OUT(req, nullptr, (size_t)bpf_bpfd_cnt * sizeof(struct xbpf_d));
	if (bpf_bpfd_cnt == 0)
		return SYSCTL_OUT(req, nullptr, 0);
	size_t room = req->oldlen;
	auto *buf = static_cast<struct xbpf_d *>(malloc(room > 0 ? room : 1, M_BPF, M_WAITOK));
	mtx_lock(&bpf_mtx);
	if (room < (size_t)bpf_bpfd_cnt * sizeof(struct xbpf_d)) {
		mtx_unlock(&bpf_mtx);
		free(buf, M_BPF);
		return ENOMEM;
	}
	size_t n = 0, max = room / sizeof(struct xbpf_d);
	struct bpf_if *bp;
	LIST_FOREACH(bp, &bpf_iflist, bif_next) {
		mtx_lock(&bp->bif_mtx);
		struct bpfdesc *d;
		LIST_FOREACH(d, &bp->bif_dlist, bd_next) {
			if (n >= max)
				break;
			struct xbpf_d *x = &buf[n++];
			bzero(x, sizeof(*x));
			mtx_lock(&d->bd_mtx);
			x->bd_promisc = d->bd_promisc;
			x->bd_immediate = d->bd_immediate;
			x->bd_hdrcmplt = d->bd_hdrcmplt;
			x->bd_seesent = d->bd_seesent;
			x->bd_async = d->bd_async;
			x->bd_rcount = d->bd_rcount;
			x->bd_dcount = d->bd_dcount;
			x->bd_fcount = d->bd_fcount;
			x->bd_sig = d->bd_sig;
			x->bd_slen = d->bd_slen;
			x->bd_hlen = d->bd_hlen;
			x->bd_bufsize = d->bd_bufsize;
			x->bd_pid = d->bd_pid;
			struct ifd_t *ifd = bpf_if_ifd(bp);
			strlcpy(x->bd_ifname, ifd != nullptr ? ifd->ifd_name : "", sizeof(x->bd_ifname));
			strlcpy(x->bd_pcomm, d->bd_pcomm, sizeof(x->bd_pcomm));
			x->bd_locked = d->bd_locked;
			mtx_unlock(&d->bd_mtx);
		}
		mtx_unlock(&bp->bif_mtx);
	}
	mtx_unlock(&bpf_mtx);
	error = SYSCTL_OUT(req, buf, n * sizeof(struct xbpf_d));
	free(buf, M_BPF);
	return error;
}

// Devices are made when a program opens "bpf" and a unit number.

static void bpf_clone(void *, struct ucred *, const char *name, int namelen, struct cdev **dev)
{
	if (*dev != nullptr)
		return;
	int unit;
	if (namelen != (int)strlen(name) || dev_stdclone(name, nullptr, "bpf", &unit) != 1)
		return;
	*dev = make_dev(&bpf_cdevsw, (int)unit2minor(unit), 0, 0, 0600, "bpf%d", unit);
	// A second look-up of the same name racing this one finds this record.
	(*dev)->si_flags |= SI_CHEAPCLONE;
}

static void bpf_drvinit(void *)
{
	mtx_init(&bpf_mtx, "bpf global lock", nullptr, MTX_DEF);
	LIST_INIT(&bpf_iflist);
	eventhandler_register(nullptr, "dev_clone", reinterpret_cast<eventhandler_fn_t>(bpf_clone), nullptr, 1000);
	if_svc_hooks.bpfifddetach = bpfifddetach;
	if_svc_hooks.bpfifldetach = bpfifldetach;
}
SYSINIT(bpfdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, bpf_drvinit, nullptr);
