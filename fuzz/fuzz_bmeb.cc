// The management bridge's receive path on the booted kernel's bridge: every
// record is one frame handed to the bridge by one of its clients (the
// virtual bme, a management port, a stack port with MAC-in-MAC on, user
// space's protocol client, or an id without a client), through the full
// bridge or one of the two-way ones, or one control change of the tables
// (device-route updates, transport neighbours, the active port, a client
// leaving and coming back), or one frame classified and policed by the
// management path's rate limiter. Every frame must be consumed exactly once and
// the counters must add up; a crash, a panic or a sanitizer report is a
// finding.
//
// Input: [mode] then records, each [selector][frame bytes...] or, with
//        selector bits 0xc0 set, [selector][op][a][b][MAC (6)]
//   selector bits 0-2: sender (0..3 clients, 4..7 an id without one)
//   selector bits 3-4: 0, 1 the full bridge, 2 the two-way, 3 the
//                      management-interface bridge
//   selector bit 5: the receiving callback fails
//   selector bits 0xc0 = 0x40: the frame goes to the management path's rate
//                              limiter instead
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/neteio/eio.h"
#include "sys/netmbridge/bme_rlim.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/systm.h"

namespace {

constexpr int NCLIENT = 4;
struct fz_client {
	struct ifd_t *ifd;
	int cid;
	struct bmeb_client_info info;
} fz[NCLIENT];
bool fz_ready;
int fz_fail;
uint64_t fz_delivered;

int fz_output(void *, struct mbuf *m, void *)
{
	m_freem(m);
	fz_delivered++;
	return fz_fail ? -1 : 0;
}

struct ifd_t *fz_ifd(const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	ifd_attach(d);
	return d;
}

void fz_info(int i, uint32_t type, uint32_t kind, const char *name, uint32_t roles, const uint8_t *mac)
{
	struct bmeb_client_info *info = &fz[i].info;
	memset(info, 0, sizeof(*info));
	info->type = type;
	info->output = fz_output;
	info->roles = roles;
	info->mtu = 1514;
	strlcpy(info->name, name, sizeof(info->name));
	if (type == BMEB_CLIENT_IFD) {
		fz[i].ifd = fz_ifd(name);
		info->ctx = fz[i].ifd;
		info->u.ifd.ifd_index = fz[i].ifd->ifd_index;
		info->u.ifd.kind = kind;
		memcpy(info->u.ifd.key.mac, mac, 6);
	} else {
		info->u.proto.proto_id = 1;
	}
	fz[i].cid = bmeb_register(kernel_bmeb_h, info);
}

void fz_setup(void)
{
	static const uint8_t bme[6] = { 0, 0x0b, 0xca, 0xfe, 0, 0 }, me[6] = { 2, 0, 0, 0, 1, 0 },
			     vcp[6] = { 2, 0, 0, 0, 2, 0 }, peer[6] = { 0, 0x0b, 0xca, 0xfe, 0, 1 };
	fz_info(0, BMEB_CLIENT_IFD, BMEB_IFD_VIRTUAL_BME, "bme0", 0x4b, bme);
	fz_info(1, BMEB_CLIENT_IFD, BMEB_IFD_PHYS_BME, "bme1", 0, me);
	fz_info(2, BMEB_CLIENT_IFD, BMEB_IFD_VCP, "vcp-0/0/1", 0x20, vcp);
	fz_info(3, BMEB_CLIENT_PROTO, 0, "eio", 0x14, nullptr);
	// The kernel's own eio client is user space's: its frames queue on
	// eio sockets (there are none, so they are dropped).
	if (fz[3].cid < 0)
		fz[3].cid = eio_bmeb_cid;
	if (fz[2].cid >= 0)
		bmeb_vcp_mim_update(kernel_bmeb_h, (uint32_t)fz[2].cid, BMEB_UPDATE_ADD, peer);
	bmeb_fdb_devrt_update(kernel_bmeb_h, 1, 0, 0, BMEB_UPDATE_ADD);
	bmeb_fdb_devrt_update(kernel_bmeb_h, 2, 3, 0, BMEB_UPDATE_ADD);
	fz_ready = true;
}

void fz_control(const uint8_t *p, size_t n)
{
	if (n < 9)
		return;
	struct bmeb_handle *h = kernel_bmeb_h;
	uint8_t op = p[0], a = p[1], b = p[2];
	const uint8_t *mac = p + 3;
	int i = a % NCLIENT;
	switch (op % 6) {
	case 0:
		bmeb_fdb_devrt_update(h, a, b, fz[i].ifd != nullptr ? fz[i].ifd->ifd_index : 0,
		    BMEB_UPDATE_ADD + (op >> 3) % 4);
		break;
	case 1:
		bmeb_l3_nbr_table_update(h, mac, (uint32_t)b << 8 | a, op & 0x80 ? 0 : 1,
		    fz[i].ifd != nullptr ? fz[i].ifd->ifd_index : 0);
		break;
	case 2:
		if (fz[i].ifd != nullptr)
			bmeb_active_bmn_change(h, fz[i].ifd->ifd_index);
		break;
	case 3:
		// A client leaves and comes back, perhaps with another MAC.
		if (fz[i].cid >= 0)
			bmeb_deregister(h, (uint32_t)fz[i].cid);
		if (fz[i].info.type == BMEB_CLIENT_IFD && (op & 0x80))
			memcpy(fz[i].info.u.ifd.key.mac, mac, 6);
		fz[i].cid = bmeb_register(h, &fz[i].info);
		break;
	case 4:
		bmeb_fdb_mac_op(op & 0x80 ? 3 : 1, mac, 4, h);
		break;
	case 5:
		if (fz[i].cid >= 0)
			bmeb_vcp_mim_update(h, (uint32_t)fz[i].cid, BMEB_UPDATE_ADD + (op >> 3) % 4, mac);
		break;
	}
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (kernel_bmeb_h == nullptr || !kfuzz_take_mode(&data, &size, &mode))
		return 0;
	mtx_lock(&Giant);
	if (!fz_ready)
		fz_setup();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 1)
			continue;
		uint8_t sel = rec[0];
		if ((sel & 0xc0) == 0xc0) {
			fz_control(rec + 1, len - 1);
			continue;
		}
		if (len - 1 > 2000)
			continue;
		struct mbuf *m = m_devget((char *)rec + 1, (int)(len - 1), 0, 0, nullptr);
		if (m == nullptr)
			continue;
		if ((sel & 0xc0) == 0x40) {
			uint8_t q = 0;
			int rc = bme_rlim_process(&m, nullptr, &q);
			if (rc != 0 && rc != BME_RLIM_DROP && rc != 55)
				panic("fuzz_bmeb: rate limiter gave %d", rc);
			if (rc == 0 && q >= BME_RLIM_QUEUES)
				panic("fuzz_bmeb: queue %d passed", q);
			if (m != nullptr)
				m_freem(m);
			continue;
		}
		int who = sel & 7;
		uint32_t cid = who < NCLIENT && fz[who].cid >= 0 ? (uint32_t)fz[who].cid : (uint32_t)(20 + who);
		fz_fail = (sel & 0x20) != 0;
		uint8_t prio = mode & 1;
		uint64_t before = fz_delivered;
		switch ((sel >> 3) & 3) {
		case 2:
			bmeb_dcp_rx(m, kernel_bmeb_h, cid, &prio);
			break;
		case 3:
			bmeb_tvp_rx(m, kernel_bmeb_h, cid, &prio);
			break;
		default:
			bmeb_rx(m, kernel_bmeb_h, cid, &prio);
			break;
		}
		// One frame reaches at most one client.
		if (fz_delivered - before > 1)
			panic("fuzz_bmeb: one frame delivered %llu times", (unsigned long long)(fz_delivered - before));
		const struct bmeb_stats *st = &kernel_bmeb_h->stats;
		if (st->tx_pkts > st->rx_pkts)
			panic("fuzz_bmeb: more frames out than in");
	}
	mtx_unlock(&Giant);
	return 0;
}
