// The virtual management interface "bme0": the management bridge's client
// through which the kernel's own IP and TNP traffic joins the management
// path. What it sends enters the bridge with its priority; what the bridge
// switches to it is tapped and goes up the Ethernet input path. It exists
// only on a board that says it has a virtual bme (the loader's
// "hw.bme.virtual"), named for its stack member ("hw.bme.member"), since
// "bme0" is otherwise the simulated port between members.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/kernel.h"
#include "sys/sys/platform_hooks.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/neteio/eio.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netmbridge/bme_rlim.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/netmbridge/if_bme.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

struct ifd_t *bme_ifdp;
int wvre_role;
struct proc *bme_pkt_rate_proc;
const char *const bme_wvre_names[2] = { "wvre0", "wvre1" };

namespace {

struct bme_softc {
	struct ether_dev ed;
	struct ifd_t *ifd;
	int cid;
};

struct bme_softc *bme_sc;
constexpr int BME_MIN_FRAME = 64;
constexpr uint16_t T_TNP = 0x8850;
constexpr uint8_t TNP_PROTO_TTP = 5;
const uint8_t stp_mac[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };

// High unless the frame is TTP over TNP for anyone but the bridge-protocol
// address (the inner frame's destination lies past the TNP header).
int bme_priority(struct mbuf **mp, uint8_t *prio)
{
	if ((*mp)->m_len < 30 && (*mp = m_pullup(*mp, 30)) == nullptr)
		return ENOBUFS;
	const uint8_t *p = mtod(*mp, const uint8_t *);
	*prio = 1;
	if (be16dec(p + 12) != T_TNP || (p[14] & 0xf) != TNP_PROTO_TTP)
		return 0;
	int version = p[14] >> 4;
	int inner = version == 2 || version == 3 ? 50 : 42;
	if ((*mp)->m_pkthdr.len < inner + 6) {
		*prio = 0;
		return 0;
	}
	uint8_t dst[6];
	m_copydata(*mp, inner, 6, dst);
	*prio = memcmp(dst, stp_mac, 6) == 0 ? 1 : 0;
	return 0;
}

} // namespace

int bme_output(struct ether_dev *ed, struct mbuf *m)
{
	auto *sc = static_cast<struct bme_softc *>(ed->ed_softc);
	struct ifd_t *ifd = sc->ifd;
	if (m->m_pkthdr.len < BME_MIN_FRAME) {
		static const uint8_t zeros[BME_MIN_FRAME] = {};
		int len = m->m_pkthdr.len;
		if (!m_append(m, BME_MIN_FRAME - len, zeros)) {
			printf("bme:unable to pad %p[len = %d] using m_append[drop]\n", (void *)m, len);
			ed->ed_odrops++;
			m_freem(m);
			return 0;
		}
	}
	uint8_t prio = 1;
	if (bme_priority(&m, &prio) != 0)
		return ENOBUFS;
	// A full eio socket holds the interface back until a program reads.
	if (ifd->ifd_flags & EIO_IFD_FLOW_CONTROL) {
		ed->ed_odrops++;
		m_freem(m);
		return ENOBUFS;
	}
	bpf_ifdmtap(ifd, m, 0);
	ed->ed_opackets++;
	ed->ed_obytes += (uint64_t)m->m_pkthdr.len;
	int rc = bmeb_kernel_rx_pkt(m, sc->cid, &prio);
	if (rc == EINVAL && sc->cid == -1)
		m_freem(m);
	if (rc == 0)
		return 0;
	if (rc == ENOBUFS)
		ifd->ifd_flags |= EIO_IFD_FLOW_CONTROL;
	ed->ed_odrops++;
	return rc > 0 ? rc : EHOSTUNREACH;
}

int bme_bmeb_callback(void *ctx, struct mbuf *m, void *)
{
	auto *ifd = static_cast<struct ifd_t *>(ctx);
	// The platform's limiter polices what comes up to the host: a refused
	// frame is dropped here, one it could not read is already gone.
	if (wpf != nullptr && wpf->props != nullptr && wpf->props->bme_rlim_hook != nullptr) {
		uint8_t queue = 0;
		int rc = wpf->props->bme_rlim_hook(&m, nullptr, &queue);
		if (rc != 0) {
			if (m != nullptr)
				m_freem(m);
			if (bme_sc != nullptr)
				bme_sc->ed.ed_ierrors++;
			return 0;
		}
	}
	bpf_ifdmtap(ifd, m, BPF_DIR_IN);
	struct ifl_t *ifl = ifl_find(ifd, 0);
	m->m_pkthdr.rcvidx = ifl != nullptr ? ifl->ifl_index : 0;
	if (ifl == nullptr) {
		// No unit yet: nothing above can take it.
		if (bme_sc != nullptr)
			bme_sc->ed.ed_noproto++;
		m_freem(m);
		return 0;
	}
	ether_input_internal(ifl, m);
	return 0;
}

