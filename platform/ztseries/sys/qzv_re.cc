// The routing engine's identity: serial ids, model, interface names and
// MAC addresses, reboot reason and boot devices, with the start-up steps
// that fill them and the sysctls that publish them.
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

SYSCTL_NODE(_hw, OID_AUTO, ore, CTLFLAG_RW, nullptr, "other RE subsystem");
SYSCTL_NODE(_hw, OID_AUTO, chassis, CTLFLAG_RW, nullptr, "Chassis");

char re_serialid_str[RE_SERIALID_SIZE];
char re_uuid_str[40];
char chassis_serialid[CHASSIS_SERIALID_SIZE];
uint8_t chassis_macaddrs[16];
static int chassis_macaddrs_set;
int chassis_customerid;
int qzv_re_slotid;
char qzv_to_pfe_ifd_name[RE_IFNAME_SIZE];
char qzv_to_ore_ifd_name[RE_IFNAME_SIZE];
char qzv_mgmt_ctrlr_nameunit[RE_IFNAME_SIZE];
char reboot_reason_string[100];
int qzv_vorpu;
static int qzv_vzqw_mode;
static int qzv_vm_mode;
static int disk_no_standby;

void qzv_hook_missing(const char *name) { printf("XXXXX: ERROR %s not defined:XXXXX\n", name); }

int qzv_get_re_slotid(void) { return qzv_re_slotid; }
const char *qzv_re_get_mgmt_ifd_name(void) { return qzv_mgmt_ifd_name; }
const char *qzv_re_get_mgmt_ctrlr_nameunit(void) { return qzv_mgmt_ctrlr_nameunit; }
const char *qzv_get_re_name(void) { return re_name; }

// Unit 255 names the prefix alone.
static int form_name(char *buf, size_t size, const char *prefix, int unit)
{
	int n = unit == 255 ? snprintf(buf, size, "%s", prefix) : snprintf(buf, size, "%s%d", prefix, unit);
	return n < 0 || (size_t)n >= size ? -1 : 0;
}

void qzv_re_set_mgmt_ifd_name(const char *prefix, int unit)
{
	(void)form_name(qzv_mgmt_ifd_name, sizeof(qzv_mgmt_ifd_name), prefix, unit);
}

int qzv_re_set_mgmt_ctrlr_nameunit(const char *prefix, int unit)
{
	return form_name(qzv_mgmt_ctrlr_nameunit, sizeof(qzv_mgmt_ctrlr_nameunit), prefix, unit);
}

int qzv_get_re_vzqw_mode(void) { return qzv_vzqw_mode; }
void qzv_set_re_vzqw_mode(int mode)
{
	qzv_vzqw_mode = mode;
	if (bootverbose)
		printf("%s: vzqw_mode=%d\n", "qzv_set_re_vzqw_mode", mode);
}
int qzv_get_re_vm_mode(void) { return qzv_vm_mode; }
void qzv_set_re_vm_mode(int mode)
{
	qzv_vm_mode = mode;
	if (bootverbose)
		printf("%s: vm_mode=%d\n", "qzv_set_re_vm_mode", mode);
}

void qzv_sysctl_set_vorpu(int role) { qzv_vorpu = role; }
int qzv_sysctl_get_vorpu(void) { return qzv_vorpu; }
int qzv_sysctl_vorpu_master(void) { return qzv_vorpu == 1; }
int qzv_sysctl_vorpu_backup(void) { return qzv_vorpu == 2; }
int qzv_sysctl_vorpu_in_progress(void) { return qzv_vorpu == 1 || qzv_vorpu == 2; }

// Reboot reason: one text per bit.
static const char *const reboot_reason_text[16] = {
	"power cycle/failure", "watchdog", "reset-button reset", "power-button hard power off",
	"misc hardware reason", "power-button soft power off", "thermal shutdown", "hard disk failure",
	"reset from debugger", "normal shutdown", "bios auto recovery reset", "reboot due to exception",
	"reboot due to panic", "hypervisor reboot", "VTALVO reboot", "could not be determined",
};

