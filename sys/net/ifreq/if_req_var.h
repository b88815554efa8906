#ifndef _NET_IF_REQ_VAR_H_
#define _NET_IF_REQ_VAR_H_

// Pieces shared by the request functions of devices, units, families,
// addresses and circuits.
#include "sys/net/ifreq/if_req.h"

extern int ifstate_unconsumed_obj_debug;
extern int if_req_trace;   // traces the not-up-yet decisions of unit requests

namespace ifreq {

bool is_rep();
bool gen_debug();
uint32_t product_type();

// Rights of the current request's socket; false refuses.
bool op_ok(int scope, int op);
bool sync_op_ok(int scope, int op, void *obj, int type);
bool filter_sync(void *obj, int type);

int ifd_scope(const struct ifd_t *ifd);
int ifl_scope(const struct ifl_t *ifl);
int iff_scope(const struct iff_t *iff);

// The request information of one request: unpacked from the items into a
// zeroed array, hung on the current context while it lives.
template <uint32_t N> struct addi {
	struct if_obj_entry e[N];
};
void addi_fill(struct if_obj_entry *array, uint32_t n, const struct if_info_item *items,
    uint32_t nitems);
void addi_hook(struct if_obj_entry *array, uint32_t n, uint32_t type = 0);
void addi_unhook();
// Writes the master's generation (id gen_id) and zero (id zero_id); false
// when the request carried none.
bool addi_set_gen(struct if_obj_entry *array, uint32_t n, uint32_t type, uint32_t gen_id,
    uint32_t zero_id, uint32_t gen);
// Hooks for as long as it lives.
class addi_scope {
public:
	addi_scope() = default;
	~addi_scope() { if (hooked_) addi_unhook(); }
	void hook(struct if_obj_entry *a, uint32_t n, uint32_t type = 0) { addi_hook(a, n, type); hooked_ = true; }
	void unhook() { if (hooked_) addi_unhook(); hooked_ = false; }
	addi_scope(const addi_scope &) = delete;
	addi_scope &operator=(const addi_scope &) = delete;

private:
	bool hooked_ = false;
};

bool has_item(const struct if_info_item *items, uint32_t n, uint32_t type, uint32_t *value);

// Unconsumed deletes: the veto before an add (0: go on) and the hand-over
// of a new object's ifstate record after it.
int unconsumed_veto(int kind, const char *name, uint32_t unit, uint8_t af, const char *fmt,
    const char *objname);
// True when the pending-delete bit was set and the debug knob asks for
// the line.
bool unconsumed_update(int kind, const char *name, uint32_t unit, uint8_t af, void *ifstate);
int unconsumed_reset(int kind, const char *name, uint32_t unit, uint8_t af);

// A request name bounded by its field: the length used, at most 60.
uint32_t name_len(uint32_t len, const char *name);

void svc_drv_tell(struct ifl_t *ifl, int op);

} // namespace ifreq

#endif
