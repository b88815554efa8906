// Stack-port tables of the boards, picked by routing-engine type.
#include "sys/netdevrt/kchassis_platform.h"
#include "sys/sys/platform_hooks.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/systm.h"

int kchassis_lc_slot_id;
int kchassis_zre_nw_modules;

namespace {

struct pg_row {
	int8_t dev, module, is_trunk, trunk;
	uint8_t nports;
	uint8_t ports[4][2];
	int8_t peer;
	uint8_t stack;
};

// Every table is built once from its rows; the records are large and
// mostly zero, so they are not spelled out.
constexpr uint32_t MAX_GROUPS = 18;
struct pg_table {
	const pg_row *rows;
	uint32_t n;
	struct kchassis_port_group built[MAX_GROUPS];
	bool ready;
};

const pg_row pemra[] = { { 0, 0, 0, -1, 1, { { 0, 0 } }, -1, 1 } };
const pg_row quintor_48[] = {
	{ 0, 0, 1, 1, 3, { { 0, 24 }, { 0, 25 }, { 0, 26 } }, 1, 0 },
	{ 1, 0, 1, 1, 3, { { 1, 26 }, { 1, 27 }, { 1, 25 } }, 0, 0 },
};
const pg_row morvy_24[] = {
	{ 1, 0, 1, 1, 2, { { 1, 26 }, { 1, 27 } }, -1, 1 },
	{ 1, 0, 1, 2, 2, { { 1, 24 }, { 1, 25 } }, 2, 0 },
	{ 0, 0, 1, 1, 2, { { 0, 27 }, { 0, 26 } }, 1, 0 },
	{ 0, 0, 1, 2, 2, { { 0, 24 }, { 0, 25 } }, -1, 1 },
};
const pg_row morvy_48[] = {
	{ 0, 0, 1, 1, 2, { { 0, 26 }, { 0, 27 } }, -1, 1 },
	{ 0, 0, 1, 2, 2, { { 0, 24 }, { 0, 25 } }, 3, 0 },
	{ 2, 0, 1, 1, 2, { { 2, 27 }, { 2, 26 } }, 4, 0 },
	{ 2, 0, 1, 2, 2, { { 2, 24 }, { 2, 25 } }, 1, 0 },
	{ 1, 0, 1, 1, 2, { { 1, 25 }, { 1, 24 } }, 2, 0 },
	{ 1, 0, 1, 2, 2, { { 1, 26 }, { 1, 27 } }, -1, 1 },
};
const pg_row zt2700_re[] = { { 0, 0, 0, 0, 1, { { 255, 255 } }, 0, 1 } };
const pg_row dremla_48[] = {
	{ 0, 0, 1, 1, 2, { { 0, 24 }, { 0, 25 } }, 1, 0 },
	{ 1, 0, 1, 1, 2, { { 1, 27 }, { 1, 26 } }, 0, 0 },
};
const pg_row zt_zre[] = {
	{ 0, 0, 0, 0, 1, { { 255, 0 } }, 0, 1 },
	{ 0, 1, 0, 0, 1, { { 255, 0 } }, 0, 1 },
	{ 0, 1, 0, 0, 1, { { 255, 1 } }, 0, 1 },
	{ 0, 1, 0, 0, 1, { { 255, 2 } }, 0, 1 },
	{ 0, 1, 0, 0, 1, { { 255, 3 } }, 0, 1 },
	{ 0, 2, 0, 0, 1, { { 255, 0 } }, 0, 1 },
	{ 0, 2, 0, 0, 1, { { 255, 1 } }, 0, 1 },
	{ 0, 2, 0, 0, 1, { { 255, 2 } }, 0, 1 },
	{ 0, 2, 0, 0, 1, { { 255, 3 } }, 0, 1 },
};
#define SINGLES                                                                                              \
	{ 0, 0, 0, -1, 1, { { 0, 52 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 2 } }, -1, 0 },                    \
	    { 0, 0, 0, -1, 1, { { 0, 32 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 18 } }, -1, 0 },               \
	    { 0, 0, 0, -1, 1, { { 0, 36 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 22 } }, -1, 0 },               \
	    { 0, 0, 0, -1, 1, { { 0, 56 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 6 } }, -1, 0 },                \
	    { 0, 0, 0, -1, 1, { { 0, 54 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 8 } }, -1, 0 },                \
	    { 0, 0, 0, -1, 1, { { 0, 38 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 20 } }, -1, 0 },               \
	    { 0, 0, 0, -1, 1, { { 0, 34 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 16 } }, -1, 0 },               \
	    { 0, 0, 0, -1, 1, { { 0, 50 } }, -1, 0 }, { 0, 0, 0, -1, 1, { { 0, 4 } }, -1, 0 }
const pg_row zt25xx_combo_cb[] = {
	{ 0, 0, 1, 1, 2, { { 0, 40 }, { 0, 58 } }, -1, 0 },
	{ 0, 0, 1, 2, 2, { { 0, 10 }, { 0, 24 } }, -1, 0 },
	SINGLES,
};
const pg_row zt25xx_wvkb[] = {
	{ 0, 0, 1, 1, 4, { { 0, 10 }, { 0, 24 }, { 0, 40 }, { 0, 58 } }, -1, 0 },
	SINGLES,
};
#undef SINGLES
const pg_row zt25xx_combo_fpc[] = {
	{ 0, 0, 1, 1, 2, { { 0, 24 }, { 0, 25 } }, -1, 0 },
	{ 1, 0, 1, 1, 2, { { 1, 26 }, { 1, 27 } }, -1, 0 },
};
const pg_row zt25xx[] = {
	{ 0, 0, 1, 1, 2, { { 0, 26 }, { 0, 27 } }, -1, 0 },
	{ 1, 0, 1, 1, 2, { { 1, 24 }, { 1, 25 } }, -1, 0 },
};

#define TABLE(name, rows) pg_table name = { rows, sizeof(rows) / sizeof(rows[0]), {}, false }
TABLE(pemra_vc_ports, pemra);
TABLE(quintor_48_vc_ports, quintor_48);
TABLE(morvy_24_vc_ports, morvy_24);
TABLE(morvy_48_vc_ports, morvy_48);
TABLE(zt2700_re_vc_ports, zt2700_re);
TABLE(dremla_48_vc_ports, dremla_48);
TABLE(kelpra_48_vc_ports, dremla_48);
TABLE(zt_zre_vc_ports, zt_zre);
TABLE(zt25xx_combo_cb_vc_ports, zt25xx_combo_cb);
TABLE(zt25xx_wvkb_vc_ports, zt25xx_wvkb);
TABLE(zt25xx_combo_fpc_vc_ports, zt25xx_combo_fpc);
TABLE(zt25xx_vc_ports, zt25xx);
#undef TABLE
pg_table empty_vc_ports = { nullptr, 0, {}, true };

const struct kchassis_port_group *groups(pg_table *t)
{
	if (!t->ready) {
		for (uint32_t i = 0; i < t->n; i++) {
			const pg_row &r = t->rows[i];
			struct kchassis_port_group &g = t->built[i];
			g.local_device = r.dev;
			g.module = r.module;
			g.route.is_trunk = (uint8_t)r.is_trunk;
			g.route.trunk_id = (uint32_t)(int32_t)r.trunk;
			g.route.port_count = r.nports;
			for (uint32_t p = 0; p < r.nports; p++) {
				g.route.ports[p].dev_num = r.ports[p][0];
				g.route.ports[p].port_num = r.ports[p][1];
			}
			g.peer_group = r.peer;
			g.stack_port = r.stack;
		}
		t->ready = true;
	}
	return t->built;
}

bool in(uint32_t t, uint32_t lo, uint32_t hi) { return t >= lo && t <= hi; }

// The table of a routing-engine type and its number of groups and devices.
pg_table *board_table(uint32_t *ngroups, uint32_t *ndevices)
{
	uint32_t t = kchassis_get_re_type();
	*ndevices = 1;
	pg_table *tb = nullptr;
	if (t == 0 || in(t, 73, 77) || t == 82 || t == 83 || t == 131 || t == 132 || in(t, 168, 169) ||
	    in(t, 172, 173))
		tb = &pemra_vc_ports;
	else if (t == 32 || t == 33)
		tb = &empty_vc_ports;
	else if (t == 34 || t == 35)
		tb = &quintor_48_vc_ports, *ndevices = 2;
	else if (in(t, 36, 38) || t == 114)
		tb = &morvy_24_vc_ports, *ndevices = 2;
	else if (t == 39 || t == 40 || t == 113)
		tb = &morvy_48_vc_ports, *ndevices = 3;
	else if (t == 41 || t == 42) {
		uint32_t pm = kchassis_get_product_model();
		tb = pm == 140 || pm == 141 ? nullptr : &zt2700_re_vc_ports;
	} else if (in(t, 43, 45) || t == 84 || t == 85 || in(t, 93, 100) || t == 106 || t == 107 || t == 111 ||
	    t == 112)
		tb = &empty_vc_ports;
	else if (t == 67 || t == 68 || t == 121)
		tb = &empty_vc_ports;
	else if (t == 69 || t == 70)
		tb = &dremla_48_vc_ports, *ndevices = 2;
	else if (t == 80) {
		tb = &zt_zre_vc_ports;
		uint32_t n = 4 * (uint32_t)kchassis_get_zre_nw_modules() + 1;
		*ngroups = n > 9 ? 9 : n;
		return tb;
	} else if (t == 90)
		tb = kchassis_get_combo_presence() != 0 ? &zt25xx_combo_cb_vc_ports : &zt25xx_wvkb_vc_ports;
	else if (t == 91 || t == 92 || t == 159) {
		int lc = kchassis_get_lc_slot_id();
		tb = lc == 4 || lc == 5 ? &zt25xx_combo_fpc_vc_ports : &zt25xx_vc_ports;
		*ndevices = 2;
	} else if (in(t, 115, 116) || t == 119 || in(t, 122, 123) || in(t, 129, 130))
		tb = &empty_vc_ports;
	else if (in(t, 117, 118) || t == 120)
		tb = &kelpra_48_vc_ports, *ndevices = 2;
	*ngroups = tb != nullptr ? tb->n : 0;
	return tb;
}

struct kchassis_devrt_entry zt_chassis_fpc_non_vc_devrt_entries[2];
bool defaults_ready;

} // namespace