void qzv_set_reboot_reason_string(void)
{
	uint32_t r = qzv_reboot_reason;
	for (int i = 0; i <= 14; i++) {
		if (r & (1u << i)) {
			snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:%s", r, reboot_reason_text[i]);
			log(LOG_DEBUG, "Set hw.re.reboot_reason_string to 0x%x:%s", r, reboot_reason_text[i]);
			return;
		}
	}
	snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:Unknown reboot_reason value", r);
}

// MAC addresses of the RE's internal interfaces.
static const char *const mac_type_prefix[RE_MAC_TYPES] = {"fxp", "bcm", "em", "bce", "bge", "ixgbe"};

static bool has_prefix(const char *name, const char *prefix)
{
	return prefix[0] != '\0' && strncmp(name, prefix, strlen(prefix)) == 0;
}

int qzv_form_re_mac_addr(const char *ifname, uint8_t *out)
{
	if (ifname == nullptr || ifname[0] == '\0' || out == nullptr)
		panic("%s: invalid arguments\n", "qzv_form_re_mac_addr");
	bool pfe = has_prefix(ifname, qzv_to_pfe_ifd_name);
	bool ore = has_prefix(ifname, qzv_to_ore_ifd_name);
	if (pfe && ore)
		panic("%s: IFD %s name matches both to_pfe and to_ore ifds\n", "qzv_form_re_mac_addr", ifname);
	if (!pfe && !ore)
		return 0;
	uint8_t chassis = nmchassis_cluster_is_enabled() ? (uint8_t)nmchassis_get_local_chassis_id() : tnp_chassis_id;
	out[0] = 0x02;
	out[1] = (uint8_t)qzv_re_slotid;
	out[2] = pfe ? 0 : 1;
	out[3] = chassis;
	out[4] = 0;
	out[5] = qzv_re_slotid >= 1 ? 5 : 4;
	return 1;
}

void qzv_form_re_mac_name(const char *prefix, int unit, int plane)
{
	if (plane == 0)
		snprintf(qzv_to_pfe_ifd_name, sizeof(qzv_to_pfe_ifd_name), "%s%d", prefix, unit);
	else if (plane == 1)
		snprintf(qzv_to_ore_ifd_name, sizeof(qzv_to_ore_ifd_name), "%s%d", prefix, unit);
	else
		panic("%s: Unsupported cplane %d\n", "qzv_form_re_mac_name", plane);
}

int qzv_re_set_ifd_mac(uint32_t location, uint32_t mac_type, uint32_t plane)
{
	if (location > 7 || mac_type > 5 || plane > 1)
		panic("%s: invoked with invalid arguments loc=%d, type=%d, cplane=%d\n", "qzv_re_set_ifd_mac",
		    (int)location, (int)mac_type, (int)plane);
	struct re_mac_map *map = this_re->mac_maps[mac_type];
	if (map == nullptr) {
		printf("Error: RE does not have MAC map for mac type %d (%s), %p\n", (int)mac_type,
		    mac_type_prefix[mac_type], (void *)map);
	} else {
		for (struct re_mac_map *e = map; e->location != 255; e++) {
			if (e->location == location && !e->assigned) {
				e->assigned = 1;
				qzv_form_re_mac_name(mac_type_prefix[mac_type], e->unit, (int)plane);
				return 0;
			}
		}
		printf("Error: Could not find entry for MAC loc %d in %s map \n", (int)location, mac_type_prefix[mac_type]);
	}
	printf("Error: Could not set RE's IFD MAC for cplane %d \n", (int)plane);
	return -1;
}

void qzv_re_mac_lun_incr(uint32_t location, uint32_t mac_type)
{
	if (location > 7 || mac_type > 5)
		panic("%s: invoked with invalid arguments loc=%d, type=%d\n", "qzv_re_mac_lun_incr", (int)location,
		    (int)mac_type);
	struct re_mac_map *map = this_re->mac_maps[mac_type];
	if (map == nullptr) {
		printf("Error: RE does not have MAC map for mac type %d (%s)\n", (int)mac_type, mac_type_prefix[mac_type]);
		return;
	}
	for (struct re_mac_map *e = map; e->location != 255; e++)
		if (e->location == location)
			e->unit++;
}

