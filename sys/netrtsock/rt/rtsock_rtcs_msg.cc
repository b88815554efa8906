// Route-class statistics for daemons (type 29): the destination-class,
// source-class and third class counters of one family of one unit, asked
// of the forwarding engines and answered per class.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rt/rtsock_rtcs.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rt/rtsock_rtcs_wire.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

// Answers a daemon's request for class counters in three stages. rts_rtcsmproc decodes the message
// and checks its lengths, rtcs_request resolves the class and the unit and calls the engines'
// statistics service through rts_services, and build_reply turns the merged records into one mbuf.
// The middle stage runs inside a req_scope, and its find_unit needs current_rtcb to be set. A
// clear ends after the second stage, with no reply message built.
int rtcs_request(int op, uint8_t kind, uint8_t af, uint16_t *class_id, uint8_t cnamelen, const char *cname,
    uint32_t ifl_index, uint8_t unamelen, const char *uname, uint32_t lookup, uint8_t flags, uint32_t *out_ifl,
    struct dfw_rt_stats **out);

namespace {

constexpr int OP_GET = 4, OP_CLEAR = 6;

// The third kind has no name table, and 0 says so; rtcs_request refuses a class name or id for it.
uint8_t ntbl_kind_of(uint8_t kind)
{
	return kind == RTCS_KIND_DST ? NTBL_KIND_DST_CLASS : kind == RTCS_KIND_SRC ? NTBL_KIND_SRC_CLASS : 0;
}

// A class's name by id in its table (0 or the table's error).
int class_name(uint8_t ntkind, uint16_t id, char *name, uint8_t *len)
{
	uint8_t fl = 0;
	*len = 0;
	return ntbl_request(OP_GET, ntkind, &id, len, name, nullptr, nullptr, &fl);
}

// The reply as it is written: a flat buffer sized for the longest answer.
struct reply_buf {
	uint8_t *b;
	uint32_t off, size;
};

// Leaves the zero and the padding to the zeroed buffer: a 5-byte name advances the offset by
// pad4(6) = 8, with three zero bytes behind it.
void put_name(struct reply_buf *r, const char *name, uint32_t len)
{
	memcpy(r->b + r->off, name, len);
	r->off += pad4(len + 1);
}

// Returns -1 once *mp holds the reply, and also when the unit no longer exists, with *mp then
// untouched. Other non-zero values are errors.
int build_reply(const struct sm_request *rq, uint8_t kind, uint16_t class_id, uint32_t ifl_index,
    const struct dfw_rt_stats *s, struct mbuf **mp)
{
	uint8_t fmt;
	switch (kind) {
	// Class id 0 asks for all classes: kind 1 with id 0 gives format 5, with id 7 format 4.
	case RTCS_KIND_DST: fmt = class_id != 0 ? RTCS_FMT_DST_ONE : RTCS_FMT_DST_ALL; break;
	case RTCS_KIND_SRC: fmt = class_id != 0 ? RTCS_FMT_SRC_ONE : RTCS_FMT_SRC_ALL; break;
	case RTCS_KIND_RPF: fmt = RTCS_FMT_RPF; break;
	default: return EINVAL;
	}
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr)
		return -1;
	uint32_t count = s != nullptr ? s->count : 0;
	// The worst case: 48 + 64 + 64 = 176 bytes for header and names, then every record with the
	// longest name. At least one record is counted, which leaves room for the bare counters of the
	// single-class formats.
	uint32_t size = RTS_RTCS_HDRLEN + pad4(RTCS_CLASSNAME_MAX + 1) + pad4(RTCS_DEVNAME_MAX + 1) +
	    (count > 1 ? count : 1) * rtcs_rec_size(NTBL_NAME_MAX);
	struct reply_buf r = { static_cast<uint8_t *>(malloc(size, M_TEMP, M_WAITOK | M_ZERO)), RTS_RTCS_HDRLEN, size };
	if (r.b == nullptr)
		return ENOMEM;
	char name[NTBL_NAME_MAX + 1] = {};
	uint8_t nlen = 0, cnlen = 0;
	int error = 0;
	uint8_t ntkind = ntbl_kind_of(kind);
	if (fmt == RTCS_FMT_DST_ONE || fmt == RTCS_FMT_SRC_ONE) {
		if ((error = class_name(ntkind, class_id, name, &nlen)) != 0)
			goto out;
		// The size above allows for 63 bytes of class name only, so a longer table name is cut
		// here.
		cnlen = nlen > RTCS_CLASSNAME_MAX ? (uint8_t)RTCS_CLASSNAME_MAX : nlen;
		le16enc(r.b + RTS_RTCS_CLASS, class_id);
		put_name(&r, name, cnlen);
	}
	{
		const char *dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
		uint32_t dlen = strnlen(dev, RTCS_DEVNAME_MAX);
		put_name(&r, dev, dlen);
		r.b[RTS_RTCS_UNAMELEN] = (uint8_t)(dlen + 1);
	}
	{
		uint32_t data = r.off;
		// Only packets and bytes, 16 bytes, are copied for this format, but the offset moves by
		// 28, so the remaining 12 stay zero. Without records the data part is empty.
		if (fmt == RTCS_FMT_RPF) {
			if (count != 0)
				memcpy(r.b + r.off, s->rec + DFW_RT_REC_COUNTERS, 16);
			r.off += count != 0 ? RTCS_COUNTERS : 0;
		} else if (fmt == RTCS_FMT_DST_ONE || fmt == RTCS_FMT_SRC_ONE) {
			if (count != 0)
				memcpy(r.b + r.off, s->rec + DFW_RT_REC_COUNTERS, RTCS_COUNTERS);
			r.off += count != 0 ? RTCS_COUNTERS : 0;
		} else {
			for (uint32_t i = 0; i < count; i++) {
				const uint8_t *rec = s->rec + (size_t)i * DFW_RT_REC;
				uint16_t id;
				memcpy(&id, rec + DFW_RT_REC_CLASS, 2);
				int e = class_name(ntkind, id, name, &nlen);
				if (e == ENOENT)
					continue;     // deleted since the engines counted it
				if (e != 0) {
					error = e;
					goto out;
				}
				// A 5-byte name gives (5 + 36) & ~3 = 40: 31 bytes of fixed fields, the name, and
				// zeros up to the next record.
				uint32_t rs = rtcs_rec_size(nlen);
				uint8_t *p = r.b + r.off;
				memcpy(p, rec + DFW_RT_REC_COUNTERS, RTCS_COUNTERS);
				le16enc(p + RTCS_REC_ID, id);
				p[RTCS_REC_SIZE] = (uint8_t)rs;
				memcpy(p + RTCS_REC_NAME, name, nlen);
				r.off += rs;
			}
		}
		le16enc(r.b + RTS_RTCS_LEN3, (uint16_t)(r.off - data));
	}
	{
		// The header's own fields; those of the message are kept.
		uint8_t fixed[RTS_RTCS_HDRLEN];
		// The class id and two lengths are already in the buffer, so they are saved across
		// sm_header and put back; fields written after this point need no saving.
		memcpy(fixed, r.b, sizeof(fixed));
		sm_header(r.b, 0, RTS_RTCS_VERSION, RTS_TYPE_RTCS, rq->op, 0, r.off, rq->seq, RTS_RTCS_HDRLEN);
		memcpy(r.b + RTS_HDRLEN, fixed + RTS_HDRLEN, RTS_RTCS_HDRLEN - RTS_HDRLEN);
	}
	le32enc(r.b + RTS_RTCS_IFL, ifl->ifl_snmp_id);
	le32enc(r.b + RTS_RTCS_LOOKUP, ifl->ifl_subunit);
	// 0 stands for no class name, as take_name reads it in requests, while the device name's
	// length is at least 1 even when the name is empty.
	r.b[RTS_RTCS_CNAMELEN] = cnlen != 0 ? (uint8_t)(cnlen + 1) : 0;
	r.b[RTS_RTCS_KIND] = fmt;
	{
		struct mbuf *m = rts_getbuf((int)r.off, nullptr, 0);
		if (m == nullptr) {
			error = ENOBUFS;
			goto out;
		}
		m_copyback(m, 0, (int)r.off, r.b);
		*mp = m;
		error = -1;
	}
out:
	free(r.b, M_TEMP);
	return error;
}