// Configuration: a change of flags under the settable mask, a media block
// that leaves speed and MTU as they are, and a new station address, which
// joins the address filter before the old one leaves and re-registers bme0
// with the bridge under it.
int bme_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	constexpr uint32_t BME_FLAGS_MASK = 0xe688af06;
	constexpr uint32_t NOTE_FLAGS = 0x2, NOTE_ADDR = 0x8;
	auto *req = static_cast<const struct ifd_req *>(varg);
	if (op != IFR_CHANGE)
		return EOPNOTSUPP;
	struct bme_softc *sc = bme_sc;
	if (req == nullptr || sc == nullptr || ifd != sc->ifd)
		return EINVAL;
	const struct ifd_attrs *a = req->attrs;
	const uint8_t *mac = nullptr;
	if (a != nullptr) {
		const struct ifmedia_t &md = a->media;
		if ((md.ifm_speed != 0 && md.ifm_speed != ~0ull) || (md.ifm_mtu != 0 && md.ifm_mtu != sc->ed.ed_mtu) ||
		    (a->mtu != 0 && a->mtu != sc->ed.ed_mtu))
			return EINVAL;
		if (a->lladdr != nullptr) {
			// The address's first byte is its length: nothing past it is read.
			if (a->lladdr[0] < ETHER_SDL_MIN)
				return EINVAL;
			struct ether_sdl sdl;
			memcpy(&sdl, a->lladdr, sizeof(sdl));
			if (sdl.sdl_family != ETHER_SDL_FAMILY || sdl.sdl_len < ETHER_SDL_MIN ||
			    sdl.sdl_alen != ETHER_ADDR_LEN || sdl.sdl_len < sizeof(sdl) + sdl.sdl_nlen + ETHER_ADDR_LEN)
				return EINVAL;
			mac = a->lladdr + sizeof(sdl) + sdl.sdl_nlen;
			if (memcmp(mac, sc->ed.ed_mac, ETHER_ADDR_LEN) == 0)
				mac = nullptr;
		}
	}
	uint32_t note = 0;
	if (mac != nullptr) {
		struct i802_filter *list = &ifd->ifd_filter;
		int err = i802_filter_add(list, I802_FULL_LEN, mac, I802FF_DEVICE, M_NOWAIT, nullptr, nullptr, nullptr);
		if (err != 0)
			return err;
		if (i802_filter_remove(list, I802_FULL_LEN, sc->ed.ed_mac, I802FF_DEVICE, nullptr, nullptr, nullptr) != 0)
			panic("bme_ifdconfig address change");
	}
	if ((req->flags & BME_FLAGS_MASK) != (ifd->ifd_flags & BME_FLAGS_MASK)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~BME_FLAGS_MASK) | (req->flags & BME_FLAGS_MASK);
		note |= NOTE_FLAGS;
	}
	if (mac != nullptr) {
		memcpy(sc->ed.ed_mac, mac, ETHER_ADDR_LEN);
		note |= NOTE_ADDR;
		bme_bmeb_registration(ifd, sc->ed.ed_mac);
	}
	if (note != 0)
		ifd_change(ifd, note);
	return 0;
}

struct iff_procs_t in_vc_bme_global_procs;

// ARP's address request, then the bridge's entry of the address: frames
// for it are bme0's.
int in_vc_bme_arp_ifarequest(struct iff_t *iff, void *arg, uint32_t op)
{
	struct in_ifareq r;
	bool told = (op == IFR_ADD || op == IFR_DELETE) && in_ifareq_decode(arg, op, &r) == 0 && r.a.llen != 0;
	int err = arp_ifarequest(iff, arg, op);
	if (err == 0 && told && wpf != nullptr && wpf->props != nullptr && wpf->props->mac_op_hook != nullptr) {
		uint8_t addr[4];
		be32enc(addr, r.a.local);
		wpf->props->mac_op_hook((int)op, addr, sizeof(addr));
	}
	return err;
}

// The stack-global unit of bme0 takes the IPv4 procedures above.
const struct iff_procs_t *bme_get_iff_procs(struct ifl_t *ifl, uint8_t af, const void *)
{
	if (af != AF_INET_FAMILY || ifl == nullptr || bme_ifdp == nullptr || ifl->ifl_dev != bme_ifdp)
		return nullptr;
	if (wpf != nullptr && wpf->props != nullptr && wpf->props->bme_no_ipv4_procs)
		return nullptr;
	uint32_t unit = 0;
	const char *name = qzv_vc_get_virtual_interface_info(1, &unit);
	if (name == nullptr || strcmp(name, bme_ifdp->ifd_name) != 0 || ifl->ifl_subunit != unit)
		return nullptr;
	return &in_vc_bme_global_procs;
}

int bme_bmeb_registration(struct ifd_t *ifd, const uint8_t *mac)
{
	struct bme_softc *sc = bme_sc;
	if (sc == nullptr)
		return -1;
	if (sc->cid >= 0)
		bmeb_kernel_deregister(sc->cid);
	uint32_t roles = strcmp(ifd->ifd_name, "bme0") == 0 ? BME0_ROLES : BME_OTHER_ROLES;
	sc->cid = bmeb_kernel_register_ifd(BMEB_IFD_VIRTUAL_BME, ifd, mac, (uint32_t)sc->ed.ed_mtu + 14, bme_bmeb_callback,
	    roles);
	if (sc->cid < 0) {
		printf("bme:unable to get bridge handle(attach fails)\n");
		sc->cid = -1;
		return -1;
	}
	return 0;
}

