// A port's MAC statistics and MAC database, asked of the engines of the
// port's slot one request at a time; their replies land in the port's
// statistics record (if_pfe_ge_stat.cc) and are handed to the daemon.
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

static_assert(sizeof(struct if_pfe_macstats_rec) == GE_MACSTATS_LEN);
static_assert(RTS_MACDB_MAX == GE_MACDB_ENTRIES && RTS_MACDB_HALF == GE_MACDB_ENTRY_LEN);

constexpr uint16_t VID_ANY = 4095;
constexpr uint16_t MACDB_Q_CHANNEL = 0x4000;   // the handle's channel is the unit's
constexpr uint16_t CHANNEL_MASK = 0x1fff;

bool traced(struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

bool kind_ok(uint8_t kind) { return kind == IFSTAT_ALL || kind == IFSTAT_PFE || kind == IFSTAT_TRAFFIC; }

// The 13-bit channel the engines count a unit under: its VLAN's on a
// tagged unit, else the unit's own. False (logged) for a VLAN the port
// does not map.
bool unit_channel(struct ifd_t *ifd, const struct ifl_t *ifl, const char *fn, uint16_t *chan)
{
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	if (vt != nullptr && (be16dec(vt->outer_vid) & 0xfff) != VID_ANY) {
		const uint16_t c = ether_vid_find(ifd, ifl->ifl_vtag);
		if (c == ETHER_VID_CHAN_NONE) {
			log(LOG_ERR, "%s: %s: The channel index was -1\n", fn, ifd->ifd_name);
			return false;
		}
		*chan = c & CHANNEL_MASK;
		return true;
	}
	*chan = (uint16_t)(ifl->ifl_channel & CHANNEL_MASK);
	return true;
}

const struct pfestat_ops ge_mac_ops = {};

// One get: the request made, sent by send and waited for, the port's
// pending request meanwhile (a second one EBUSY). 0 once every engine
// answered; ENOENT when the port went while it waited; EAGAIN, the send's
// error, or the wait's (logged by timeout).
template <typename Send>
int mac_get(struct ifd_t *ifd, uint16_t rts_type, uint8_t kind, const char *fn, Send send,
    void (*timeout)(struct ifd_t *, int))
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	// The gets of a port ask about different units and tables: a second
	// one cannot take the first one's answer.
	struct pfestat_req *req;
	if (ifd_ge_macstat_req_pending(ifd, &req, sc->mac_pending) != 0)
		return EBUSY;
	if (int e = ifd_ge_macstat_req_alloc(&req, IFD_MACSTAT_REQ_MIN, ifd, rts_type, kind))
		return e;
	if (int e = send(req); e != 0) {
		if (traced(ifd))
			log(LOG_DEBUG, "%s: %s error (%d)\n", fn, ifd->ifd_name, e);
		ifd_ge_macstat_req_free(req);
		return e;
	}
	int w = ifd_ge_macstat_req_wait(ifd, req, &sc->mac_pending);
	if (w != 0 && w != ENOENT && w != EAGAIN && traced(ifd))
		timeout(ifd, w);
	return w;
}

} // namespace

int if_pfe_ge_mac_stats(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, void *buf)
{
	if (ifd == nullptr || !kind_ok(kind))
		return -1;
	struct if_pfe_ge_stats *rec = if_pfe_ge_stats_of(ifd);
	if (rec == nullptr || ifd->ifd_pfe == nullptr || buf == nullptr)
		return -1;
	if (ifl == nullptr) {
		log(LOG_ERR, "No ifl passed. It is mandatory\n");
		return -1;
	}
	struct if_pfe_macstats_rec ask;
	memcpy(&ask, buf, sizeof(ask));
	if (!unit_channel(ifd, ifl, "if_pfe_ge_mac_stats", &ask.channel))
		return -1;
	int e = mac_get(ifd, RTS_TYPE_MACSM, kind, "if_pfe_ge_mac_stats",
	    [&](struct pfestat_req *req) { return if_msg_get_ifdmacstats(ifd, &ask, req); },
	    [](struct ifd_t *, int) { log(LOG_DEBUG, "if_pfe_ge_mac_stats: timed out\n"); });
	if (e == 0 && (op == IFR_GET || op == IFR_GETNEXT))
		memcpy(buf, rec->macstats, sizeof(rec->macstats));
	return e;
}