// Names of the variable part: a length of 0 is no name; a present one
// counts its zero.
bool take_name(struct mbuf *m, uint32_t off, uint8_t len, uint32_t max, char *out)
{
	if (len == 0)
		return true;
	// The length counts the zero, so 1 is an empty name and max + 1 the longest accepted; out must
	// hold max + 1 bytes.
	if ((uint32_t)len - 1 > max)
		return false;
	m_copydata(m, (int)off, len - 1, out);
	// Written here rather than copied, so the sender's last byte need not be zero.
	out[len - 1] = 0;
	return true;
}

} // namespace

struct rts_ifstate *rtcs_get_ifs_for_stats_request(uint16_t subtype, uint16_t table)
{
	if (subtype == DFW_RT_STATS_DST)
		return ntbl_get_ifstate(NTBL_KIND_DST_CLASS, table);
	if (subtype == DFW_RT_STATS_SRC)
		return ntbl_get_ifstate(NTBL_KIND_SRC_CLASS, table);
	return nullptr;
}

namespace {

int find_unit(uint32_t ifl_index, uint8_t unamelen, const char *uname, uint32_t lookup, struct ifl_t **ifl)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return ENOENT;
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	// An index wins over a name sent with it. The name's length is not checked here; rtcs_request
	// bounds it by IFD_NAMELEN first.
	if (ifl_index == 0) {
		memcpy(dreq.name, uname, unamelen);
		dreq.namelen = unamelen;
	}
	lreq.index = ifl_index;
	lreq.unit = lookup;
	struct if_req_ctx ctx;
	rts_if_req_ctx_init(rtcb, IFR_GET, &ctx);
	if_req_enter(&ctx);
	int error = ifl_request(IFR_GET, &dreq, &lreq, ifl);
	if_req_leave();
	return error;
}

} // namespace