// Boot devices. The capability bits that allow changing the boot mask and
// root device are clear on this product line, so those requests do nothing.
static uint32_t boot_mask;

void qzv_set_bootdevs(uint32_t mask)
{
	if (mask == 0 && !(this_re->zero_mask_flag != 0 && qzv_re_type <= 173)) {
		log(LOG_WARNING, "%s: bootdevs mask is 0, CMOS boot device mask not updated", "qzv_set_bootdevs");
		return;
	}
	boot_mask = mask;
	this_re->set_bootdevs(mask);
}

int whost_is_in_bootmask(int disk)
{
	if (boot_mask == 0)
		return 1;
	return disk >= 0 && disk < 32 && (boot_mask & (1u << disk)) != 0;
}

void whost_remove_from_bootmask(int disk)
{
	if (!(this_re->cap_flags2 & 0x10) || disk < 0 || disk >= 32)
		return;
	qzv_set_bootdevs(boot_mask & ~(1u << disk));
}

void whost_set_rootdev_to_bootdev(void)
{
	// Deriving the root device needs capability bit 4 of flags 3.
}

void whost_determine_currbootdev(void)
{
	if (this_re->determine_currbootdev != nullptr)
		(void)this_re->determine_currbootdev();
}

int whost_get_router_model(void)
{
	uint8_t cookie[16] = {};
	if (wpf == nullptr || wpf->funcs->cookie_read == nullptr)
		return -1;
	if (wpf->funcs->cookie_read(87, 116, cookie, sizeof(cookie)) != 0)
		return -1;
	return (int)(uint16_t)(cookie[0] << 8 | cookie[1]);
}

// Start-up steps.
static void qzv_set_re_model(void *)
{
	if (this_re->set_reboot_reason != nullptr)
		this_re->set_reboot_reason();
	if (this_re->manufacturer == nullptr)
		panic("qzv_re_type unknown: %d", (int)qzv_re_type);
	strlcpy(re_model, this_re->manufacturer, sizeof(re_model));
	disk_no_standby = this_re->disk_flags & 1;
}
SYSINIT(qzv_set_re_model, SI_SUB_CPU, SI_ORDER_SECOND, qzv_set_re_model, nullptr);

static void init_re_serialid(void *)
{
	if (this_re->init_re_serialid != nullptr)
		this_re->init_re_serialid();
}
SYSINIT(init_re_serialid, SI_SUB_CONFIGURE, SI_ORDER_ANY, init_re_serialid, nullptr);

static void qzv_set_re_misc_properties(void *)
{
	if (wpf != nullptr && wpf->funcs->set_re_misc_properties != nullptr)
		wpf->funcs->set_re_misc_properties();
	else
		qzv_hook_missing("platform_set_re_misc_properties");
}
SYSINIT(qzv_set_re_misc_properties, SI_SUB_CONFIGURE_POST, SI_ORDER_FIRST, qzv_set_re_misc_properties, nullptr);

static void ztseries_platform_configure(void *)
{
	// A board whose identity EEPROM does not answer has no addresses of its own.
	int count = eeprom_get_macinfo(qzv_base_hw_addr);
	qzv_hw_addr_count = count < 0 ? 0 : count;
	qzv_product_revision = eeprom_get_board_major_version();
}
SYSINIT(ztseries_platform_configure, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, ztseries_platform_configure, nullptr);

// Sysctls with handlers.
static int sysctl_string_nonempty(SYSCTL_HANDLER_ARGS)
{
	const char *s = (const char *)arg1;
	if (s[0] == '\0')
		return 0;
	return SYSCTL_OUT(req, s, strlen(s) + 1);
}
SYSCTL_PROC(_hw_re, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RD, re_serialid_str, sizeof(re_serialid_str),
    sysctl_string_nonempty, "A", "RE serial id");
SYSCTL_PROC(_hw_re, OID_AUTO, uuid, CTLTYPE_STRING | CTLFLAG_RD, re_uuid_str, sizeof(re_uuid_str),
    sysctl_string_nonempty, "A", "RE uuid");