uint32_t kchassis_get_re_type(void) { return qzv_re_type; }
uint32_t kchassis_get_product_model(void) { return qzv_product_type; }
int kchassis_is_vc_enabled(void) { return qzv_vc_enabled; }
int kchassis_get_combo_presence(void) { return 0; }
int kchassis_get_vc_module_presence(void) { return 0; }
int kchassis_get_lc_slot_id(void) { return kchassis_lc_slot_id; }
int kchassis_get_zre_nw_modules(void) { return kchassis_zre_nw_modules; }

int kchassis_extract_platform_info(const struct kchassis_port_group **port_info, uint32_t *num_ports,
    uint32_t *num_devices)
{
	DEVRT_ASSERT(port_info && num_ports && num_devices);
	pg_table *t = board_table(num_ports, num_devices);
	*port_info = t != nullptr ? groups(t) : nullptr;
	return 0;
}

int kchassis_is_reserved_vcp_trunk(int32_t device, int32_t trunk)
{
	if (trunk == -1)
		return 0;
	const struct kchassis_port_group *g;
	uint32_t n, ndev;
	kchassis_extract_platform_info(&g, &n, &ndev);
	for (uint32_t i = 0; g != nullptr && i < n; i++)
		if (g[i].local_device == device && (int32_t)g[i].route.trunk_id == trunk)
			return 1;
	return 0;
}