int if_pfe_ge_mac_db(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, void *query)
{
	if (ifd == nullptr || !kind_ok(kind))
		return -1;
	struct if_pfe_ge_stats *rec = if_pfe_ge_stats_of(ifd);
	auto *holder = static_cast<struct ifd_macdb_holder *>(query);
	if (rec == nullptr || ifd->ifd_pfe == nullptr || holder == nullptr)
		return -1;
	struct if_pfe_macdb_query q = { 0, (uint16_t)holder->iflags };
	if ((q.handle & MACDB_Q_CHANNEL) && ifl != nullptr) {
		uint16_t chan;
		if (!unit_channel(ifd, ifl, "if_pfe_ge_mac_db", &chan))
			return -1;
		q.handle = (uint16_t)((q.handle & ~CHANNEL_MASK) | chan);
		q.selector = (uint16_t)ifl->ifl_subunit;
	}
	rec->macdb_expect = q.handle;
	if (traced(ifd))
		log(LOG_DEBUG, "%s %d, handle 0x%04x seq=%d\n", ifd->ifd_name, (int)q.selector, q.handle, 0);
	int e = mac_get(ifd, RTS_TYPE_MACDB, kind, "if_pfe_ge_mac_db",
	    [&](struct pfestat_req *req) { return if_msg_get_ifdmacdb(ifd, &q, req); },
	    [](struct ifd_t *, int err) {
		    log(LOG_DEBUG, "if_pfe_ge_mac_db: timed out, mask=0x%x error=%d\n", 0, err);
	    });
	if (e != 0 || (op != IFR_GET && op != IFR_GETNEXT))
		return e;
	// The reply's count was checked against the tables when it came.
	const uint32_t n = rec->macdb_count <= GE_MACDB_ENTRIES ? rec->macdb_count : 0;
	holder->count = n;
	memcpy(holder->first, rec->macdb[0], n * GE_MACDB_ENTRY_LEN);
	memcpy(holder->second, rec->macdb[1], n * GE_MACDB_ENTRY_LEN);
	return 0;
}

namespace {

// A clear: sent to the engines of the port's slot, nothing waited for.
template <typename Send>
int mac_clear(struct ifd_t *ifd, uint16_t rts_type, const char *fn, Send send)
{
	struct pfestat_info info = { 0, 0, rts_type, 0 };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &ge_mac_ops);
	if (req == nullptr)
		return ENOMEM;
	int e = send(req);
	if (e != 0 && traced(ifd))
		log(LOG_DEBUG, "%s: %s error (%d)\n", fn, ifd->ifd_name, e);
	pfestat_req_destroy(req);
	return e;
}

} // namespace

int if_pfe_ge_clear_mac_stats(struct ifd_t *ifd, struct ifl_t *ifl, int whole)
{
	if (ifd == nullptr || if_pfe_ge_softc_of(ifd) == nullptr)
		return EINVAL;
	return mac_clear(ifd, RTS_TYPE_MACSM, "if_pfe_ge_clear_mac_stats",
	    [&](struct pfestat_req *req) { return if_msg_clear_ifdmacstats(ifd, ifl, whole, req); });
}

int if_pfe_ge_clear_mac_db(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t sel_low, uint32_t sel_high, uint32_t option,
    int whole)
{
	if (ifd == nullptr || if_pfe_ge_softc_of(ifd) == nullptr)
		return EINVAL;
	return mac_clear(ifd, RTS_TYPE_MACDB, "if_pfe_ge_clear_mac_db", [&](struct pfestat_req *req) {
		return if_msg_clear_ifdmacdb(ifd, ifl, sel_low, sel_high, (uint8_t)option, whole, req);
	});
}