int bme_client_id(void) { return bme_sc != nullptr ? bme_sc->cid : -1; }

namespace {

int bme_send_one(void *arg, struct mbuf *m) { return bme_output(static_cast<struct ether_dev *>(arg), m); }

} // namespace

// A TTP packet for this engine's own internal address leaves on bme0 to
// bme0's own station address: the bridge hands it to the engine's client
// by its TTP direction.
int bme_localttp_ip_output(struct mbuf *m)
{
	struct bme_softc *sc = bme_sc;
	if (sc == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	uint8_t eh[ETHER_HDR_LEN];
	memcpy(eh, sc->ed.ed_mac, ETHER_ADDR_LEN);
	memcpy(eh + ETHER_ADDR_LEN, sc->ed.ed_mac, ETHER_ADDR_LEN);
	be16enc(eh + 2 * ETHER_ADDR_LEN, ETHERTYPE_IP);
	if (m->m_pkthdr.len > (int)sc->ed.ed_mtu) {
		struct mbuf *list = nullptr;
		int error = ip_fragment(m, 0, sc->ed.ed_mtu, ETHER_HDR_LEN, eh, &list);
		return error != 0 ? error : ip_flush(list, 0, bme_send_one, &sc->ed);
	}
	m = ip_link_prepend(m, ETHER_HDR_LEN, eh);
	if (m == nullptr)
		return ENOBUFS;
	return bme_output(&sc->ed, m);
}

void bme_attach(void *)
{
	int virt = 0;
	unsigned member = 0;
	if (getenv_int("hw.bme.virtual", &virt) == 0 || virt == 0)
		return;
	getenv_uint("hw.bme.member", &member);
	if (bootverbose)
		printf("bme0:Virtual BME driver initializing\n");
	auto *sc = static_cast<struct bme_softc *>(malloc(sizeof(struct bme_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (sc == nullptr || ifd == nullptr) {
		printf("bme:failed to allocate memory for bme softc(attach fails)\n");
		free(sc, M_DEVBUF);
		free(ifd, M_DEVBUF);
		return;
	}
	strlcpy(ifd->ifd_name, "bme0", sizeof(ifd->ifd_name));
	sc->ifd = ifd;
	sc->cid = -1;
	sc->ed.ed_mtu = ETHER_MTU;
	sc->ed.ed_output = bme_output;
	sc->ed.ed_softc = sc;
	// The member's bme MAC: 00:0b:ca:fe:00:member.
	static const uint8_t base[5] = { 0x00, 0x0b, 0xca, 0xfe, 0x00 };
	memcpy(sc->ed.ed_mac, base, sizeof(base));
	sc->ed.ed_mac[5] = (uint8_t)member;
	ifd->ifd_ifdconfig = bme_ifdconfig;
	if (ether_ifattach(ifd, &sc->ed) != 0) {
		printf("bme0: cannot attach\n");
		free(ifd, M_DEVBUF);
		free(sc, M_DEVBUF);
		return;
	}
	bme_sc = sc;
	bme_ifdp = ifd;
	in_vc_bme_global_procs = in_ether_linkprocs;
	in_vc_bme_global_procs.slot[IFFP_IFAREQUEST] = in_vc_bme_arp_ifarequest;
	if (wpf != nullptr && wpf->props != nullptr) {
		wpf->props->iff_procs_hook = bme_get_iff_procs;
		wpf->props->mac_op_hook = bmeb_kernel_fdb_mac_op;
	}
	bme_bmeb_registration(ifd, sc->ed.ed_mac);
	bme_wvre_start();
}

// A virtual routing engine that is one of the two configured engines
// measures its management path's rates.
int bme_wvre_start(void)
{
	constexpr uint32_t RE_TYPE_VIRTUAL = 83;
	constexpr int WVRE_ROLE_ENGINE = 32;
	if (qzv_re_type != RE_TYPE_VIRTUAL)
		return 0;
	char name[41] = {};
	if (getenv_string("wvre.name", name, sizeof(name)) == 0)
		return 0;
	if (strcmp(name, bme_wvre_names[0]) != 0 && strcmp(name, bme_wvre_names[1]) != 0)
		return 0;
	wvre_role = WVRE_ROLE_ENGINE;
	if (bme_pkt_rate_proc != nullptr)
		return 0;
	int error = kthread_create(bme_pkt_rate_kthread, nullptr, &bme_pkt_rate_proc, 0, 0, "bme_pkt_rate_kthread");
	if (error != 0)
		printf("bme:failed to create pkt rate kthread\n");
	return error;
}

// After the bridge (its module step) and the eio family, before the
// simulated ports take their names.
SYSINIT(bme_attach, SI_SUB_KTHREAD_IDLE, SI_ORDER_FIRST, bme_attach, nullptr);
