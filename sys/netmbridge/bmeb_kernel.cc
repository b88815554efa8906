// The kernel's one management bridge: created at start-up, its receive
// function chosen by the routing-engine type, and the entry points through
// which interfaces register and hand it frames.
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Creates the one bridge handle at module load and lets interfaces reach it through function
// pointers. bmeb_zkernel_init makes the handle first and fills the pointers only when that
// succeeded, so they stay null until then. Registering, deregistering and receiving test their
// pointer for null before calling through it. A client id then names the interface on each
// received frame and at deregistration.
struct bmeb_handle *kernel_bmeb_h;
int (*bmeb_register_fptr)(struct bmeb_handle *h, const struct bmeb_client_info *info);
int (*bmeb_deregister_fptr)(struct bmeb_handle *h, uint32_t cid);
bmeb_rx_fn *bmeb_rx_fptr;
int (*bmeb_cinfo_update_fptr)(struct bmeb_handle *h, uint32_t cid, const struct bmeb_client_info *info);
int (*bmeb_vcp_mim_update_fptr)(struct bmeb_handle *h, uint32_t cid, int code, const uint8_t *mac);
void (*bmeb_cinfo_dump_fptr)(const struct bmeb_client_info *info, uint32_t cid);

int bmeb_kernel_register_ifd(uint32_t kind, struct ifd_t *ifd, const uint8_t *mac, uint32_t mtu,
    bmeb_output_fn *output, uint32_t roles)
{
	// Tested first because the message below reads ifd_name.
	if (ifd == nullptr)
		return -1;
	if (kernel_bmeb_h == nullptr || bmeb_register_fptr == nullptr) {
		printf("%s:unable to get BMEB handle\n", ifd->ifd_name);
		return -1;
	}
	struct bmeb_client_info info = {};
	info.type = BMEB_CLIENT_IFD;
	info.output = output;
	// The receive path passes ctx back as the first argument of output, so ifd must stay valid
	// while this client can still be chosen.
	info.ctx = ifd;
	info.roles = roles;
	info.mtu = mtu;
	strlcpy(info.name, ifd->ifd_name, sizeof(info.name));
	info.u.ifd.ifd_index = ifd->ifd_index;
	info.u.ifd.kind = kind;
	if (mac != nullptr)
		memcpy(info.u.ifd.key.mac, mac, BMEB_ETHER_ADDR_LEN);
	return bmeb_register_fptr(kernel_bmeb_h, &info);
}

int bmeb_kernel_deregister(int cid)
{
	// A negative id, such as the -1 of a refused registration, is ignored; cast to uint32_t it
	// would become 4294967295.
	if (kernel_bmeb_h != nullptr && bmeb_deregister_fptr != nullptr && cid >= 0)
		bmeb_deregister_fptr(kernel_bmeb_h, (uint32_t)cid);
	return 0;
}

int bmeb_kernel_rx_pkt(struct mbuf *m, int cid, void *arg)
{
	if (cid == -1)
		return EINVAL;
	// With no receive function installed nobody further on would release the frame, so it is
	// released here.
	if (bmeb_rx_fptr == nullptr) {
		bmeb_env_pkt_drop(m);
		return -1;
	}
	return bmeb_rx_fptr(m, kernel_bmeb_h, (uint32_t)cid, arg);
}

int bmeb_kernel_fdb_mac_op(int op, const void *addr, int len) { return bmeb_fdb_mac_op(op, addr, len, kernel_bmeb_h); }

int bmeb_zkernel_init(void)
{
	kernel_bmeb_h = bmeb_lib_init();
	if (kernel_bmeb_h == nullptr) {
		printf("bmeb: bmeb_lib_init failed\n");
		log(LOG_ERR, "bmeb_lib_init failed for bmeb_zkernel_init\n");
		return -1;
	}
	bmeb_register_fptr = bmeb_register;
	bmeb_deregister_fptr = bmeb_deregister;
	bmeb_rx_fptr = bmeb_platform_rx_function();
	bmeb_cinfo_update_fptr = bmeb_cinfo_update;
	bmeb_vcp_mim_update_fptr = bmeb_vcp_mim_update;
	bmeb_cinfo_dump_fptr = bmeb_debug_cinfo_dump;
	if (bootverbose)
		printf("bmeb: bmeb_lib_init done %p, addr %p\n", (void *)kernel_bmeb_h, (void *)&kernel_bmeb_h);
	return 0;
}

namespace {

int bmeb_kernel_modevent(struct module *, int event, void *)
{
	switch (event) {
	case MOD_LOAD:
		bmeb_zkernel_init();
		return 0;
	case MOD_UNLOAD:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t bmeb_kernel_mod = {"bmeb_kernel", bmeb_kernel_modevent, nullptr};

} // namespace

// Start-up hooks run by subsystem, then by order, so SI_ORDER_FIRST creates the handle ahead of
// later-ordered hooks in the same stage.
DECLARE_MODULE(bmeb_kernel, bmeb_kernel_mod, SI_SUB_CONFIGURE, SI_ORDER_FIRST);