// The chassis serial id is recorded by the chassis manager; writing it
// needs the chassis-identity privilege, whatever the writer is called.
static int sysctl_chassis_serialid(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr) {
		if (chassis_serialid[0] == '\0')
			return ENOENT;
		return SYSCTL_OUT(req, chassis_serialid, strlen(chassis_serialid) + 1);
	}
	int error = priv_check(req->td, PRIV_CHASSIS_IDENT);
	if (error != 0)
		return EPERM;
	size_t len = req->newlen - req->newidx;
	if (len >= sizeof(chassis_serialid))
		return EINVAL;
	char buf[CHASSIS_SERIALID_SIZE];
	error = SYSCTL_IN(req, buf, len);
	if (error != 0)
		return error;
	buf[len] = '\0';
	strlcpy(chassis_serialid, buf, sizeof(chassis_serialid));
	return 0;
}
SYSCTL_PROC(_hw_chassis, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_chassis_serialid, "A",
    "Chassis serial id");

static int sysctl_chassis_macaddrs(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr) {
		if (!chassis_macaddrs_set)
			return ENOENT;
		return SYSCTL_OUT(req, chassis_macaddrs, sizeof(chassis_macaddrs));
	}
	if (req->newlen - req->newidx != sizeof(chassis_macaddrs))
		return EINVAL;
	uint8_t buf[sizeof(chassis_macaddrs)];
	int error = SYSCTL_IN(req, buf, sizeof(buf));
	if (error != 0)
		return error;
	memcpy(chassis_macaddrs, buf, sizeof(buf));
	chassis_macaddrs_set = 1;
	return 0;
}
SYSCTL_PROC(_hw_chassis, OID_AUTO, macaddrs, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_chassis_macaddrs, "S",
    "Chassis MAC addresses");

static int sysctl_re_slotid(SYSCTL_HANDLER_ARGS)
{
	int v = qzv_re_slotid;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	log(LOG_INFO, "changing RE slotid from %d to %d\n", qzv_re_slotid, v);
	qzv_re_slotid = v;
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, slotid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_re_slotid, "I", "RE slot id");

static int sysctl_bios_auto_upgrade(SYSCTL_HANDLER_ARGS)
{
	if (wpf == nullptr)
		return ENOENT;
	int v = (int)wpf->funcs->bios_auto_upgrade;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		wpf->funcs->bios_auto_upgrade = (uint32_t)v;
	return error;
}
SYSCTL_PROC(_hw_re, OID_AUTO, bios_auto_upgrade, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_bios_auto_upgrade,
    "I", "BIOS auto upgrade");

// A value behind a capability bit of the RE table, read and written
// through the table's hooks.
static int re_cap_value(struct sysctl_oid *oidp, struct sysctl_req *req, uint8_t bit, int (*get)(void),
    void (*set)(int))
{
	if (!(this_re->cap_flags0 & bit))
		return 0;
	int old = get != nullptr ? get() : 0;
	int v = old;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr && v != old && set != nullptr)
		set(v);
	return error;
}

static int sysctl_extended_mem_test(SYSCTL_HANDLER_ARGS)
{
	return re_cap_value(oidp, req, 0x08, this_re->mem_test_get, this_re->mem_test_set);
}
SYSCTL_PROC(_hw_re, OID_AUTO, extended_mem_test, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_extended_mem_test,
    "I", "Extended memory test");

static int sysctl_thermal_control_circuit(SYSCTL_HANDLER_ARGS)
{
	return re_cap_value(oidp, req, 0x10, this_re->tcc_get, this_re->tcc_set);
}
SYSCTL_PROC(_hw_re, OID_AUTO, thermal_control_circuit, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_thermal_control_circuit, "I", "Thermal control circuit");

static int bootsuccess;
static int sysctl_bootsuccess(SYSCTL_HANDLER_ARGS)
{
	int v = bootsuccess;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	bootsuccess = this_re->set_boot_success != nullptr ? this_re->set_boot_success() : 0;
	return 0;
}
SYSCTL_PROC(_machdep, OID_AUTO, bootsuccess, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_bootsuccess, "I",
    "Boot success");

