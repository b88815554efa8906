// Internal addressing: the IPv4 and IPv6 addresses that stand for TNP
// addresses on the internal routing interface, the socket-replication
// server's address, and the system host name formed from chassis and slot.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/errno.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/socket.h"
#include "sys/sys/endian.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

static uint32_t tnp_chassis(uint32_t tnp) { return (tnp >> 24) & 0x3f; }
static uint32_t tnp_slot(uint32_t tnp) { return tnp & 0x3f; }
static uint32_t tnp_ext(uint32_t tnp) { return (tnp >> 8) & 0x1f; }
// Chassis ids whose internal addresses carry the extension field.
static bool ext_chassis(uint32_t c) { return c == 31 || c == 62; }

int iri_ipaddr_from_tnp(uint32_t tnp, int family, uint8_t *out)
{
	uint32_t c = tnp_chassis(tnp), s = tnp_slot(tnp);
	uint32_t x = ext_chassis(c) ? tnp_ext(tnp) : 0;
	if (family == AF_INET) {
		uint32_t first = (ext_chassis(c) ? 62u : 10u) << 24 | c << 16 | x << 8 | s;
		be32enc(out, first);
		be32enc(out + 4, 0x80000000u | tnp);
		return 1;
	}
	if (family == AF_INET6) {
		const uint16_t groups[8] = {0xfec0, 0, 0, 0, 0xa, (uint16_t)c, (uint16_t)x, (uint16_t)s};
		for (int i = 0; i < 8; i++)
			be16enc(out + 2 * i, groups[i]);
		return 1;
	}
	return 0;
}

int iri_arp_addr_is_interesting_for_tnp(const uint8_t *ipv4)
{
	return ipv4[0] >= 128 && ipv4[0] <= 191 && (ipv4[1] & 0x1f) == 0;
}

int iri_tnp_addr_from_ipaddr(const uint8_t *addr, int family, uint32_t *tnp)
{
	static const char fn[] = "iri_tnp_addr_from_ipaddr";
	if (family != AF_INET) {
		log(LOG_ERR, "%s: Unsupported family %d\n", fn, family);
		return EINVAL;
	}
	uint32_t a = be32dec(addr);
	uint32_t t;
	if (addr[0] == 10) {
		uint32_t c = addr[1], y = addr[3];
		t = (c & 0x3f) << 24 | (y & 0xf) << 8 | (((y >> 4) - 1) & 0x3f);
	} else if ((a & 0xc0000000u) == 0x80000000u) {
		t = a & 0x7fffffffu;
	} else {
		log(LOG_ERR, "%s:Bad IP ADDR 0x%08x version=%d\n", fn, a, -1);
		return EINVAL;
	}
	if (t == 0) {
		log(LOG_ERR, "%s:Bad IP ADDR 0x%08x\n", fn, a);
		return EINVAL;
	}
	*tnp = t;
	return 0;
}

static bool sd_id_set(void) { return qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30; }

uint32_t qzv_get_wsr_server_ipv4addr(int form)
{
	uint32_t h = tnp_chassis_id;
	uint32_t cluster = (uint32_t)nmchassis_get_cluster_id() & 0xf;
	uint32_t p = qzv_sd_qvx_id;
	uint32_t n = qzv_re_slotid >= 1 ? 4 : 5;
	if (qzv_vc_enabled) {
		if (sd_id_set())
			return htobe32_k(190u << 24 | p << 8 | 1);
		if (form == 0)
			return htobe32_k(10u << 24 | h << 16 | 1);
		return htobe32_k(0x80000001u | (h & 0x3f) << 24 | cluster << 20);
	}
	if (nmchassis_get_protocol_group() == WHOST_KIND_MC_VC)
		return htobe32_k(161u << 24 | 1);
	if (nmchassis_cluster_is_enabled())
		return htobe32_k(qzv_mcl_primary_nsr_ipv4addr);
	if (sd_id_set())
		return htobe32_k(190u << 24 | p << 8 | n);
	if (form == 0)
		return htobe32_k(10u << 24 | h << 16 | n);
	return htobe32_k(0x80000000u | (h & 0x3f) << 24 | cluster << 20 | n);
}

char talvo_hostname[TALVO_HOSTNAME_SIZE] = "unknown";
SYSCTL_STRING(_kern, OID_AUTO, talvo_hostname, CTLFLAG_RD, talvo_hostname, sizeof(talvo_hostname),
    "System host name");

static int hostname_put(char *buf, size_t size, int n) { return n < 0 || (size_t)n >= size ? ENOMEM : 0; }

int whost_sys_hostname_form(char *buf, size_t size, int chassis_id, int slot)
{
	if (buf == nullptr || size == 0)
		return EINVAL;
	if (wpf != nullptr && wpf->funcs->get_sys_hostname != nullptr) {
		int r = wpf->funcs->get_sys_hostname(buf, (int)size);
		if (r != EINVAL)
			return r;
	}
	if (chassis_id == 0)
		return hostname_put(buf, size, snprintf(buf, size, "%s%d", "fpc", slot));
	if (chassis_id == 62) {
		if (!sd_id_set())
			return EINVAL;
		return hostname_put(buf, size, snprintf(buf, size, "%s%d-%s%d", "qvx", qzv_sd_qvx_id, "re", slot));
	}
	if (qzv_kernel_caps[QZV_CAP_MC_VC] != 0)
		return hostname_put(buf, size,
		    snprintf(buf, size, "%s%d-%s%d", "member", nmchassis_get_vc_member_id(), "re", slot));
	return EINVAL;
}

int qzv_sethostname(int chassis_id, int slot)
{
	return whost_sys_hostname_form(talvo_hostname, sizeof(talvo_hostname), chassis_id, slot);
}

static int sysctl_talvo_hostname_change(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	int slot = qzv_vorpu != 0 ? nmchassis_get_vc_member_id() : qzv_re_slotid;
	error = qzv_sethostname(tnp_chassis_id, slot);
	if (error != 0)
		log(LOG_ERR, "Unable to set TALVO hostname for chassis %d,RE %d\n", tnp_chassis_id, slot);
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, talvo_hostname_change, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
    sysctl_talvo_hostname_change, "I", "Form the system host name");
