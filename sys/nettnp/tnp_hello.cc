// TNP hellos and neighbour expiry: every unit with a TNP address
// broadcasts its addresses once a second, and entries learned from hellos
// die three seconds after the last one.
//
// Locks: the unit slots and their callouts are guarded by Giant (callouts
// run under it; address requests hold it).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Runs the hello protocol: periodic sending, ageing of both neighbour tables, and learning from
// received hellos. A unit must get a slot from tnp_timers_start before its timers run; the slot
// number indexes the unit, callout and argument arrays alike. Each timer handler does its work and
// re-arms itself, until tnp_timers_stop halts the callouts and empties the slot. Received hellos
// add or refresh entries with an expiry time that the scans later compare with uptime.
static constexpr int TNP_IFLS = 8;
static constexpr int HELLO_INTERVAL_MS = 1000;
static constexpr int HELLO_HOLD_MS = 3000;
static constexpr int HELLO_MAX_ENTRIES = 9;

struct tnp_expire_arg {
	struct ifl_t *ifl;
	int active;
};

static struct ifl_t *tnp_ifls[TNP_IFLS];
static struct callout tnp_hello_thandles[TNP_IFLS];
static struct callout tnp_active_expire_thandles[TNP_IFLS];
static struct callout tnp_backup_expire_thandles[TNP_IFLS];
// Stays set after a unit leaves its slot, so the callouts are initialised once and not again on
// reuse.
static bool tnp_slot_ready[TNP_IFLS];
static struct tnp_expire_arg tnp_active_expire_arg[TNP_IFLS];
static struct tnp_expire_arg tnp_backup_expire_arg[TNP_IFLS];
static int tnp_dual_master_errors_logged;

// Returns the slot number or -1. Slot 0 is valid, so callers must test for a negative result.
int tnp_is_ifl_present(struct ifl_t *ifl)
{
	for (int i = 0; i < TNP_IFLS; i++)
		if (tnp_ifls[i] != nullptr && tnp_ifls[i] == ifl)
			return i;
	return -1;
}

static void hello_callout(void *arg) { tnp_hello_timeout(static_cast<struct ifl_t *>(arg)); }

static void expire_callout(void *arg)
{
	auto *a = static_cast<struct tnp_expire_arg *>(arg);
	// tnp_timers_stop clears the unit in the argument, which turns a late callout into a no-op
	// instead of a panic in tnp_expire_run.
	if (a->ifl != nullptr)
		tnp_expire_run(a->ifl, a->active);
}

void tnp_hello_send(struct ifl_t *ifl, int version)
{
	if (tnp_disable_hello)
		return;
	// The local address's own entry supplies the MTU and hop count advertised for all addresses;
	// without it nothing is sent.
	struct tnp_neighbor *self = tnp_neighbor_lookup(tnp_local_addr, ifl);
	if (self == nullptr)
		return;
	if (mb_mbuf_loaded())
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	uint32_t addrs[4];
	int n = 0;
	addrs[n++] = tnp_local_addr;
	if (fpc_local_addr != 0)
		addrs[n++] = fpc_local_addr;
	if (tnp_addr_chassis_server != 0)
		addrs[n++] = tnp_addr_chassis_server;
	if (tnp_addr_virt_chassis_server != 0)
		addrs[n++] = tnp_addr_virt_chassis_server;
	// Version 1 entries take 4 bytes and carry only the low byte of the address; later versions
	// take 8 and carry all of it. Two addresses in version 3 make 4 + 2 * 8 = 20 bytes.
	int esz = version == 1 ? 4 : 8;
	int len = 4 + n * esz;
	// At the end of the data area, so the headers fit in front.
	m->m_data = m->m_data.get() + (MHLEN - (4 + 4 * 8));
	uint8_t *p = mtod(m, uint8_t *);
	be16enc(p, HELLO_INTERVAL_MS);
	be16enc(p + 2, HELLO_HOLD_MS);
	for (int i = 0; i < n; i++) {
		uint8_t *e = p + 4 + i * esz;
		be16enc(e, self->mtu);
		if (esz == 4) {
			e[2] = (uint8_t)addrs[i];
			e[3] = self->hopcount;
		} else {
			e[2] = 0;
			e[3] = self->hopcount;
			be32enc(e + 4, addrs[i]);
		}
	}
	m->m_len = len;
	m->m_pkthdr.len = len;
	tnp_output_internal(m, TNP_BROADCAST, 0, TNP_PROTO_HELLO, ifl, nullptr, version);
}

