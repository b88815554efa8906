// Platform identification: the board id from the loader picks one family of
// the product line, which fixes the routing-engine type, name and hooks.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/dev/rstdev/rstdev.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Turns the loader's board id into a working platform: platform_early_bootinit points this_re at a
// table of default hooks, then asks the registered product lines whether the id is theirs. The
// line that matches records the engine type and name, its init routine overrides entries of the
// table, and its watchdog routine goes into ztseries_wdog. From then on the board is reached
// through this_re and dogreset. ztseries_set_re_type has to run before this_re is used, and
// ztseries_wdog has to be chosen before ztseries_wdog_init, which fills in a stub if it is still
// null.
struct qzv_re_info *this_re;
uint32_t assmid;
uint32_t qzv_re_type;
char re_name[64];
char re_model[64];
int ztseries_diagnostics;
void (*ztseries_wdog)(int op);
// 0 is not yet set up, 2 is running and 1 is stopped after having run; ztseries_dogreset moves
// between the three.
int watchdog_state;
char currbootdev[32];
char qzv_mgmt_ifd_name[60] = "fxp0";
int qzv_vc_enabled;
int zt1100_cpu_init_done;
uint32_t qzv_reboot_reason;
int wdog_countdown;
uint32_t hw_lc_issuboot;
const char kern_ident[] = "CORVANT-ZT";
// Calls made before ztseries_wdog_init go to no_dogreset and so do not reach the family's watchdog
// routine.
void (*dogreset)(int time) = no_dogreset;

// Default routines of the operations table.
[[maybe_unused]] static void unsupported_init_re_serialid(void) { re_serialid_str[0] = '\0'; }
static int unsupported_vkb_restart(void) { return 0; }
static void unsupported_set_reboot_reason(void) {}
static void unsupported_set_bootdevs(uint32_t) {}
static uint32_t unsupported_get_bootdevs(void) { return 0; }
static void unsupported_set_nextboot(uint32_t) {}
static uint32_t unsupported_get_nextboot(void) { return 255; }
static int unsupported_set_boot_success(void) { return 0; }
static int unsupported_panic_on_wdog_timeout(void) { return 0; }
static void unsupported_gpio_init(void) {}
static int unsupported_mmopen(void **handle)
{
	// Device mappings come with the memory devices; dropping the handle
	// is all that is left to do here.
	if (handle != nullptr && *handle != nullptr)
		*handle = nullptr;
	return 0;
}
static int unsupported_mmclose(void) { return 0; }
static void unsupported_enable_fpga_int15(void) {}
static void unsupported_write_cmos_reboot_reason(int) {}
static int unsupported_set_group(void) { return 0; }
static int unsupported_smb_error_recovery(void) { return 0; }
static void re_ztseries_set_etherinfo(int, int, int, int) {}

// The RE serial id: the loader's, else the identity EEPROM's.
static void ztseries_init_re_serialid(void)
{
	// The EEPROM is read only when the loader variable cannot be fetched, because && stops at the
	// first success. If both sources fail the string is cleared, so readers see an empty id and
	// not leftovers.
	if (!getenv_string("hw.chassis.serialid", re_serialid_str, (int)sizeof(re_serialid_str)) &&
	    eeprom_get_serialid(re_serialid_str, sizeof(re_serialid_str)) != 0)
		re_serialid_str[0] = '\0';
	// A negative result means no id could be read and is stored as customer 0.
	int oem = eeprom_get_oem_id();
	chassis_customerid = oem < 0 ? 0 : oem;
}

