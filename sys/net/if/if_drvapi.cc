// The driver interface on top of the interface device: allocation, the
// send queue with its limits and the output routine that feeds the
// driver, link state, the multicast address list and the media-selection
// record.
#include "sys/net/if/if_drvapi.h"

#include "sys/mbuf.h"
#include "sys/net/if/if_stats.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/linker.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFADDR);   // the address records' type, shared by media entries

namespace {

constexpr uint32_t COUNTERS_END = IFC_NCOUNTERS * sizeof(uint64_t);
static_assert(COUNTERS_END <= IFD_COUNTERS_FLAGS_OFF);

struct ifqueue *sndq(struct ifd_t *ifd) { return &ifd->ifd_drv->snd; }

} // namespace

uint64_t if_counter(const struct ifd_t *ifd, enum ifd_counter c)
{
	uint64_t v;
	memcpy(&v, ifd->ifd_counters + c * sizeof(v), sizeof(v));
	return v;
}

void if_counter_set(struct ifd_t *ifd, enum ifd_counter c, uint64_t v)
{
	memcpy(ifd->ifd_counters + c * sizeof(v), &v, sizeof(v));
}

void if_counter_add(struct ifd_t *ifd, enum ifd_counter c, int64_t n) { if_counter_set(ifd, c, if_counter(ifd, c) + (uint64_t)n); }

struct ifd_t *if_alloc(void)
{
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO));
	ifd->ifd_drv = static_cast<struct ifd_drv *>(malloc(sizeof(struct ifd_drv), M_IFDEVICE, M_WAITOK | M_ZERO));
	return ifd;
}

void if_free(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	free(ifd->ifd_drv, M_IFDEVICE);
	free(ifd, M_IFDEVICE);
}

void *ddi_get_symbol_address(const char *name)
{
	c_linker_sym_t sym;
	linker_symval_t symval;
	if (linker_ddb_lookup(name, &sym) != 0 || linker_ddb_symbol_values(sym, &symval) != 0)
		return nullptr;
	printf("symbol: %s %p %zu\n", name, symval.value, symval.size);
	return symval.value;
}

void if_initname(struct ifd_t *ifd, const char *name, int unit)
{
	char symname[IF_SETUP_SYMLEN];
	snprintf(ifd->ifd_name, IFD_NAMELEN, "%s%d", name, unit);
	void *setup = nullptr;
	// A name cut to the area could name another driver's routine.
	if ((size_t)snprintf(symname, sizeof(symname), "%s_setup_interface_talvo", name) < sizeof(symname))
		setup = ddi_get_symbol_address(symname);
	if (setup == nullptr)
		printf("symbol lookup %s_setup_interface_talvo failed\n", name);
	ifd->ifd_drv->setup = setup;
}

void if_initmtx(struct ifd_t *ifd) { mtx_init(&sndq(ifd)->ifq_mtx, "fxp_snd_q", nullptr, MTX_DEF); }

void if_recordlastflap(struct ifd_t *ifd)
{
	struct timeval tv;
	microtime(&tv);
	ifd->ifd_drv->last_flap = { (int32_t)tv.tv_sec, (int32_t)tv.tv_usec };
}

int talvo_devoutput(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifqueue *q = sndq(ifd);
	IF_LOCK(q);
	if (ifq_full(q)) {
		if (ifd->ifd_devflags & IFD_DRV_OACTIVE) {
			IF_DROP(q);
			IF_UNLOCK(q);
			m_freem(m);
			return ENOBUFS;
		}
		// One packet beyond the limits, then drops until the driver drains.
		ifd->ifd_devflags |= IFD_DRV_OACTIVE;
	}
	ifq_enqueue_locked(q, m);
	IF_UNLOCK(q);
	if ((ifd->ifd_devflags & IFD_DRV_RUNNING) && ifd->ifd_drv->start != nullptr)
		ifd->ifd_drv->start(ifd);
	return 0;
}

void if_sendq_enq(struct ifd_t *ifd, struct mbuf *m) { IF_ENQUEUE(sndq(ifd), m); }

int if_sendq_prepend(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifqueue *q = sndq(ifd);
	IF_LOCK(q);
	m->m_nextpkt = q->ifq_head;
	if (q->ifq_tail == nullptr)
		q->ifq_tail = m;
	q->ifq_head = m;
	q->ifq_len += m->m_pkthdr.len;
	q->ifq_pkts++;
	IF_UNLOCK(q);
	return 0;
}

struct mbuf *if_dequeue(struct ifd_t *ifd)
{
	struct mbuf *m;
	IF_DEQUEUE(sndq(ifd), m);
	return m;
}

