// The id-mapping daemon of the version 4 NFS client: it holds "/dev/nfs4"
// open, asks it for a request at intervals and answers each from its tables.
// The tables come from the loader's environment: "idmapd.domain" (the
// owner strings' domain, "localdomain" without it), "idmapd.users" and
// "idmapd.groups" ("name:id,name:id,..."). An id it does not know is
// named by its bare decimal digits (as servers take numeric owners), a name it does not know (or of another
// domain) is the nobody id. It says "idmapd: ready" once the device is
// open, and nothing while it serves: a console write of process 1 waits
// while a mount of the bridge is in progress, and the mount may be the
// caller it serves.
#include <string.h>

#include "sys.h"
#include "nfs4dev.h"

int __sys_kenv(int what, const char *name, char *value, int len);

#define NOBODY 4294967294u
#define MAXENT 32

struct ent {
	char name[64];
	uint32_t id;
};

static char domain[128] = "localdomain";
static struct ent users[MAXENT], groups[MAXENT];
static int nusers, ngroups;

static int load(const char *var, struct ent *t)
{
	char v[1024];
	int n = 0;
	int len = __sys_kenv(0, var, v, sizeof v - 1);
	if (len < 0)
		return 0;
	v[sizeof v - 1] = '\0';
	for (char *p = v; *p != '\0' && n < MAXENT;) {
		char *colon = strchr(p, ':');
		if (colon == 0 || (size_t)(colon - p) >= sizeof t[n].name)
			break;
		memcpy(t[n].name, p, (size_t)(colon - p));
		t[n].name[colon - p] = '\0';
		uint32_t id = 0;
		for (p = colon + 1; *p >= '0' && *p <= '9'; p++)
			id = id * 10 + (uint32_t)(*p - '0');
		t[n++].id = id;
		if (*p == ',')
			p++;
	}
	return n;
}

static void utoa(uint32_t v, char *out)
{
	char d[12];
	int n = 0;
	do
		d[n++] = (char)('0' + v % 10);
	while ((v /= 10) != 0);
	while (n > 0)
		*out++ = d[--n];
	*out = '\0';
}

// Fills in the missing half of r; 0, or an errno for the kernel.
static int map(struct idmap_request *r)
{
	struct ent *t = r->id_type == IDMAP_TYPE_USER ? users : groups;
	int n = r->id_type == IDMAP_TYPE_USER ? nusers : ngroups;
	if (r->id_type != IDMAP_TYPE_USER && r->id_type != IDMAP_TYPE_GROUP)
		return EINVAL;
	if (r->id_namelen == 0) {
		char base[64];
		base[0] = '\0';
		for (int i = 0; i < n; i++)
			if (t[i].id == r->id_id)
				strcpy(base, t[i].name);
		memset(r->id_name, 0, sizeof r->id_name);
		if (base[0] == '\0') {
			utoa(r->id_id, r->id_name);
		} else {
			if (strlen(base) + 1 + strlen(domain) > IDMAP_MAXNAMELEN)
				return ENAMETOOLONG;
			strcpy(r->id_name, base);
			strcat(r->id_name, "@");
			strcat(r->id_name, domain);
		}
		r->id_namelen = (uint32_t)strlen(r->id_name);
		return 0;
	}
	if (r->id_namelen > IDMAP_MAXNAMELEN)
		return EINVAL;
	char name[IDMAP_NAMESZ];
	memcpy(name, r->id_name, r->id_namelen);
	name[r->id_namelen] = '\0';
	r->id_id = NOBODY;
	char *at = strchr(name, '@');
	if (at != 0) {
		if (strcmp(at + 1, domain) != 0)
			return 0;
		*at = '\0';
	}
	for (int i = 0; i < n; i++)
		if (strcmp(t[i].name, name) == 0) {
			r->id_id = t[i].id;
			return 0;
		}
	if (name[0] >= '0' && name[0] <= '9') {
		uint32_t id = 0;
		char *p = name;
		for (; *p >= '0' && *p <= '9'; p++)
			id = id * 10 + (uint32_t)(*p - '0');
		if (*p == '\0')
			r->id_id = id;
	}
	return 0;
}

int main(void)
{
	char v[128];
	if (__sys_kenv(0, "idmapd.domain", v, sizeof v - 1) > 0) {
		v[sizeof v - 1] = '\0';
		strcpy(domain, v);
	}
	nusers = load("idmapd.users", users);
	ngroups = load("idmapd.groups", groups);
	int fd = __sys_open("/dev/nfs4", O_RDWR);
	if (fd < 0) {
		say("idmapd: no /dev/nfs4 (%d)", errno);
		return 1;
	}
	say("idmapd: ready, %d users, %d groups, domain %s", nusers, ngroups, domain);
	for (;;) {
		struct nfs4dev_record m;
		// Queuing a request wakes no poller: look again at intervals.
		if (__sys_ioctl(fd, NFS4DEVIOCGET, &m) != 0) {
			int32_t ts[2] = {0, 10 * 1000000};
			__sys_nanosleep(ts, 0);
			continue;
		}
		struct idmap_request r;
		memset(&r, 0, sizeof r);
		memcpy(&r, m.msg_data, m.msg_len < sizeof r ? m.msg_len : sizeof r);
		int error = m.msg_len == sizeof r ? map(&r) : EINVAL;
		m.msg_error = (uint32_t)error;
		m.msg_len = sizeof r;
		memcpy(m.msg_data, &r, sizeof r);
		// An answer refused (its caller gone) needs nothing more.
		(void)__sys_ioctl(fd, NFS4DEVIOCPUT, &m);
	}
}