// The initializer is positional: each value lands in the field with the same place in struct
// qzv_re_info, so a field added or moved there needs the same change here. The table is writable
// because the family init routines replace entries in it.
static struct qzv_re_info ztseries_re_data = {
	0x00, 0x00, 0x80, 0x0a, 0, {0, 0, 0, 0}, 0xffff, "CORVANT",
	ztseries_init_re_serialid,
	unsupported_vkb_restart,
	unsupported_set_reboot_reason,
	unsupported_set_bootdevs,
	unsupported_get_bootdevs,
	unsupported_set_nextboot,
	unsupported_get_nextboot,
	unsupported_set_boot_success,
	ztseries_determine_currbootdev,
	ztseries_wdog_init,
	unsupported_panic_on_wdog_timeout,
	unsupported_gpio_init,
	unsupported_mmopen,
	unsupported_mmclose,
	unsupported_enable_fpga_int15,
	unsupported_write_cmos_reboot_reason,
	unsupported_set_group,
	unsupported_smb_error_recovery,
	{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	re_ztseries_set_etherinfo,
	nullptr, nullptr, nullptr, nullptr,
	0, nullptr, 0, nullptr,
};

struct qzv_re_info *qzv_get_re_info(void) { return this_re; }

void qzv_set_re_name(const char *name) { strlcpy(re_name, name, sizeof(re_name)); }

void qzv_set_vc_enabled(int on) { qzv_vc_enabled = on; }

int qzv_vc_fabric_mode;
int qzv_vc_is_enabled(void) { return qzv_vc_enabled; }
int qzv_vc_get_fabric_mode(void) { return qzv_vc_fabric_mode; }

// The system-on-chip CPU set-up of the zt1100 boards.
void zt1100_cpu_init(void) { zt1100_cpu_init_done = 1; }

// Board ids of each family.
struct board_entry {
	uint32_t id;
	uint32_t re_type;
	const char *re_name;
};

// Ids are decimal here, while the loader passes them in hexadecimal: a board type of "534" is
// parsed as 1332 and selects the first row.
static const struct board_entry zt1100_boards[] = {
	{1332, 70, "RE-ZT1100-48P-4G"}, {1333, 69, "RE-ZT1100-48T-4G"},
	{1334, 68, "RE-ZT1100-24P-4G"}, {1335, 67, "RE-ZT1100-24T-4G"},
	{1357, 122, "RE-ZT1100-C-12T-2G"}, {1358, 123, "RE-ZT1100-C-12P-2G"},
	{1360, 121, "RE-ZT1100-24T-DC-4G"},
};

static const struct board_entry zt1400_boards[] = {
	{2539, 118, "RE-ZT1400-48P"}, {2540, 117, "RE-ZT1400-48T"},
	{2541, 116, "RE-ZT1400-24P"}, {2542, 115, "RE-ZT1400-24T"},
	{2543, 120, "RE-ZT1400-48-BF"}, {2544, 119, "RE-ZT1400-24-DC"},
};

// A hit has side effects: it sets qzv_re_type and re_name before returning 0. A miss changes
// nothing and returns a nonzero value, which is all that platform_early_bootinit looks at.
template <size_t N> static int board_match(const struct board_entry (&table)[N], uint32_t id)
{
	for (const struct board_entry &b : table) {
		if (b.id == id) {
			qzv_re_type = b.re_type;
			qzv_set_re_name(b.re_name);
			return 0;
		}
	}
	return 6;   // not this family
}

int zt1100_match(uint32_t id) { return board_match(zt1100_boards, id); }
int zt1400_match(uint32_t id) { return board_match(zt1400_boards, id); }

// The reset cause the loader saw, merged into the reboot reason.
static void ztseries_set_reboot_reason(void)
{
	char *v = getenv("hw.board.reset");
	if (v == nullptr)
		return;
	uint32_t cause = (uint32_t)strtoul(v, nullptr, 16);
	freeenv(v);
	// Bit 0x10 takes precedence over the 0x0c bits. A cause of "14" is 0x14 and adds only reason
	// 1; "8" adds reason 2; "1" adds neither. Reasons already recorded are kept, since bits are
	// only ORed in.
	if (cause & 0x10)
		qzv_reboot_reason |= 1;
	else if (cause & 0x0c)
		qzv_reboot_reason |= 2;
}
void zt1100_set_reboot_reason(void) { ztseries_set_reboot_reason(); }
void zt1400_set_reboot_reason(void) { ztseries_set_reboot_reason(); }

void zt1100_init(uint32_t id)
{
	// Changes the shared default table through this_re, so ztseries_set_re_type must have run
	// first.
	this_re->name_table_id = 362;
	this_re->set_reboot_reason = zt1100_set_reboot_reason;
	if (id != 1357 && id != 1358)
		zt1100_cpu_init();
	qzv_set_vc_enabled(1);
}

template <typename T> static void getenv_prefixed(const char *name, T *out)
{
	// An unset variable leaves the output at its earlier value. Base 0 lets the text choose the
	// radix: "0x10" gives 16, "10" gives 10 and "010" gives 8.
	char *v = getenv(name);
	if (v == nullptr)
		return;
	*out = (T)strtoul(v, nullptr, 0);
	freeenv(v);
}

void zt1400_init(uint32_t)
{
	this_re->name_table_id = 362;
	this_re->set_reboot_reason = zt1400_set_reboot_reason;
	qzv_set_vc_enabled(1);
	getenv_prefixed("hw.lc.issuboot", &hw_lc_issuboot);
	getenv_prefixed("hw.ore.issustate", &qzv_issu_state);
}

static void ztseries_wdog_op(int op)
{
	// Operation codes used by ztseries_dogreset: 1 sets up, 2 enables, 3 stops and 4 strobes.
	// Other codes are ignored.
	switch (op) {
	case 1:
		syspld_wdog_init(-1);
		break;
	case 2:
		syspld_wdog_enable(1);
		break;
	case 3:
		syspld_write_rstblk_reg(0xbae2, 0);
		break;
	case 4:
		syspld_wdog_strobe(3);
		break;
	default:
		break;
	}
}
void zt1100_wdog(int op) { ztseries_wdog_op(op); }
void zt1400_wdog(int op) { ztseries_wdog_op(op); }

// Has no match routine, so the search in platform_early_bootinit passes over it.
static struct ztseries_productline ztseries_null = {"null", nullptr, nullptr, nullptr};
static struct ztseries_productline ztseries_zt1100 = {"zt1100", zt1100_match, zt1100_init, zt1100_wdog};
static struct ztseries_productline ztseries_zt1400 = {"zt1400", zt1400_match, zt1400_init, zt1400_wdog};
// SET_FOREACH finds the product lines through this linker set; a new family is not considered
// until it has a DATA_SET entry too.
DATA_SET(ztseries_productlines, ztseries_null);
DATA_SET(ztseries_productlines, ztseries_zt1100);
DATA_SET(ztseries_productlines, ztseries_zt1400);

void ztseries_wdog_stub(int) {}

void ztseries_wdog_init(void)
{
	// With the stub in place ztseries_dogreset can call through the pointer without testing it.
	if (ztseries_wdog == nullptr)
		ztseries_wdog = ztseries_wdog_stub;
	watchdog_state = 0;
	dogreset = ztseries_dogreset;
}

void ztseries_dogreset(int time)
{
	// Requests are dropped during the cold phase. configure_final clears cold first and then calls
	// dogreset(-1), which is when the hardware is first touched.
	if (cold)
		return;
	// Zero asks for a stop and acts only on a running watchdog. State 1 remembers that the set-up
	// was done, so a later start enables without repeating it.
	if (time == 0) {
		if (watchdog_state == 2) {
			ztseries_wdog(3);
			wdog_countdown = 0;
			watchdog_state = 1;
		}
		return;
	}
	// The first nonzero request issues operations 1, 2 and 4; the next ones issue only 4; after a
	// stop it is 2 and 4. The size of time plays no part, only whether it is zero.
	if (watchdog_state == 0) {
		ztseries_wdog(1);
		ztseries_wdog(2);
		watchdog_state = 2;
	} else if (watchdog_state == 1) {
		ztseries_wdog(2);
		watchdog_state = 2;
	}
	ztseries_wdog(4);
}

void qzv_dog_drvinit(void)
{
	if (this_re == nullptr)
		panic("this_re is NULL\n");
	// The hook goes first because it may install a new dogreset, which is then the one called
	// below.
	if (this_re->dog_drvinit != nullptr)
		this_re->dog_drvinit();
	// A single-user boot requests a stop, any other boot a start or strobe.
	if (dogreset != nullptr)
		dogreset((boothowto & RB_SINGLE) ? 0 : -1);
}

void panic_on_watchdog_timeout(void)
{
	if (this_re == nullptr || this_re->panic_on_wdog_timeout == nullptr)
		return;
	// A hook result of 0 means the timeout is not to cause a panic; the default hook returns that.
	if (this_re->panic_on_wdog_timeout() == 0)
		return;
	if (induce_watchdog_timeout == 2) {
		// The hardware resets the board.
		for (;;)
			DELAY(1000);
	}
	if (induce_watchdog_timeout == 1)
		enable_interrupts(I32_bit | F32_bit);
	panic("Hardware watchdog timeout");
}

int ztseries_determine_currbootdev(void)
{
	char *v = getenv("currdev");
	// Only the first five characters count, so "disk1s1a" selects usb. An unset variable falls
	// through to nand-flash.
	if (v != nullptr && strncmp(v, "disk1", 5) == 0)
		strlcpy(currbootdev, "usb", sizeof(currbootdev));
	else
		strlcpy(currbootdev, "nand-flash", sizeof(currbootdev));
	if (v != nullptr)
		freeenv(v);
	// The return value is the same for every device; the answer is the name left in currbootdev.
	return 255;
}

int ztseries_get_hw_board_revid(void) { return qzv_product_revision; }
int ztseries_get_hw_w71_m2_type(void) { return 0; }

void ztseries_set_re_type(uint32_t *board_id)
{
	// Only the pointer is set, so a second call keeps the entries that a family init has already
	// changed.
	this_re = &ztseries_re_data;
	char *v = getenv("hw.board.type");
	if (v == nullptr)
		panic("No board type information");
	*board_id = (uint32_t)strtoul(v, nullptr, 16);
	freeenv(v);
	qzv_re_set_mgmt_ifd_name("me", 0);
}

int platform_early_bootinit(void)
{
	ztseries_set_re_type(&assmid);
	ztseries_diagnostics = strcmp(kern_ident, "DIAG-ZT") == 0;
	if (assmid == 0xffff)
		assmid = 2335;

	struct ztseries_productline **pp, *found = nullptr;
	SET_FOREACH(pp, ztseries_productlines) {
		struct ztseries_productline *pl = *pp;
		if (pl->match == nullptr)
			continue;
		// The search goes on after a hit so that an id claimed by two families is caught. The
		// panic matters because the second match has already overwritten the type and name of the
		// first.
		if (pl->match(assmid) == 0) {
			if (found != nullptr)
				panic("Invalid board type information");
			found = pl;
		}
	}
	if (found == nullptr)
		panic("Invalid board type information");
	if (bootverbose) {
		printf("Running on %s-series hardware\n", found->name);
		if (ztseries_diagnostics)
			printf("Running diagnostics kernel\n");
	}
	// Must precede qzv_dog_drvinit, or the stub could be installed in place of the family's
	// routine.
	ztseries_wdog = found->wdog;
	if (found->init != nullptr)
		found->init(assmid);
	qzv_dog_drvinit();
	return 0;
}

// Boards whose forwarding-ASIC access device maps its memory at a fixed
// virtual address.
void zt25xx_set_iomem_params(uint32_t virtaddr, uint32_t size)
{
	iomem_virtaddr = virtaddr;
	iomem_size = size;
}

void platform_early_set_misc(void)
{
	// Reads the board id from the loader again, so assmid is overwritten with the raw value.
	ztseries_set_re_type(&assmid);
	switch (assmid) {
	case 2531:
	case 2532:
	case 2533:
	case 2970:
		zt25xx_set_iomem_params(0xfc000000, 0x2000000);
		break;
	default:
		break;
	}
}

SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, nullptr, "RE subsystem");