int kchassis_extract_devrt_entries(const struct kchassis_devrt_entry **entries, uint32_t *count)
{
	uint32_t t = kchassis_get_re_type();
	bool fpc = in(t, 43, 45) || t == 84 || t == 85 || in(t, 90, 100) || t == 106 || t == 107 || t == 111 ||
	    t == 112 || t == 159;
	if (!fpc || kchassis_is_vc_enabled()) {
		*entries = nullptr;
		*count = 0;
		return 0;
	}
	if (!defaults_ready) {
		struct kchassis_devrt_entry *e = zt_chassis_fpc_non_vc_devrt_entries;
		e[0].key = { 0, 0 };
		e[0].info.member_mode = DEVRT_MODE_MASTER;
		e[1].key = { 0, 255 };
		e[1].info.is_marker = 1;
		e[1].info.remote_sysid = marker_sysid;
		defaults_ready = true;
	}
	*entries = zt_chassis_fpc_non_vc_devrt_entries;
	*count = 2;
	return 0;
}

uint32_t kchassis_get_global_device_id(uint32_t member, uint32_t device)
{
	uint32_t t = kchassis_get_re_type();
	if (in(t, 32, 40) || in(t, 67, 70) || t == 72 || in(t, 113, 123) || t == 129 || t == 130)
		return member * 3 + device;
	return member + device;
}