int if_sendq_empty(struct ifd_t *ifd) { return sndq(ifd)->ifq_head == nullptr; }
int is_sendq_empty(struct ifd_t *ifd) { return sndq(ifd)->ifq_len == 0; }
int if_sendq_full(struct ifd_t *ifd) { return ifq_full(sndq(ifd)); }
void if_sendq_drop(struct ifd_t *ifd) { IF_DROP(sndq(ifd)); }

void if_setqlimits(struct ifd_t *ifd, int64_t rate)
{
	// The bytes of 100 ms at the rate.
	int64_t bytes = rate / 80;
	struct ifqueue *q = sndq(ifd);
	q->ifq_maxlen = (uint32_t)bytes;
	uint32_t pkts = (uint32_t)bytes / 300, cap = (uint32_t)nmbufs / 4;
	q->ifq_maxpkts = pkts < cap ? pkts : cap;
}

int if_setdrvflagbits(struct ifd_t *ifd, uint16_t set, uint16_t clear)
{
	ifd->ifd_devflags = (uint16_t)((ifd->ifd_devflags | set) & ~clear);
	return 0;
}

uint16_t if_getdrvflags(struct ifd_t *ifd) { return ifd->ifd_devflags; }

int if_setflagbits(struct ifd_t *ifd, uint32_t set, uint32_t clear)
{
	ifd->ifd_flags = (ifd->ifd_flags | set) & ~clear;
	return 0;
}

void if_link_state_change(struct ifd_t *ifd, int state)
{
	if (state == 2) {
		ifd->ifd_devflags &= (uint16_t)~IFD_DRV_LINKDOWN;
		ifd->ifd_flags &= ~IFD_HARD_DOWN;
	} else {
		ifd->ifd_devflags |= IFD_DRV_LINKDOWN;
		ifd->ifd_flags |= IFD_HARD_DOWN;
	}
	if (ifd->ifd_devflags & IFD_DRV_RUNNING)
		ifd_change(ifd, 0x4002);
}

int if_setflags(struct ifd_t *ifd, uint32_t flags)
{
	ifd->ifd_flags = flags;
	return 0;
}
uint32_t if_getflags(struct ifd_t *ifd) { return ifd->ifd_flags; }
int if_setmtu(struct ifd_t *ifd, uint32_t mtu)
{
	ifd->ifd_drv->mtu = mtu;
	return 0;
}
uint32_t if_getmtu(struct ifd_t *ifd) { return ifd->ifd_drv->mtu; }
int if_setsoftc(struct ifd_t *ifd, void *softc)
{
	ifd->ifd_drv->softc = softc;
	return 0;
}
void *if_getsoftc(struct ifd_t *ifd) { return ifd->ifd_drv->softc; }
int if_setindex(struct ifd_t *ifd, uint16_t index)
{
	ifd->ifd_index = index;
	return 0;
}
uint16_t if_getifidx(struct ifd_t *ifd) { return ifd->ifd_index; }
int if_setlinkflags(struct ifd_t *ifd, uint16_t flags)
{
	ifd->ifd_drv->linkflags = flags;
	return 0;
}
int if_setlinksel(struct ifd_t *ifd, uint8_t sel)
{
	ifd->ifd_drv->linksel = sel;
	return 0;
}
int if_setbaudrate(struct ifd_t *ifd, uint32_t rate)
{
	ifd->ifd_drv->baudrate = rate;
	return 0;
}
struct ifl_t *if_getiflogical(struct ifd_t *ifd) { return ifl_findnext(ifd, nullptr); }
int if_initmedia(struct ifd_t *ifd)
{
	// a device of the routing engine itself
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_drv->baudrate = 0;
	ifd->ifd_drv->linksel = 0;
	ifd->ifd_drv->linkflags = 0;
	return 0;
}
int if_settimer(struct ifd_t *ifd, uint16_t value)
{
	ifd->ifd_drv->timer = value;
	return 0;
}
void if_setrcvif(struct mbuf *m, struct ifd_t *) { m->m_pkthdr.rcvidx = 0; }
int if_input(struct ifd_t *ifd, struct mbuf *m)
{
	ifd->ifd_drv->input(ifd, m);
	return 0;
}

