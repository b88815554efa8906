#ifndef _NETPFE_IF_PFE_AGG_PTREE_H_
#define _NETPFE_IF_PFE_AGG_PTREE_H_

// The bundle-name tree: by bundle unit name ("ae0.0"), the member links
// that asked for the bundle, whether the bundle took each, and the peers
// told of the bundle and of each link. A member names its bundle before
// the unit may exist, so nodes outlive the bundle unit itself.
//
// Locks: none of its own; the configuration path, the next-hop download
// and the peer cleanup serialise their use of it (Giant).
#include "sys/net/tree/patricia.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/types.h"

struct ifl_t;
struct iff_t;
struct bit_vector;

inline constexpr uint32_t AGG_BNAME_MAX = 18;   // a bundle family holds at most this much name
inline constexpr int AGG_PTREE_ADD = 1;
inline constexpr int AGG_PTREE_DELETE = 3;

struct agg_blink {
	struct ifl_t *bl_ifl;          // member unit; null: slot free
	uint32_t bl_attached;          // 1 once the bundle took the link
	struct bit_vector *bl_peers;   // peers told of the link
};

struct agg_bnode {
	struct patnode patnode;
	char bn_name[AGG_BNAME_MAX + 1];   // the key; NUL-terminated
	struct agg_blink bn_links[AGG_MAX_LINKS];
	struct bit_vector *bn_peers;   // peers told of the bundle unit
	uint8_t bn_lp_pending;         // link-protection state to start the bundle in
};

extern struct patroot agg_ptree_root;
extern uint8_t agg_ptree_initialized;

// 1 success, 0 failure, as the tree code has it.
int agg_ptree_create_bnode(const char *name);
int agg_ptree_destroy_bnode(const char *name);
int agg_ptree_bundle(const char *name, int op);
struct agg_bnode *agg_get_bnode_from_name(const char *name);
int agg_ptree_handle_link(const char *name, struct ifl_t *member, int op);
void agg_ptree_mark_link_bundled(struct ifl_t *member, const char *name, uint32_t value);
// A peer went away: its bit leaves every bundle's and link's vector.
void agg_ptree_adjust_state(uint32_t peer_index);

// The bundle name a member's bundle family carries (not NUL-terminated)
// and its length, or null.
const char *agg_get_bundle_name(struct ifl_t *member, uint8_t *len);
const char *agg_get_bundle_name_iff(struct iff_t *family, uint8_t *len);
// The length byte of the bundle name a member unit's family carries:
// cleared (set 0), or with set 1 the name's string length unless the
// family is never announced. Families of other kinds are left alone.
void if_pfe_agg_adjust_namelen(struct ifl_t *member, int set);
// The same name NUL-terminated in out; false when the member names none.
bool agg_copy_bundle_name(struct ifl_t *member, char out[AGG_BNAME_MAX + 1]);

#endif
