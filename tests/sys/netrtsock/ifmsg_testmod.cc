// Device types for end-to-end tests of interface messages, installed in
// build/kernel-ktestdom at start-up (not part of build/ktest): "ge", "xe"
// and "lc" devices whose units and families are real objects, so that a
// host daemon can add, read and delete them through the bridge. Their inet
// and inet6 families take one address each, with the destination, local
// and broadcast prefixes of the request, so that address requests reach
// the layers that follow addresses.
#include "schema/ifa.h"
#include "sys/kernel.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

// A record of the address: a next hop standing on the route of prefix p
// (outside any table); none when the request leaves p out.
struct rnh_t *prefix_record(const prefix_rec &p)
{
	const uint8_t *bytes = p.addr.ptr.get();
	if (p.plen == 0 || p.plen > IFA_PREFIX_MAXBITS || bytes == nullptr || p.addr.len < (p.plen + 7u) / 8u)
		return nullptr;
	auto *nh = static_cast<struct rnh_t *>(malloc(sizeof(struct rnh_t), M_TEMP, M_NOWAIT | M_ZERO));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_rt = rt_alloc(p.plen, bytes, RTT_IF, 0, 0, nullptr, nullptr);
	if (nh->rnh_rt == nullptr) {
		free(nh, M_TEMP);
		return nullptr;
	}
	return nh;
}

void free_records(struct ifa_t *ifa)
{
	for (void *&slot : ifa->ifa_nh) {
		auto *nh = static_cast<struct rnh_t *>(slot);
		if (nh != nullptr) {
			rt_free(nh->rnh_rt);
			free(nh, M_TEMP);
		}
		slot = nullptr;
	}
}

int test_ifa_op(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct ifa_t *cur = iff->iff_addrs;
	arg->result = nullptr;
	switch (op) {
	case IFR_ADD: {
		if (cur != nullptr)
			return EEXIST;
		auto *ifa = static_cast<struct ifa_t *>(malloc(sizeof(struct ifa_t), M_TEMP, M_NOWAIT | M_ZERO));
		if (ifa == nullptr)
			return ENOMEM;
		ifa->ifa_iff = iff;
		if (const auto *m = arg->req ? static_cast<const ifa_msg_rec *>(arg->req->addr) : nullptr) {
			ifa->ifa_nh[IFA_NH_DEST] = prefix_record(m->dst);
			ifa->ifa_nh[IFA_NH_LOCAL] = prefix_record(m->local);
			ifa->ifa_nh[IFA_NH_BCAST] = prefix_record(m->bcast);
		}
		iff->iff_addrs = ifa;
		iff->iff_primary_ifa = ifa;
		arg->result = ifa;
		ifa_attached(ifa);
		return 0;
	}
	case IFR_CHANGE:
	case IFR_GET:
		arg->result = cur;
		return cur != nullptr ? 0 : ENOENT;
	case IFR_DELETE:
		if (cur == nullptr)
			return ENOENT;
		ifa_detaching(cur);
		iff->iff_addrs = nullptr;
		iff->iff_primary_ifa = nullptr;
		free_records(cur);
		free(cur, M_TEMP);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

const struct iff_procs_t test_inet_procs = { { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, test_ifa_op } };

int addr_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *a)
{
	if (op == IFR_DELETE && iff != nullptr && iff->iff_addrs != nullptr) {
		struct ifa_op_arg arg = {};
		(void)test_ifa_op(iff, &arg, IFR_DELETE);
	}
	int err = ifreqtest::iffconfig(ifd, iff, op, a);
	auto *arg = static_cast<struct iff_config_arg *>(a);
	if (err == 0 && op == IFR_ADD && arg->result != nullptr &&
	    (arg->result->iff_af == 2 || arg->result->iff_af == 28))
		arg->result->iff_procs = &test_inet_procs;
	return err;
}

int addr_media_add(const char *name, uint32_t len, void *a)
{
	int err = ifreqtest::media_add(name, len, a);
	auto *arg = static_cast<struct ifd_add_arg *>(a);
	if (err == 0 && arg->ifd != nullptr)
		arg->ifd->ifd_iffconfig = addr_iffconfig;
	return err;
}

void ifmsg_testmod_init(void *) { ifreqtest::register_types(addr_media_add); }

} // namespace

SYSINIT(ifmsg_testmod, SI_SUB_IFSTATE, SI_ORDER_ANY, ifmsg_testmod_init, nullptr);
