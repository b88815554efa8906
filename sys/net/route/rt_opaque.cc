// Opaque data of route requests: a receive route's own data, kept in an
// owned qualifier, and a daemon's data for the route's next hop.
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

uint16_t rt_req_data_kind(const struct rt_req *req)
{
	if (req->opaque_kind != 0)
		return req->opaque_kind;
	if (req->opaque == nullptr || req->opaque_len < 4)
		return 0;
	return be16dec(static_cast<const uint8_t *>(req->opaque));
}

// Opaque route data of a receive route, kept in an owned qualifier.
// With an opaque kind the data is taken whole; without one it is a record
// {16-bit type, 16-bit length, data} that must fit in what was given.
int rt_route_opaque(const struct rt_req *req, struct rt_qual **out)
{
	*out = nullptr;
	const auto *data = static_cast<const uint8_t *>(req->opaque);
	uint16_t kind = rt_req_data_kind(req);
	uint32_t len = req->opaque_len;
	if (len && data == nullptr)
		return EINVAL;
	if (req->opaque_kind == 0) {
		if (data == nullptr || len < 4)
			return EINVAL;
		uint32_t rlen = be16dec(data + 2);
		if (((rlen + 4 + 3) & ~3u) > len)
			return EINVAL;
		data += 4;
		len = rlen;
	}
	if (len > 0xffff)
		return EINVAL;
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + len, M_RTDATA, M_NOWAIT | M_ZERO));
	if (q == nullptr)
		return ENOMEM;
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	q->q.rq_key2 = kind;
	q->rqo_len = (uint16_t)len;
	if (len)
		memcpy(q + 1, data, len);
	*out = &q->q;
	return 0;
}

// A daemon's opaque data for the route's next hop. An opaque record of
// another kind already on the next hop is kept.
int rt_nh_opaque(struct rnh_t *nh, const struct rnh_msg_item *it)
{
	if (it == nullptr || it->data == nullptr || it->len == 0)
		return 0;
	if (nh->rnh_opaque && nh->rnh_opaque->type != RNH_OPAQUE_DAEMON) {
		log(LOG_ERR, "%s: unexpected old opqaue type: %d\n", "rt_request", nh->rnh_opaque->type);
		return 0;
	}
	int e;
	struct rnh_opaque *o = rnh_opaque_from_item(it, "rt_request", &e);
	if (o == nullptr)
		return e;
	if (nh->rnh_opaque)
		free(nh->rnh_opaque, M_RTNEXTHOP);
	nh->rnh_opaque = o;
	return 0;
}

namespace {

// The value bytes of a static neighbour's route data, or null.
uint8_t *static_nbr_data(const struct rtentry *rt)
{
	struct rt_qual *q = rt != nullptr ? rt->rt_qual : nullptr;
	if (q == nullptr || q->rq_key1 != RT_QUAL_OPAQUE || (q->rq_key2 & RT_QUAL_SUBTYPE_MASK) != RT_QUAL_STATIC_NBR)
		return nullptr;
	auto *o = reinterpret_cast<struct rt_qual_opaque *>(q);
	return o->rqo_len >= 4 ? reinterpret_cast<uint8_t *>(o + 1) : nullptr;
}

} // namespace

uint32_t rt_static_nbr_value(const struct rtentry *rt)
{
	const uint8_t *d = static_nbr_data(rt);
	return d != nullptr ? be32dec(d) : 0;
}

bool rt_static_nbr_set(struct rtentry *rt, uint32_t value)
{
	uint8_t *d = static_nbr_data(rt);
	if (d == nullptr)
		return false;
	be32enc(d, value);
	return true;
}