int kchassis_get_re_slotid(void) { return qzv_re_slotid; }

namespace {

constexpr uint32_t ALL = 0xffffffffu;

// Ports 0 to 19 of the control board's device 0: each may send to every
// port but the four board links, 8 and 10 to a fixed few, 9 and 11 nowhere.
constexpr struct kchassis_egress_filter_entry wvkb_entry(uint32_t port)
{
	if (port == 8 || port == 10)
		return { 0, port, 0x04000001u, 0x00010400u };
	if (port == 9 || port == 11)
		return { 0, port, 0, 0 };
	return { 0, port, ALL, ALL };
}
constexpr struct kchassis_egress_filter_entry fpc_entry(uint32_t device, uint32_t port)
{
	return { device, port, 0x00ffffffu, 0 };
}

const struct kchassis_egress_filter_entry vc_zt25xx_wvkb_egress_filter_table[] = {
	wvkb_entry(0), wvkb_entry(1), wvkb_entry(2), wvkb_entry(3), wvkb_entry(4), wvkb_entry(5), wvkb_entry(6),
	wvkb_entry(7), wvkb_entry(8), wvkb_entry(9), wvkb_entry(10), wvkb_entry(11), wvkb_entry(12), wvkb_entry(13),
	wvkb_entry(14), wvkb_entry(15), wvkb_entry(16), wvkb_entry(17), wvkb_entry(18), wvkb_entry(19),
};
#define FPC_ROW(d)                                                                                       \
	fpc_entry(d, 0), fpc_entry(d, 1), fpc_entry(d, 2), fpc_entry(d, 3), fpc_entry(d, 4), fpc_entry(d, 5),   \
	    fpc_entry(d, 6), fpc_entry(d, 7), fpc_entry(d, 8), fpc_entry(d, 9), fpc_entry(d, 10), fpc_entry(d, 11), \
	    fpc_entry(d, 12), fpc_entry(d, 13), fpc_entry(d, 14), fpc_entry(d, 15), fpc_entry(d, 16),               \
	    fpc_entry(d, 17), fpc_entry(d, 18), fpc_entry(d, 19)
const struct kchassis_egress_filter_entry vc_zt25xx_fpc_egress_filter_table[] = { FPC_ROW(0), FPC_ROW(1) };
#undef FPC_ROW
static_assert(sizeof(vc_zt25xx_wvkb_egress_filter_table) / sizeof(vc_zt25xx_wvkb_egress_filter_table[0]) == 20);
static_assert(sizeof(vc_zt25xx_fpc_egress_filter_table) / sizeof(vc_zt25xx_fpc_egress_filter_table[0]) == 40);

const struct kchassis_egress_filter_entry vc_zt25xx_wvkb_egress_filter_entry_cb0[] = {
	{ 0, 10, ALL, ALL }, { 0, 11, ALL, ALL } };
const struct kchassis_egress_filter_entry vc_zt25xx_wvkb_egress_filter_entry_cb1[] = {
	{ 0, 8, ALL, ALL }, { 0, 9, ALL, ALL } };
const struct kchassis_egress_filter_entry vc_zt25xx_wvkb_egress_filter_entry_default[] = {
	wvkb_entry(8), wvkb_entry(9), wvkb_entry(10), wvkb_entry(11) };

// The control board's ports: the four board links map to the two line
// cards, the others to front-panel targets.
constexpr uint8_t wvkb_targets[20] = { 52, 2, 32, 18, 36, 22, 56, 6, 1, 2, 1, 2, 54, 8, 38, 20, 34, 16, 50, 4 };
constexpr struct kchassis_devmap_entry wvkb_map(uint8_t port)
{
	bool link = port >= 8 && port <= 11;
	return { 0, port, 0xff, (uint8_t)(link ? 1 : 0), wvkb_targets[port] };
}
const struct kchassis_devmap_entry kchassis_zt25xx_wvkb_devmap_table[] = {
	wvkb_map(0), wvkb_map(1), wvkb_map(2), wvkb_map(3), wvkb_map(4), wvkb_map(5), wvkb_map(6),
	wvkb_map(7), wvkb_map(8), wvkb_map(9), wvkb_map(10), wvkb_map(11), wvkb_map(12), wvkb_map(13),
	wvkb_map(14), wvkb_map(15), wvkb_map(16), wvkb_map(17), wvkb_map(18), wvkb_map(19),
};
#define FPC_MAP(d)                                                                                            \
	{ d, 0, 0xff, 1, 1 }, { d, 1, 0xff, 1, 1 }, { d, 2, 0xff, 1, 1 }, { d, 3, 0xff, 1, 1 }, { d, 4, 0xff, 1, 1 }, \
	    { d, 5, 0xff, 1, 1 }, { d, 6, 0xff, 1, 1 }, { d, 7, 0xff, 1, 1 }, { d, 8, 0xff, 1, 1 },                \
	    { d, 9, 0xff, 1, 1 }, { d, 10, 0xff, 1, 1 }, { d, 11, 0xff, 1, 1 }, { d, 12, 0xff, 1, 1 },             \
	    { d, 13, 0xff, 1, 1 }, { d, 14, 0xff, 1, 1 }, { d, 15, 0xff, 1, 1 }, { d, 16, 0xff, 1, 1 },            \
	    { d, 17, 0xff, 1, 1 }, { d, 18, 0xff, 1, 1 }, { d, 19, 0xff, 1, 1 }
const struct kchassis_devmap_entry kchassis_zt25xx_fpc_devmap_table[] = { FPC_MAP(0), FPC_MAP(1) };
#undef FPC_MAP
static_assert(sizeof(kchassis_zt25xx_fpc_devmap_table) / sizeof(kchassis_zt25xx_fpc_devmap_table[0]) == 40);

const struct kchassis_nonttp_port zt2700_re_nonttp_portset[] = { { "me", 0, 0, KCHASSIS_RE_SLOT } };
const struct kchassis_nonttp_port zt_zre_nonttp_portset_nw0[] = { { "em", 0, 0, 0 } };
const struct kchassis_nonttp_port zt_zre_nonttp_portset_nw1[] = {
	{ "em", 4, 0, 0 }, { "em", 3, 1, 0 }, { "em", 2, 1, 1 }, { "em", 1, 1, 2 }, { "em", 0, 1, 3 } };
const struct kchassis_nonttp_port zt_zre_nonttp_portset_nw2[] = { { "em", 8, 0, 0 }, { "em", 3, 1, 0 },
	{ "em", 2, 1, 1 }, { "em", 1, 1, 2 }, { "em", 0, 1, 3 }, { "em", 7, 2, 0 }, { "em", 6, 2, 1 },
	{ "em", 5, 2, 2 }, { "em", 4, 2, 3 } };

template <typename T, size_t N>
constexpr uint32_t count_of(const T (&)[N])
{
	return (uint32_t)N;
}

bool fpc_pair(uint32_t t) { return t == 91 || t == 92 || t == 159; }

} // namespace