// The USB-disable status: the handler's node shows and takes its low byte.
int usb_status;

static int sysctl_usb_status(SYSCTL_HANDLER_ARGS)
{
	int v = usb_status & 0xff;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A failed transfer or a plain read ends here; only a successful write reaches the assignment.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The low byte is kept with its sign: writing 200 stores -56, which this node shows as 200
	// again through the 0xff mask, while the plain usb_status node shows -56. Writing 300 stores
	// 44.
	usb_status = (int8_t)v;
	return 0;
}
SYSCTL_PROC(_hw, OID_AUTO, usb_status_write, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_usb_status, "I", "");
SYSCTL_INT(_hw, OID_AUTO, usb_status, CTLFLAG_RW, &usb_status, 0, "");

// Model names by the name-table id of the operations table.
struct whost_name {
	uint16_t id;
	const char *name;
};
// The search in select_re_name depends on the order: 362 must stay first and the entry with id 0
// last, where it ends the scan and supplies the name for ids not listed.
static const struct whost_name whost_names_table[] = {
	{362, "PC-RE"},
	{1332, "zt1100-48p"}, {1333, "zt1100-48t"}, {1334, "zt1100-24p"}, {1335, "zt1100-24t"},
	{1357, "zt1100-c-12t"}, {1358, "zt1100-c-12p"}, {1360, "zt1100-24t-dc"},
	{2539, "zt1400-48p"}, {2540, "zt1400-48t"}, {2541, "zt1400-24p"}, {2542, "zt1400-24t"},
	{2543, "zt1400-48-bf"}, {2544, "zt1400-24-dc"},
	{0, "unknown"},
};

void select_re_name(uint16_t board_id)
{
	const struct whost_name *e = &whost_names_table[0];
	// The scan starts at the second row, so 362 is handled by the initial value of e. The result
	// replaces whatever name board_match stored.
	if (board_id != 362) {
		for (e = &whost_names_table[1]; e->id != 0 && e->id != board_id; e++)
			;
	}
	strlcpy(re_name, e->name, sizeof(re_name));
	if (bootverbose)
		printf("%s: %s\n", "select_re_name", re_name);
}
