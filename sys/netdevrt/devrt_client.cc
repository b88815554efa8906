// Client ids, the client tree of every event kind, and delivery: every
// registered client once per event, in ascending client id.
#include "sys/netdevrt/devrt_var.h"

// The client tree of every event kind.
struct patroot devrt_table_client_list, devrt_table_pre_sanity_client_list, devrt_entry_msg_client_list,
    devrt_table_change_info_client_list, devrt_master_client_list, devrt_backup_client_list, devrt_member_client_list,
    devrt_self_member_client_list, devrt_self_member_mode_client_list, devrt_self_mode_active_client_list,
    local_device_client_list, devrt_ifd_client_list, devrt_ifl_client_list, devrt_ifd_port_client_list,
    vcp_trunk_table_client_list, devrt_gencfg_vc_client_list;

namespace {

bool client_init_done;
uint32_t devrt_clients[255];

PATNODE_TO_STRUCT(node2client, struct devrt_client, dc_node)

enum kind {
	K_TABLE,
	K_PRE_SANITY,
	K_ENTRY_MSG,
	K_CHANGE_INFO,
	K_MASTER,
	K_BACKUP,
	K_MEMBER,
	K_SELF_MEMBER,
	K_SELF_MODE,
	K_SELF_ACTIVE,
	K_LOCAL_DEVICE,
	K_IFD,
	K_IFL,
	K_IFD_PORT,
	K_VTRUNK,
	K_GENCFG,
	K_COUNT,
};
struct patroot *const trees[K_COUNT] = {
	&devrt_table_client_list,
	&devrt_table_pre_sanity_client_list,
	&devrt_entry_msg_client_list,
	&devrt_table_change_info_client_list,
	&devrt_master_client_list,
	&devrt_backup_client_list,
	&devrt_member_client_list,
	&devrt_self_member_client_list,
	&devrt_self_member_mode_client_list,
	&devrt_self_mode_active_client_list,
	&local_device_client_list,
	&devrt_ifd_client_list,
	&devrt_ifl_client_list,
	&devrt_ifd_port_client_list,
	&vcp_trunk_table_client_list,
	&devrt_gencfg_vc_client_list,
};

bool id_valid(uint32_t cid) { return cid <= 254; }
bool id_present(uint32_t cid) { return devrt_clients[cid] != 0; }

void check_id(uint32_t cid)
{
	DEVRT_ASSERT_TEXT(id_valid(cid) && id_present(cid),
	    "(devrt_client_id_is_valid(cid) && devrt_client_id_is_present(cid))");
}

struct devrt_client *find(struct patroot *tree, uint32_t cid)
{
	return node2client(patricia_get(tree, sizeof(cid), &cid));
}

// The event's values, packed for the walk.
struct ev {
	uint32_t op;
	uint32_t a, b;
	int32_t mode;
	const void *p1, *p2;
	void *obj;
};

void need(const void *fn, const char *what)
{
	if (fn == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
}

#define DELIVER(name, member, call)                                        \
	int name(struct devrt_client *c, void *arg, void *)                \
	{                                                                  \
		auto *e = static_cast<struct ev *>(arg);                   \
		(void)e;                                                   \
		need((const void *)c->func.member, "(func." #member ")"); \
		(void)(call);                                              \
		return 1;                                                  \
	}
DELIVER(d_entry, dentry_cb_fn, c->func.dentry_cb_fn(e->op, static_cast<struct devrt_entry *>(e->obj), c->ctx))
DELIVER(d_entry_msg, dentry_msg_cb_fn,
    c->func.dentry_msg_cb_fn(e->op, static_cast<const struct devrt_key *>(e->p1),
	static_cast<const struct devrt_info *>(e->p2), c->ctx))
DELIVER(d_change_info, dchange_info_cb_fn,
    c->func.dchange_info_cb_fn(static_cast<const struct devrt_change_info *>(e->p1), c->ctx))
DELIVER(d_master, dmaster_cb_fn, c->func.dmaster_cb_fn((uint8_t)e->a, c->ctx))
DELIVER(d_backup, dbackup_cb_fn, c->func.dbackup_cb_fn((uint8_t)e->a, c->ctx))
DELIVER(d_member, dmember_cb_fn, c->func.dmember_cb_fn(e->op, e->a, e->mode, c->ctx))
DELIVER(d_self_mode, dself_mode_cb_fn, c->func.dself_mode_cb_fn((int32_t)e->a, (int32_t)e->b, c->ctx))
DELIVER(d_self_active, dself_active_cb_fn, c->func.dself_active_cb_fn((uint8_t)e->a, c->ctx))
DELIVER(d_ldevice, ldevice_cb_fn, c->func.ldevice_cb_fn((uint8_t)e->a, (uint16_t)e->b, c->ctx))
DELIVER(d_ifd, difd_cb_fn, c->func.difd_cb_fn(e->op, static_cast<struct devrt_ifd *>(e->obj), c->ctx))
DELIVER(d_ifl, difl_cb_fn, c->func.difl_cb_fn(static_cast<struct devrt_ifd *>(e->obj), e->a, c->ctx))
DELIVER(d_ifd_port, difd_port_cb_fn,
    c->func.difd_port_cb_fn(e->op, (uint8_t)e->a, (uint16_t)e->b, (uint8_t)e->mode, c->ctx))
DELIVER(d_vtrunk, vtrunk_cb_fn, c->func.vtrunk_cb_fn(e->op, e->a, (uint8_t)e->b, (uint8_t)e->mode, c->ctx))
DELIVER(d_gencfg, dgencfg_vc_cb_fn,
    c->func.dgencfg_vc_cb_fn(e->op, static_cast<const struct devrt_gencfg_vc_msg *>(e->p1), c->ctx))
#undef DELIVER

int d_self_member(struct devrt_client *c, void *arg, void *)
{
	auto *e = static_cast<struct ev *>(arg);
	need((const void *)c->func.dself_member_cb_fn, "(func.dself_member_cb_fn)");
	log(LOG_ERR, "%s nmember %d omember %d\n", "devrt_client_self_member_change_notify", (int)e->a, (int)e->b);
	c->func.dself_member_cb_fn(e->a, e->b, c->ctx);
	return 1;
}

void raise(enum kind k, int (*fn)(struct devrt_client *, void *, void *), struct ev e)
{
	devrt_client_table_walk(trees[k], fn, &e, nullptr);
}

} // namespace

void devrt_client_table_init(struct patroot *tree) { patricia_root_init(tree, false, 4, 0); }

int devrt_client_init(void)
{
	if (client_init_done)
		return 0;
	client_init_done = true;
	memset(devrt_clients, 0, sizeof(devrt_clients));
	for (struct patroot *t : trees)
		devrt_client_table_init(t);
	return 0;
}

int devrt_client_id_alloc(uint32_t *cid)
{
	for (uint32_t i = 0; i < 255; i++)
		if (devrt_clients[i] == 0) {
			devrt_clients[i] = 1;
			*cid = i;
			return 0;
		}
	*cid = DEVRT_CLIENT_NONE;
	return 1;
}

int devrt_client_id_free(uint32_t *cid)
{
	DEVRT_ASSERT_TEXT(id_valid(*cid) && id_present(*cid),
	    "(devrt_client_id_is_valid(*cid) && devrt_client_id_is_present(*cid))");
	devrt_clients[*cid] = 0;
	*cid = DEVRT_CLIENT_NONE;
	return 0;
}

int devrt_client_table_register(struct patroot *client_table, uint32_t cid, void *fn, void *ctx)
{
	check_id(cid);
	struct devrt_client *client = find(client_table, cid);
	DEVRT_ASSERT(client == ((void *)0));
	client = static_cast<struct devrt_client *>(devrt_malloc(sizeof(*client), "(client)"));
	client->cid = cid;
	client->func.any = fn;
	client->ctx = ctx;
	patricia_node_init_length(&client->dc_node, 4);
	DEVRT_ASSERT(patricia_add((client_table), (&client->dc_node)));
	return 0;
}

int devrt_client_table_unregister(struct patroot *client_table, uint32_t cid)
{
	check_id(cid);
	struct devrt_client *client = find(client_table, cid);
	DEVRT_ASSERT(client);
	DEVRT_ASSERT(patricia_delete((client_table), (&client->dc_node)));
	free(client, M_DEVRT);
	return 0;
}

struct devrt_client *devrt_client_iterate(struct patroot *tree, struct devrt_client *c)
{
	return node2client(patricia_find_next(tree, c != nullptr ? &c->dc_node : nullptr));
}

int devrt_client_table_walk(struct patroot *tree, int (*fn)(struct devrt_client *, void *, void *), void *a,
    void *b)
{
	return devrt_table_walk([tree](struct devrt_client *c) { return devrt_client_iterate(tree, c); }, fn, a, b);
}

#define KIND(k, reg, unreg, cbt)                                                            \
	int reg(uint32_t cid, cbt *fn, void *ctx)                                           \
	{                                                                                   \
		return devrt_client_table_register(trees[k], cid, (void *)fn, ctx);        \
	}                                                                                   \
	int unreg(uint32_t cid) { return devrt_client_table_unregister(trees[k], cid); }
KIND(K_TABLE, devrt_table_change_register, devrt_table_change_unregister, dentry_cb_fn)
KIND(K_PRE_SANITY, devrt_table_change_pre_sanity_register, devrt_table_change_pre_sanity_unregister, dentry_cb_fn)
KIND(K_ENTRY_MSG, devrt_entry_msg_register, devrt_entry_msg_unregister, dentry_msg_cb_fn)
KIND(K_CHANGE_INFO, devrt_table_change_info_register, devrt_table_change_info_unregister, dchange_info_cb_fn)
KIND(K_MASTER, devrt_master_change_register, devrt_master_change_unregister, dmaster_cb_fn)
KIND(K_BACKUP, devrt_backup_change_register, devrt_backup_change_unregister, dbackup_cb_fn)
KIND(K_MEMBER, devrt_member_change_register, devrt_member_change_unregister, dmember_cb_fn)
KIND(K_SELF_MEMBER, devrt_self_member_change_register, devrt_self_member_change_unregister, dself_member_cb_fn)
KIND(K_SELF_MODE, devrt_self_member_mode_change_register, devrt_self_member_mode_change_unregister,
    dself_mode_cb_fn)
KIND(K_SELF_ACTIVE, devrt_self_mode_active_change_register, devrt_self_mode_active_change_unregister,
    dself_active_cb_fn)
KIND(K_LOCAL_DEVICE, local_device_change_register, local_device_change_unregister, ldevice_cb_fn)
KIND(K_IFD, devrt_ifd_change_register, devrt_ifd_change_unregister, difd_cb_fn)
KIND(K_IFL, devrt_ifl_change_register, devrt_ifl_change_unregister, difl_cb_fn)
KIND(K_IFD_PORT, devrt_ifd_port_change_register, devrt_ifd_port_change_unregister, difd_port_cb_fn)
KIND(K_VTRUNK, vcp_trunk_table_change_register, vcp_trunk_table_change_unregister, vtrunk_cb_fn)
KIND(K_GENCFG, devrt_gencfg_vc_change_register, devrt_gencfg_vc_change_unregister, dgencfg_vc_cb_fn)
#undef KIND

static struct patroot *entry_tree(struct devrt_entry *entry_handle)
{
	DEVRT_ASSERT(entry_handle);
	struct patroot *devrt_entry_client_list = &entry_handle->devrt_entry_client_list;
	DEVRT_ASSERT(devrt_entry_client_list);
	return devrt_entry_client_list;
}

int devrt_entry_change_register(uint32_t cid, struct devrt_entry *entry, dentry_cb_fn *fn, void *ctx)
{
	return devrt_client_table_register(entry_tree(entry), cid, (void *)fn, ctx);
}

int devrt_entry_change_unregister(uint32_t cid, struct devrt_entry *entry)
{
	return devrt_client_table_unregister(entry_tree(entry), cid);
}

static struct devrt_client *table_registration(uint32_t cid)
{
	check_id(cid);
	struct devrt_client *client = find(trees[K_TABLE], cid);
	DEVRT_ASSERT(client);
	return client;
}

int devrt_table_change_set_notify_fn(uint32_t cid, dentry_cb_fn *fn)
{
	table_registration(cid)->func.dentry_cb_fn = fn;
	return 0;
}

int devrt_table_change_set_notify_ctx(uint32_t cid, void *ctx)
{
	table_registration(cid)->ctx = ctx;
	return 0;
}

void devrt_entry_change_notify_clients(uint32_t op, struct devrt_entry *entry_handle)
{
	DEVRT_ASSERT(entry_handle);
	struct ev e = {};
	e.op = op;
	e.obj = entry_handle;
	raise(K_TABLE, d_entry, e);
	devrt_client_table_walk(&entry_handle->devrt_entry_client_list, d_entry, &e, nullptr);
}

void devrt_entry_change_pre_sanity_notify_clients(uint32_t op, struct devrt_entry *entry)
{
	struct ev e = {};
	e.op = op;
	e.obj = entry;
	raise(K_PRE_SANITY, d_entry, e);
}

void devrt_entry_msg_notify_clients(uint32_t op, const struct devrt_key *key, const struct devrt_info *info)
{
	struct ev e = {};
	e.op = op;
	e.p1 = key;
	e.p2 = info;
	raise(K_ENTRY_MSG, d_entry_msg, e);
}

void devrt_entry_msg_delete_notify_clients(struct devrt_entry *entry)
{
	if (entry->state & DEVRT_ENTRY_DELETED)
		return;
	auto *info = static_cast<struct devrt_info *>(devrt_malloc(sizeof(struct devrt_info), "(info)"));
	struct devrt_key key = entry->de_key;
	memcpy(info, &entry->de_info, sizeof(*info));
	devrt_entry_msg_notify_clients(DEVRT_OP_DELETE, &key, info);
	free(info, M_DEVRT);
}

void devrt_change_info_notify_clients(const struct devrt_change_info *cinfo)
{
	struct ev e = {};
	e.p1 = cinfo;
	raise(K_CHANGE_INFO, d_change_info, e);
}

void devrt_master_change_notify_clients(uint8_t detected)
{
	struct ev e = {};
	e.a = detected;
	raise(K_MASTER, d_master, e);
}

void devrt_backup_change_notify_clients(uint8_t detected)
{
	struct ev e = {};
	e.a = detected;
	raise(K_BACKUP, d_backup, e);
}

void devrt_member_change_notify_clients(uint32_t op, const struct devrt_member_info *member)
{
	struct ev e = {};
	e.op = op;
	e.a = member->member_id;
	e.mode = member->member_mode;
	raise(K_MEMBER, d_member, e);
}

void devrt_self_member_change_notify_clients(uint32_t nmember, uint32_t omember)
{
	struct ev e = {};
	e.a = nmember;
	e.b = omember;
	raise(K_SELF_MEMBER, d_self_member, e);
}

void devrt_self_member_mode_change_notify_clients(int32_t nmode, int32_t omode)
{
	struct ev e = {};
	e.a = (uint32_t)nmode;
	e.b = (uint32_t)omode;
	raise(K_SELF_MODE, d_self_mode, e);
}

void devrt_self_mode_active_change_notify_clients(uint8_t active)
{
	struct ev e = {};
	e.a = active;
	raise(K_SELF_ACTIVE, d_self_active, e);
}

void local_device_change_notify_clients(uint8_t local_dev, uint16_t global_id)
{
	struct ev e = {};
	e.a = local_dev;
	e.b = global_id;
	raise(K_LOCAL_DEVICE, d_ldevice, e);
}

void devrt_ifd_change_notify_clients(uint32_t op, struct devrt_ifd *ifd)
{
	struct ev e = {};
	e.op = op;
	e.obj = ifd;
	raise(K_IFD, d_ifd, e);
}

void devrt_ifl_change_notify_clients(struct devrt_ifd *ifd, uint32_t ifl_index)
{
	struct ev e = {};
	e.obj = ifd;
	e.a = ifl_index;
	raise(K_IFL, d_ifl, e);
}

void devrt_ifd_port_change_notify_clients(uint32_t op, uint8_t dev, uint16_t global_id, uint8_t port)
{
	struct ev e = {};
	e.op = op;
	e.a = dev;
	e.b = global_id;
	e.mode = port;
	raise(K_IFD_PORT, d_ifd_port, e);
}

void vcp_trunk_table_change_notify_clients(uint32_t op, uint32_t trunk_id, const struct vc_port *port)
{
	struct ev e = {};
	e.op = op;
	e.a = trunk_id;
	e.b = port->dev_num;
	e.mode = port->port_num;
	raise(K_VTRUNK, d_vtrunk, e);
}

void devrt_gencfg_vc_change_notify_clients(uint32_t op, const struct devrt_gencfg_vc_msg *msg)
{
	struct ev e = {};
	e.op = op;
	e.p1 = msg;
	raise(K_GENCFG, d_gencfg, e);
}
