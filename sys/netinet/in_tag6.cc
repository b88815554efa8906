// The inet6 families' side of label next hops: their resolve and request
// slots hand labelled work to the label layer through its hooks.
#include "sys/netinet/in_tag6.h"

#include "sys/net/route/route.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"

struct in6_tag_hooks in6_tag_hooks;

namespace {

int resolve(int (*fn)(struct iff_t *, void *, uint32_t), struct iff_t *iff, void *args, uint32_t v)
{
	return fn != nullptr ? fn(iff, args, v) : EOPNOTSUPP;
}

int request(int (*fn)(void *, struct rnh_t *, struct rnh_t **, const uint8_t *), void *args, int e)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (e != 0 || a == nullptr || a->tag == nullptr || a->out == nullptr)
		return e;
	// the label next hop rides on the family's one
	struct rnh_t *nh = *a->out;
	if (nh == nullptr)
		return e;
	*a->out = nullptr;
	return fn != nullptr ? fn(a, nh, a->out, a->tag) : EOPNOTSUPP;
}

} // namespace

int in6_frame_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return resolve(in6_tag_hooks.frame_nhresolve, iff, args, v);
}

int in6_atm_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return resolve(in6_tag_hooks.atm_nhresolve, iff, args, v);
}

int in6_if_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return resolve(in6_tag_hooks.if_nhresolve, iff, args, v);
}

int in6_frame_tag_nhrequest(void *args, int e) { return request(in6_tag_hooks.frame_nhrequest, args, e); }
int in6_atm_tag_nhrequest(void *args, int e) { return request(in6_tag_hooks.atm_nhrequest, args, e); }
int in6_if_tag_nhrequest(void *args, int e) { return request(in6_tag_hooks.if_nhrequest, args, e); }

bool in6_tag_nhfree(struct rnh_t *nh)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh) || in6_tag_hooks.nhfree == nullptr)
		return false;
	in6_tag_hooks.nhfree(nh);
	return true;
}

void in6_tag_nhdelete(struct iff_t *iff)
{
	if (iff != nullptr && iff->iff_af == AF_INET6_FAMILY && in6_tag_hooks.nhdelete != nullptr)
		in6_tag_hooks.nhdelete(iff);
}

int in6_if_tag_nhrequest_by(int (*plain)(struct iff_t *, void *, uint32_t), struct iff_t *iff, void *args,
    int (*tail)(void *, int))
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->tag == nullptr)
		return plain(iff, args, 0);
	struct rt_iff_nhreq_args b = *a;
	b.tag = nullptr;
	return tail(a, plain(iff, &b, 0));
}