int rtcs_request(int op, uint8_t kind, uint8_t af, uint16_t *class_id, uint8_t cnamelen, const char *cname,
    uint32_t ifl_index, uint8_t unamelen, const char *uname, uint32_t lookup, uint8_t flags, uint32_t *out_ifl,
    struct dfw_rt_stats **out)
{
	*out = nullptr;
	if (op != OP_GET && op != OP_CLEAR)
		return EOPNOTSUPP;
	uint64_t flag = kind == RTCS_KIND_DST ? IFF_F_DCU : kind == RTCS_KIND_SRC ? IFF_F_SCU : IFF_F_RPF;
	uint8_t ntkind = ntbl_kind_of(kind);
	// Either a name or an id will do. The id goes in by pointer, and its value after the lookup is
	// what the engines are asked for and what picks the reply format.
	if (cnamelen != 0 || *class_id != 0) {
		if (ntkind == 0)
			return EINVAL;
		char name[NTBL_NAME_MAX + 1] = {};
		memcpy(name, cname, cnamelen);
		uint8_t nlen = cnamelen, fl = 0;
		int error = ntbl_request(OP_GET, ntkind, class_id, &nlen, name, nullptr, nullptr, &fl);
		if (error != 0)
			return error;
	}
	if (unamelen == 0 && ifl_index == 0)
		return EINVAL;
	if (unamelen > IFD_NAMELEN)
		return EINVAL;
	// By index, else by the device's name and the unit number: a get of the
	// interface model, which sees the unit only if the socket may.
	struct ifl_t *ifl = nullptr;
	if (int error = find_unit(ifl_index, unamelen, uname, lookup, &ifl))
		return error;
	if (ifl == nullptr)
		return ENOENT;
	*out_ifl = ifl->ifl_index;
	struct iff_t *iff = iff_find(ifl, af);
	if (iff == nullptr || (iff->iff_flags & flag) == 0)
		return ENOENT;
	// An unknown kind was tested above with the third kind's flag and ends here without counts;
	// for a get, build_reply then returns EINVAL.
	if (kind < RTCS_KIND_DST || kind > RTCS_KIND_RPF)
		return 0;
	uint16_t subtype = kind == RTCS_KIND_DST ? DFW_RT_STATS_DST : kind == RTCS_KIND_SRC ? DFW_RT_STATS_SRC
	                                                                                   : DFW_RT_STATS_RPF;
	uint16_t table = kind == RTCS_KIND_RPF ? 0 : *class_id;
	// Both services must be present even though one request uses only one of them.
	if (rts_services.dfw_pfe_rt_stats_get == nullptr || rts_services.dfw_pfe_rt_stats_clear == nullptr)
		return EOPNOTSUPP;
	if (op == OP_CLEAR)
		return rts_services.dfw_pfe_rt_stats_clear(subtype, table, ifl->ifl_index, af, iff);
	return rts_services.dfw_pfe_rt_stats_get(subtype, table, ifl->ifl_index, af, flags, out, iff);
}