int kchassis_extract_egress_filter_table(const struct kchassis_egress_filter_entry **table, uint8_t *count)
{
	uint32_t t = kchassis_get_re_type();
	if (t == 90) {
		*table = vc_zt25xx_wvkb_egress_filter_table;
		*count = (uint8_t)count_of(vc_zt25xx_wvkb_egress_filter_table);
		return 0;
	}
	if (fpc_pair(t)) {
		*table = vc_zt25xx_fpc_egress_filter_table;
		*count = (uint8_t)count_of(vc_zt25xx_fpc_egress_filter_table);
		return 0;
	}
	return -1;
}

int kchassis_extract_egress_filter_modify_entry(const struct kchassis_egress_filter_entry **entries, uint8_t *count,
    int kind)
{
	switch (kind) {
	case 0:
		*entries = vc_zt25xx_wvkb_egress_filter_entry_default;
		*count = (uint8_t)count_of(vc_zt25xx_wvkb_egress_filter_entry_default);
		break;
	case 1:
		*entries = vc_zt25xx_wvkb_egress_filter_entry_cb0;
		*count = (uint8_t)count_of(vc_zt25xx_wvkb_egress_filter_entry_cb0);
		break;
	case 2:
		*entries = vc_zt25xx_wvkb_egress_filter_entry_cb1;
		*count = (uint8_t)count_of(vc_zt25xx_wvkb_egress_filter_entry_cb1);
		break;
	default:
		break;
	}
	return 0;
}