int if_incipackets(struct ifd_t *ifd, int32_t n) { return if_counter_add(ifd, IFC_IPACKETS, n), 0; }
int if_incopackets(struct ifd_t *ifd, int32_t n) { return if_counter_add(ifd, IFC_OPACKETS, n), 0; }
int if_incierrors(struct ifd_t *ifd, int32_t n) { return if_counter_add(ifd, IFC_IERRORS, n), 0; }
int if_incoerrors(struct ifd_t *ifd, int32_t n) { return if_counter_add(ifd, IFC_OERRORS, n), 0; }
int if_inciqdrops(struct ifd_t *ifd, int32_t n) { return if_counter_add(ifd, IFC_IQDROPS, n), 0; }
void if_incibytes(struct ifd_t *ifd, int32_t n) { if_counter_add(ifd, IFC_IBYTES, n); }
void if_inciresourcerrors(struct ifd_t *ifd, int32_t n) { if_counter_add(ifd, IFC_IRESOURCE, n); }
void if_incidiscards(struct ifd_t *ifd, int32_t n) { if_counter_add(ifd, IFC_IDISCARDS, n); }
int if_setierrors(struct ifd_t *ifd, int32_t n) { return if_counter_set(ifd, IFC_IERRORS, (uint64_t)(int64_t)n), 0; }
int if_setcollisions(struct ifd_t *ifd, int32_t n)
{
	return if_counter_set(ifd, IFC_COLLISIONS, (uint64_t)(int64_t)n), 0;
}
void if_setoerrors(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_OERRORS, (uint64_t)(int64_t)n); }
void if_setipackets(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_IPACKETS, (uint64_t)(int64_t)n); }
void if_setopackets(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_OPACKETS, (uint64_t)(int64_t)n); }
void if_setibytes(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_IBYTES, (uint64_t)(int64_t)n); }
void if_setobytes(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_OBYTES, (uint64_t)(int64_t)n); }
void if_setimcasts(struct ifd_t *ifd, int32_t n) { if_counter_set(ifd, IFC_IMCASTS, (uint64_t)(int64_t)n); }

int if_vlantrunkinuse(struct ifd_t *) { return 0; }
int if_clearhwassist(struct ifd_t *) { return 0; }
int if_sethwassistbits(struct ifd_t *, int, int) { return 0; }
int if_gethwassist(struct ifd_t *) { return 0; }
int if_setsendqlen(struct ifd_t *, int) { return 0; }
int if_setifheaderlen(struct ifd_t *, int) { return 0; }
int if_setsendqready(struct ifd_t *) { return 0; }
int if_getcapenable(struct ifd_t *) { return 0; }
int if_setcapabilities(struct ifd_t *, int) { return 0; }
int if_setcapabilitiesbit(struct ifd_t *, int, int) { return 0; }
int if_getcapabilities(struct ifd_t *) { return 0; }
int if_setcapenable(struct ifd_t *, int) { return 0; }
int if_setcapenablebit(struct ifd_t *, int, int) { return 0; }
int if_togglecapenable(struct ifd_t *, int) { return 0; }
int if_getvtag(struct mbuf *) { return 0; }
int ether_ioctl(struct ifd_t *, uint32_t, void *) { return 0; }
void if_setvtag(struct mbuf *, int) {}
void if_sethwassist(struct ifd_t *, int) {}
void if_maddr_rlock(struct ifd_t *) {}
void if_maddr_runlock(struct ifd_t *) {}
void arp_ifinit(struct ifd_t *, void *) {}

int if_setupmultiaddr(struct ifd_t *ifd, uint8_t (*out)[6], int *count, int max)
{
	int n = 0;
	for (const struct i802_filter_entry *e = ifd->ifd_filter.root; e != nullptr && n < max; e = e->next)
		if (e->flags & 0x2)
			memcpy(out[n++], e->addr, 6);
	*count = n;
	return 0;
}

namespace {

int sysctl_ifdata(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)req;
	return arg2 == 2 ? 0 : EINVAL;
}

} // namespace

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, 0, generic, CTLFLAG_RW, nullptr, "Generic link-management");
SYSCTL_NODE(_net_link_generic, 2, ifdata, CTLFLAG_RD, sysctl_ifdata, "Interface table");

// Media.

void ifmedia_init(struct ifmedia *ifm, uint32_t dontcare, int (*change)(struct ifd_t *),
    void (*status)(struct ifd_t *, struct ifmediareq *))
{
	LIST_INIT(&ifm->entry_list);
	ifm->cur_entry = nullptr;
	ifm->media_mask = dontcare;
	ifm->media_word = 0;
	ifm->change_cb = change;
	ifm->status_cb = status;
}

