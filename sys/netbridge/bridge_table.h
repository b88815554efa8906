#ifndef _NETBRIDGE_BRIDGE_TABLE_H_
#define _NETBRIDGE_BRIDGE_TABLE_H_

// What the bridge (family 55) and VLAN-member (family 56) tables share:
// the table operation that gives a new table its permanent next hops, its
// route procedures and its default route, and the family's registration.
#include "sys/sys/types.h"

struct rtb;
struct route_procs;
struct iff_procs_t;
struct iff_t;
struct rt_qual;

// Table operation body; with_recv also makes the receive next hop. The
// table's local family gets null_procs, through which routes ask for the
// table's own next hops. root_data (M_RTDATA, consumed; may be null) is
// the default route's data.
int bridge_table_setup(struct rtb *rtb, int op, uint8_t type, const struct route_procs *procs,
    const struct iff_procs_t *null_procs, bool with_recv, const char *who, struct rt_qual *root_data = nullptr);
// Registers a family's tables and makes its default table 0 (a failure
// stops the system, naming who).
void bridge_table_family_init(uint8_t af, int (*op)(struct rtb *, int, uint8_t, uint8_t), const char *who);
struct rtentry;

// Route flag of a membership or spanning-tree state route the master has
// taken back: still in its table until every client has read its delete.
inline constexpr uint32_t BRIDGE_RTF_DELETED = 0x20;
bool bridge_rt_is_deleted(const struct rtentry *rt);
// Removes the routes of table family af (in the family's table id) whose
// keys begin with the family's unit index: the unit's memberships or
// spanning-tree states. A backup deletes them; the master tells the
// clients and marks them deleted, and each goes once its delete is read.
// 0, or ENOENT without family, unit or table.
int bridge_iff_routes_delete(uint8_t af, struct iff_t *iff);

#endif