int rts_rtcsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	struct sm_request rq;
	sm_read(m, &rq);
	if (rq.version >= RTS_RTCS_VERSION && rq.total < RTS_RTCS_HDRLEN)
		return EMSGSIZE;
	if (rq.hdrlen < RTS_HDRLEN)
		return EINVAL;
	uint8_t cnamelen = rq.h[RTS_RTCS_CNAMELEN], unamelen = rq.h[RTS_RTCS_UNAMELEN];
	// These lengths already count their zero, so they are padded as they stand: a 48-byte header
	// with lengths 6, 5 and 0 needs 48 + 8 + 8 = 64 bytes, and the unit name starts at 56.
	uint32_t need = rq.hdrlen + pad4(cnamelen) + pad4(unamelen) + pad4(le16dec(rq.h + RTS_RTCS_LEN3));
	if (rq.total > RTS_RTCS_MAX || need > rq.total)
		return EMSGSIZE;
	char cname[NTBL_NAME_MAX + 1] = {}, uname[IFD_NAMELEN + 1] = {};
	if (!take_name(m, rq.hdrlen, cnamelen, NTBL_NAME_MAX, cname) ||
	    !take_name(m, rq.hdrlen + pad4(cnamelen), unamelen, IFD_NAMELEN, uname))
		return EINVAL;
	uint8_t kind = rq.h[RTS_RTCS_KIND];
	uint16_t class_id = le16dec(rq.h + RTS_RTCS_CLASS);
	struct pfestat_info info = { le16dec(rq.h + RTS_RTCS_CFLAGS), le16dec(rq.h + RTS_RTCS_RELAY), RTS_TYPE_RTCS, 0 };
	struct dfw_rt_stats *s = nullptr;
	uint32_t ifl_index = 0;
	int error;
	{
		req_scope scope(rtcb, RTS_TYPE_RTCS, rq.op, &info);
		error = rtcs_request(rq.op, kind, rq.h[RTS_RTCS_FAMILY], &class_id, cnamelen ? cnamelen - 1 : 0, cname,
		    le32dec(rq.h + RTS_RTCS_IFL), unamelen ? unamelen - 1 : 0, uname, le32dec(rq.h + RTS_RTCS_LOOKUP),
		    rq.h[RTS_HDR_FLAGS], &ifl_index, &s);
	}
	// Treated as success, so a get still gets a reply; if s is null, build_reply counts no records
	// and the data length is 0.
	if (error == EAGAIN)
		error = 0;
	if (error == 0 && rq.op == OP_GET)
		error = build_reply(&rq, kind, class_id, ifl_index, s, mp);
	// Comes after build_reply, which copies out of s, and runs on the error paths too.
	if (s != nullptr && rts_services.dfw_rt_stats_free != nullptr)
		rts_services.dfw_rt_stats_free(s);
	return error;
}

namespace {

void rts_rtcs_init(void *) { rts_msgproc_register(RTS_TYPE_RTCS, rts_rtcsmproc); }

} // namespace

SYSINIT(rts_rtcs_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rtcs_init, nullptr);