void ifmedia_add(struct ifmedia *ifm, uint32_t word, uint32_t data, void *aux)
{
	auto *e = static_cast<struct ifmedia_entry *>(malloc(sizeof(struct ifmedia_entry), M_IFADDR, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		panic("ifmedia_add: can't malloc entry");
	e->entry_media = word;
	e->entry_data = data;
	e->entry_aux = aux;
	LIST_INSERT_HEAD(&ifm->entry_list, e, link);
}

void ifmedia_removeall(struct ifmedia *ifm)
{
	while (struct ifmedia_entry *e = LIST_FIRST(&ifm->entry_list)) {
		LIST_REMOVE(e, link);
		free(e, M_IFADDR);
	}
	ifm->cur_entry = nullptr;
}

struct ifmedia_entry *ifmedia_match(struct ifmedia *ifm, uint32_t target, uint32_t mask)
{
	struct ifmedia_entry *match = nullptr, *e;
	LIST_FOREACH(e, &ifm->entry_list, link)
		if (((e->entry_media ^ target) & ~mask) == 0)
			match = e;
	return match;
}

void ifmedia_set(struct ifmedia *ifm, uint32_t target)
{
	struct ifmedia_entry *e = ifmedia_match(ifm, target, ifm->media_mask);
	if (e == nullptr) {
		printf("ifmedia_set: no match for 0x%x/0x%x\n", target, ~ifm->media_mask);
		panic("ifmedia_set");
	}
	ifm->cur_entry = e;
}

namespace {

struct baudrate {
	uint32_t word;
	uint64_t rate;
};
constexpr baudrate baudrates[] = {
	{ 35, 10000000 }, { 36, 10000000 }, { 37, 10000000 }, { 38, 100000000 }, { 39, 100000000 },
	{ 40, 100000000 }, { 41, 100000000 }, { 42, 100000000 }, { 43, 1000000000 }, { 44, 10000000 },
	{ 45, 10000000 }, { 46, 1000000000 }, { 47, 1000000000 }, { 48, 1000000000 }, { 49, 1000000 },
	{ 50, 10000000000ull }, { 51, 10000000000ull }, { 52, 10000000000ull }, { 53, 2500000000ull },
	{ 67, 4000000 }, { 68, 16000000 }, { 69, 4000000 }, { 70, 16000000 }, { 99, 100000000 },
	{ 100, 100000000 }, { 101, 100000000 }, { 131, 1000000 }, { 132, 2000000 }, { 134, 2000000 },
	{ 135, 5500000 }, { 136, 11000000 }, { 133, 1000000 }, { 137, 22000000 }, { 138, 6000000 },
	{ 139, 9000000 }, { 140, 12000000 }, { 141, 18000000 }, { 142, 24000000 }, { 143, 36000000 },
	{ 144, 48000000 }, { 145, 54000000 }, { 146, 72000000 }, { 0, 0 },
};

constexpr uint32_t IFM_SUBTYPE = 0x1f;

} // namespace

uint64_t ifmedia_baudrate(uint32_t word)
{
	for (const baudrate *b = baudrates; b->word != 0; b++)
		if (b->word == (word & 0xff))
			return b->rate;
	return 0;
}

int ifmedia_ioctl(struct ifd_t *ifd, void *req, struct ifmedia *ifm, uint32_t cmd)
{
	if (ifd == nullptr || req == nullptr || ifm == nullptr)
		return EINVAL;
	if (cmd == SIOCSIFMEDIA) {
		uint32_t word;
		memcpy(&word, static_cast<uint8_t *>(req) + IFD_NAMELEN, sizeof(word));
		struct ifmedia_entry *e = ifmedia_match(ifm, word, ifm->media_mask);
		if (e == nullptr)
			return ENXIO;
		if ((word & IFM_SUBTYPE) == 0 || word != ifm->media_word || e != ifm->cur_entry) {
			struct ifmedia_entry *old_e = ifm->cur_entry;
			uint32_t old_w = ifm->media_word;
			ifm->cur_entry = e;
			ifm->media_word = word;
			int err = ifm->change_cb != nullptr ? ifm->change_cb(ifd) : 0;
			if (err != 0) {
				ifm->cur_entry = old_e;
				ifm->media_word = old_w;
			}
			return err;
		}
		return 0;
	}
	if (cmd != SIOCGIFMEDIA)
		return EINVAL;
	auto *r = static_cast<struct ifmediareq *>(req);
	uint32_t cur = ifm->cur_entry != nullptr ? ifm->cur_entry->entry_media : 2;
	r->req_current = r->req_active = cur;
	r->req_mask = ifm->media_mask;
	r->req_status = 0;
	if (ifm->status_cb != nullptr)
		ifm->status_cb(ifd, r);
	if (r->req_count < 0)
		return EINVAL;
	int32_t n = 0;
	struct ifmedia_entry *e;
	LIST_FOREACH(e, &ifm->entry_list, link)
		n++;
	if (r->req_count == 0) {
		r->req_count = n;
		return 0;
	}
	int32_t want = r->req_count < n ? r->req_count : n;
	auto *words = static_cast<uint32_t *>(malloc((size_t)want * sizeof(uint32_t), M_TEMP, M_NOWAIT));
	if (words == nullptr)
		return ENOMEM;
	int32_t i = 0;
	LIST_FOREACH(e, &ifm->entry_list, link) {
		if (i == want)
			break;
		words[i++] = e->entry_media;
	}
	int err = n > want ? E2BIG : 0;
	int cerr = copyout(words, r->req_list, (size_t)want * sizeof(uint32_t));
	free(words, M_TEMP);
	if (cerr != 0)
		err = cerr;
	r->req_count = want;
	return err;
}