void tnp_hello_timeout(struct ifl_t *ifl)
{
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0)
		panic("ifl not presernt in the ifl tnp table\n");
	// Versions 1 and 2 go out only while their neighbour count is nonzero; version 3 goes out
	// regardless, so new neighbours can be found.
	if (tnp_neighbor_count[1] != 0)
		tnp_hello_send(ifl, 1);
	if (tnp_neighbor_count[2] != 0)
		tnp_hello_send(ifl, 2);
	tnp_hello_send(ifl, 3);
	callout_reset(&tnp_hello_thandles[slot], hz, hello_callout, ifl);
}

void tnp_expire_run(struct ifl_t *ifl, int active)
{
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0)
		panic("ifl not presernt in the ifl tnp table\n");
	int32_t now = (int32_t)time_uptime;
	struct tnp_neighbor *t = active ? tnp_neighbor_table : tnp_backup_neighbor_table;
	if (!tnp_debug_mode) {
		for (int i = 0; i < tnp_neighbor_max; i++) {
			struct tnp_neighbor *n = &t[i];
			// An expiry of 0 marks a permanent entry. The comparison is strict: a hello heard at
			// uptime 100 with a hold of 3000 ms gives 103, and the entry goes at the first scan
			// from 104 on.
			if (n->address != 0 && n->ifl == ifl && n->expire != 0 && n->expire < now)
				tnp_neighbor_expire(n, active);
		}
	}
	// Re-armed even in debug mode, so expiry resumes once that mode is switched off.
	if (active)
		callout_reset(&tnp_active_expire_thandles[slot], hz, expire_callout, &tnp_active_expire_arg[slot]);
	else
		callout_reset(&tnp_backup_expire_thandles[slot], hz, expire_callout, &tnp_backup_expire_arg[slot]);
}

// May be called again for a unit that already has timers: it keeps its slot and the callouts are
// stopped and restarted.
void tnp_timers_start(struct ifl_t *ifl)
{
	int slot = tnp_is_ifl_present(ifl);
	for (int i = 0; slot < 0 && i < TNP_IFLS; i++)
		if (tnp_ifls[i] == nullptr)
			slot = i;
	if (slot < 0) {
		// Eight units run timers; a ninth works as a static path only.
		log(LOG_ERR, "TNP: no timer slot for %s.%u\n", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
		return;
	}
	if (!tnp_slot_ready[slot]) {
		callout_init(&tnp_hello_thandles[slot], 0);
		callout_init(&tnp_active_expire_thandles[slot], 0);
		callout_init(&tnp_backup_expire_thandles[slot], 0);
		tnp_slot_ready[slot] = true;
	}
	// The slot must be filled before the handlers are called below, because they panic on a unit
	// they cannot find.
	tnp_ifls[slot] = ifl;
	callout_stop(&tnp_hello_thandles[slot]);
	callout_stop(&tnp_active_expire_thandles[slot]);
	callout_stop(&tnp_backup_expire_thandles[slot]);
	tnp_active_expire_arg[slot] = { ifl, 1 };
	tnp_expire_run(ifl, 1);
	if (tnp_platform_flag(TNP_PROP_BACKUP_TABLE)) {
		tnp_backup_expire_arg[slot] = { ifl, 0 };
		tnp_expire_run(ifl, 0);
	}
	tnp_hello_timeout(ifl);
}

void tnp_timers_stop(struct ifl_t *ifl)
{
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0)
		return;
	callout_stop(&tnp_hello_thandles[slot]);
	callout_stop(&tnp_active_expire_thandles[slot]);
	callout_stop(&tnp_backup_expire_thandles[slot]);
	tnp_active_expire_arg[slot] = { nullptr, 0 };
	tnp_backup_expire_arg[slot] = { nullptr, 0 };
	tnp_ifls[slot] = nullptr;
}

// Hellos now rather than at the next second, after a hop-count exchange.
void tnp_hello_send_synchronous(struct ifl_t *ifl)
{
	if (tnp_no_hello_product())
		return;
	int slot = ifl != nullptr ? tnp_is_ifl_present(ifl) : -1;
	if (slot < 0) {
		log(LOG_ERR, "%s: tnp not configured on %s", "tnp_hello_send_synchronous",
		    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "");
		return;
	}
	// Stopping the pending callout first leaves a single timer; the handler sends at once and
	// re-arms for a full second.
	callout_stop(&tnp_hello_thandles[slot]);
	tnp_hello_timeout(ifl);
}

// Node 1 on chassis 2 gives 0x02000001, while with QZV_CAP_MC_VC set the node number is used as it
// is.
static uint32_t server_addr(uint32_t node)
{
	if (qzv_kernel_caps[QZV_CAP_MC_VC])
		return node;
	return node | (uint32_t)(tnp_chassis_id & 0x3f) << 24;
}