// The boot-device mask as text; nothing while the RE table keeps none.
static int sysctl_bootdevs(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		char buf[16];
		size_t len = req->newlen - req->newidx;
		if (len >= sizeof(buf))
			return EINVAL;
		int error = SYSCTL_IN(req, buf, len);
		if (error != 0)
			return error;
		buf[len] = '\0';
		char *end;
		unsigned long mask = strtoul(buf, &end, 0);
		if (end == buf)
			return EINVAL;
		qzv_set_bootdevs((uint32_t)mask);
		return 0;
	}
	if (this_re->get_bootdevs == nullptr || this_re->get_bootdevs() == 0)
		return 0;
	char text[16];
	int n = snprintf(text, sizeof(text), "0x%x", this_re->get_bootdevs());
	return SYSCTL_OUT(req, text, (size_t)n + 1);
}
SYSCTL_PROC(_machdep, OID_AUTO, bootdevs, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_bootdevs, "A",
    "Boot devices");

static int sysctl_nextbootdev(SYSCTL_HANDLER_ARGS)
{
	uint32_t next = this_re->get_nextboot != nullptr ? this_re->get_nextboot() : 255;
	if (next == 255)
		return 0;
	char text[16];
	int n = snprintf(text, sizeof(text), "%u", next);
	return SYSCTL_OUT(req, text, (size_t)n + 1);
}
SYSCTL_PROC(_machdep, OID_AUTO, nextbootdev, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_nextbootdev, "A",
    "Next boot device");
SYSCTL_STRING(_machdep, OID_AUTO, currbootdev, CTLFLAG_RD, currbootdev, sizeof(currbootdev), "Current boot device");

static int sysctl_disk_no_standby(SYSCTL_HANDLER_ARGS)
{
	int v = disk_no_standby;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr && !(this_re->disk_flags & 1))
		disk_no_standby = v;
	return error;
}
SYSCTL_PROC(_hw_re, OID_AUTO, disk_no_standby, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_disk_no_standby, "I",
    "Disk no standby");

static int sd_mode;
static int sysctl_sd_mode(SYSCTL_HANDLER_ARGS)
{
	int v = sd_mode;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	sd_mode = v;
	nmchassis_set_sd_mode((uint32_t)v);
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, sd_mode, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sd_mode, "I",
    "Protected domain mode");

// Protected-domain versions: a write carries the index (1 to 12) in its low
// 16 bits and the new version in its high 16 bits, and reads back the old one.
static int sd_qvx_version[33];

static int sysctl_sd_qvx_version(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr) {
		int zero = 0;
		return SYSCTL_OUT(req, &zero, sizeof(zero));
	}
	int32_t w;
	if (req->newlen - req->newidx != sizeof(w))
		return EINVAL;
	int error = SYSCTL_IN(req, &w, sizeof(w));
	if (error != 0)
		return error;
	uint32_t index = (uint32_t)w & 0xffff;
	if (index < 1 || index > 12)
		return ENOENT;
	error = SYSCTL_OUT(req, &sd_qvx_version[index], sizeof(int));
	if (error == 0)
		sd_qvx_version[index] = (int)((uint32_t)w >> 16);
	return error;
}
SYSCTL_PROC(_hw_re, OID_AUTO, sd_qvx_version, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sd_qvx_version, "I",
    "Protected domain version");

static int sysctl_sd_qvx_versions(SYSCTL_HANDLER_ARGS)
{
	char text[256];
	size_t len = 0;
	text[0] = '\0';
	for (int i = 0; i < 33 && len < sizeof(text) - 1; i++) {
		int n = snprintf(text + len, sizeof(text) - len, " %d ", sd_qvx_version[i]);
		if (n < 0)
			break;
		len = len + (size_t)n < sizeof(text) ? len + (size_t)n : sizeof(text) - 1;
	}
	return SYSCTL_OUT(req, text, strlen(text) + 1);
}
SYSCTL_PROC(_hw_re, OID_AUTO, sd_qvx_versions, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_sd_qvx_versions, "A",
    "Protected domain versions");