int kchassis_extract_platform_devmap(const struct kchassis_devmap_entry **dev_map_info, uint32_t *num_entries)
{
	DEVRT_ASSERT(dev_map_info && num_entries);
	uint32_t t = kchassis_get_re_type();
	if (t == 90) {
		*dev_map_info = kchassis_zt25xx_wvkb_devmap_table;
		*num_entries = count_of(kchassis_zt25xx_wvkb_devmap_table);
		return 0;
	}
	if (fpc_pair(t)) {
		*dev_map_info = kchassis_zt25xx_fpc_devmap_table;
		*num_entries = count_of(kchassis_zt25xx_fpc_devmap_table);
		return 0;
	}
	*dev_map_info = nullptr;
	*num_entries = 0;
	return 1;
}

int kchassis_extract_nonttp_ports(const struct kchassis_nonttp_port **table)
{
	uint32_t t = kchassis_get_re_type();
	if (t == 41 || t == 42) {
		uint32_t pm = kchassis_get_product_model();
		if (pm == 140 || pm == 141)
			return 0;
		*table = zt2700_re_nonttp_portset;
		return (int)count_of(zt2700_re_nonttp_portset);
	}
	if (t == 80) {
		int nw = kchassis_get_zre_nw_modules();
		if (nw <= 0) {
			*table = zt_zre_nonttp_portset_nw0;
			return (int)count_of(zt_zre_nonttp_portset_nw0);
		}
		if (nw == 1) {
			*table = zt_zre_nonttp_portset_nw1;
			return (int)count_of(zt_zre_nonttp_portset_nw1);
		}
		*table = zt_zre_nonttp_portset_nw2;
		return (int)count_of(zt_zre_nonttp_portset_nw2);
	}
	return 0;
}

const struct kchassis_nonttp_port *kchassis_get_nonttp_from_picport(uint32_t module, uint32_t slot)
{
	const struct kchassis_nonttp_port *t = nullptr;
	int n = kchassis_extract_nonttp_ports(&t);
	for (int i = 0; t != nullptr && i < n; i++) {
		uint32_t s = t[i].slot == KCHASSIS_RE_SLOT ? (uint32_t)kchassis_get_re_slotid() : t[i].slot;
		if (t[i].module == module && s == slot)
			return &t[i];
	}
	return nullptr;
}

const struct kchassis_nonttp_port *kchassis_get_nonttp_from_real_ifd(const char *name)
{
	const struct kchassis_nonttp_port *t = nullptr;
	int n = kchassis_extract_nonttp_ports(&t);
	for (int i = 0; name != nullptr && t != nullptr && i < n; i++) {
		size_t pl = strlen(t[i].prefix);
		if (strncmp(name, t[i].prefix, pl) != 0)
			continue;
		// The unit as "%d" reads it: an optional sign, then digits.
		const char *p = name + pl;
		bool neg = *p == '-';
		if (*p == '-' || *p == '+')
			p++;
		if (*p < '0' || *p > '9')
			continue;
		int64_t v = 0;
		for (; *p >= '0' && *p <= '9' && v <= 0x7fffffff; p++)
			v = v * 10 + (*p - '0');
		if (!neg && v == (int64_t)t[i].unit)
			return &t[i];
	}
	return nullptr;
}