// A routing engine that is not master and has no server address yet takes
// the backup server address once it hears the master's.
static void backup_on_server_hello(const struct tnp_neighbor *n, uint32_t addr, uint32_t srv, uint32_t bsrv)
{
	// A null entry means the master's address was not added to the table, so the backup address is
	// not claimed on its account.
	if (n != nullptr && addr == srv && !qzv_kernel_caps[QZV_CAP_MASTER] && tnp_addr_chassis_server == 0)
		(void)set_server_tnp_address(bsrv);
}

// Consumes the mbuf on every path. The caller passes the Ethernet header separately, as the
// sender's MAC is read from it.
void tnp_hello_input(struct mbuf *m, const uint8_t *eh)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	if (tnp_disable_hello || ifl == nullptr) {
		m_freem(m);
		return;
	}
	uint8_t b0 = mtod(m, uint8_t *)[0];
	int hl = tnp_hdr_len(b0);
	int esz = hl == TNP_HDR_LONG ? 8 : 4;
	int len = be16dec(mtod(m, uint8_t *) + TNP_OFF_LEN);
	int version = (b0 >> 4) & 3;
	m_adj(m, hl);
	// The length counts the payload after the TNP header and must hold at least one entry. When
	// m_pullup fails it has already freed the chain and returns null, hence the test before
	// m_freem.
	if (len < 4 + esz || m->m_pkthdr.len < len || len > MHLEN || (m = m_pullup(m, len)) == nullptr) {
		if (m != nullptr)
			m_freem(m);
		return;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	// The hold time arrives in milliseconds and is cut to whole seconds, so 3000 adds 3 and 1500
	// adds 1.
	int32_t expire = (int32_t)time_uptime + be16dec(p + 2) / 1000;
	// Leftover bytes too short for an entry are ignored: a length of 24 with 8-byte entries gives
	// 20 / 8 = 2.
	int count = (len - 4) / esz;
	if (count > HELLO_MAX_ENTRIES) {
		m_freem(m);
		return;
	}
	const uint8_t *smac = eh + 6;
	uint32_t srv = server_addr(1), bsrv = server_addr(6);
	for (int i = 0; i < count; i++) {
		const uint8_t *e = p + 4 + i * esz;
		struct tnp_nbr_key key;
		key.mtu = be16dec(e);
		if (esz == 4) {
			// The one-byte form cannot hold the full broadcast address, so 0xff stands for it.
			key.address = e[2] == 0xff ? TNP_BROADCAST : e[2];
			key.hopcount = e[3];
		} else {
			key.hopcount = e[3];
			key.address = be32dec(e + 4);
		}
		// The lookup names no unit, so an address already known through another unit is updated
		// rather than added a second time.
		struct tnp_neighbor *n = tnp_neighbor_lookup(key.address, nullptr);
		// One counter limits both messages below to 100 in total.
		if (tnp_dual_master_errors_logged < 100) {
			if (key.address == srv && qzv_kernel_caps[QZV_CAP_MASTER]) {
				tnp_dual_master_errors_logged++;
				log(LOG_ERR, "%s Received TNP server hello when we were master!\n", "tnp_hello_input");
			} else if (key.address == bsrv && !qzv_kernel_caps[QZV_CAP_MASTER] && tnp_addr_chassis_server == bsrv) {
				tnp_dual_master_errors_logged++;
				log(LOG_ERR, "%s Received TNP backup hello when we were backup!\n", "tnp_hello_input");
			}
		}
		if (n == nullptr) {
			n = tnp_neighbor_add(&key, version, smac, expire, ifl, 0);
			backup_on_server_hello(n, key.address, srv, bsrv);
			continue;
		}
		// Only a different MAC on the same unit counts as a collision. The existing entry keeps
		// its MAC and is marked duplicate, and the remaining entries of this hello are dropped.
		if (tnp_detect_collisions && n->ifl == ifl && memcmp(n->ether_hdr, smac, 6) != 0) {
			log(LOG_ERR,
			    "Duplicate tnp address %#x receievedon interface %d from mac "
			    "%02x:%02x:%02x:%02x:%02x:%02x nb table mac address %02x:%02x:%02x:%02x:%02x:%02x\n",
			    key.address, (int)ifl->ifl_index, smac[0], smac[1], smac[2], smac[3], smac[4], smac[5],
			    n->ether_hdr[0], n->ether_hdr[1], n->ether_hdr[2], n->ether_hdr[3], n->ether_hdr[4],
			    n->ether_hdr[5]);
			n->duplicate = 1;
			tnpstat.in[TNPS_DUP_ADDR]++;
			break;
		}
		tnp_neighbor_update(n, &key, version, smac, expire, ifl);
		backup_on_server_hello(n, key.address, srv, bsrv);
	}
	m_freem(m);
}
