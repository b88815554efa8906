// The routing-socket veto of the route download: refuses a daemon's write
// while the state it would create could not be replicated to the engines
// (pages, ifstate memory, kernel map, routes, delayed releases, clusters,
// forwarding labels), logs why at most once in 5 seconds, and injects
// failures on demand for tests of the daemons' recovery.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_relayg_veto.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"

long rt_pfe_veto_warn_time;                // routing-socket serialisation
uint32_t rt_pfe_veto_logs;
uint32_t rt_pfe_veto_dump_refusals;
struct simulated_rt_pfe_veto_data simulated_rt_pfe_veto_data = {0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint8_t rt_pfe_veto_sim_counter;

namespace {

struct callout sim_timer;   // Giant
bool sim_timer_ready;

const char *curproc_name(void)
{
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "";
}

enum veto_detail {
	VD_NONE = -1,
	VD_PAGES = 0,
	VD_IFSTATE = 1,
	VD_KMEM = 2,
	VD_ROUTES = 3,
	VD_UNREFS = 4,
	VD_CLUSTERS = 5,
	VD_FLABEL_LOW = 6,
	VD_FLABEL_OUT = 7,
};

constexpr const char veto_fn[] = "rt_pfe_veto";
constexpr const char rtnh_severe[] =
    "Route/nexthop memory is severe pressure.User Application to perform recovery actions.";

uint32_t live_ifstates(uint32_t type)
{
	if (rts_ifs_stats.owned_per_type == nullptr || type >= ifstate_num_types)
		return 0;
	return rts_ifs_stats.owned_per_type[type];
}

// Releases queued behind ifstate records and not yet run.
uint32_t delayed_unrefs(void)
{
	const struct rts_delay_stats &s = rts_delay_stats;
	uint32_t queued = s.rt_alloc + s.nh_alloc, done = s.rt_done + s.nh_done;
	return queued > done ? queued - done : 0;
}

uint64_t severe_usage(struct malloc_type *type)
{
	return malloc_type_mem_severe(type) ? malloc_type_inuse(type) : 0;
}

// Free pages count with the clean pages the cache could hand back; this
// kernel keeps no cache queue.
constexpr u_int cache_pages = 0;

unsigned long clusters_percent(unsigned long clusters)
{
	unsigned long n = nmbclusters > 0 ? (unsigned long)nmbclusters : 1;
	return clusters * 100 / n;
}

void log_detail(int detail)
{
	const char *who = curproc_name();
	switch (detail) {
	case VD_PAGES:
		log(LOG_ERR,
		    "%s: free page threshold = (%u) number of pages free = (%u) number of pages on buffer cache queue = (%u) "
		    "curproc = %s\n",
		    veto_fn, vm_page_free_min, cnt.v_free_count, cache_pages, who);
		break;
	case VD_IFSTATE:
		log(LOG_ERR,
		    "%s: Memory usage of M_IFSTATE type = (%ju) Max size possible for M_IFSTATE type = (%lu) Total dead "
		    "ifstate = (%u) Total live ifstate = (%u) curproc = %s\n",
		    veto_fn, (uintmax_t)severe_usage(M_IFSTATE), vm_mem_mt_max, rts_ifs_stats.orphans, rts_ifs_stats.owned,
		    who);
		break;
	case VD_KMEM:
		log(LOG_ERR, "%s: free kmem_map memory = (%u) curproc = %s\n", veto_fn, vm_kmem_map_free, who);
		break;
	case VD_ROUTES:
		log(LOG_ERR,
		    "%s: Live ifstate for type IFSTATE_ROUTE = (%u) Max route supported on this platform = (%lu) Total live "
		    "ifstate = (%u) curproc = %s\n",
		    veto_fn, live_ifstates(IFS_TYPE_ROUTE), rt_pfe_veto_max_routes, rts_ifs_stats.owned, who);
		break;
	case VD_UNREFS:
		log(LOG_ERR,
		    "%s: Memory usage of M_RTNEXTHOP type = (%ju) Max size possible for  M_RTNEXTHOP type = (%lu) Current "
		    "delayed unref = (%u) Max delayed unref on this platform = (%u) curproc = %s\n",
		    veto_fn, (uintmax_t)severe_usage(M_RTNEXTHOP), vm_mem_mt_max, delayed_unrefs(), rt_nh_max_delayed_unrefs,
		    who);
		break;
	case VD_CLUSTERS:
		log(LOG_ERR, "%s: Rtsock operation throttled: cluster current/threshold percent = (%lu)/(%lu), curproc = %s\n",
		    veto_fn, clusters_percent((unsigned long)mbstat.m_mclusts), clusters_percent(rt_veto_cluster_threshold),
		    who);
		break;
	case VD_FLABEL_LOW:
		log(LOG_ERR,
		    "%s: F-label allocation crossed low threshold mark. Use: sysctl -a net.vrk_stats to dump f-label pools on "
		    "the system.\n",
		    veto_fn);
		break;
	case VD_FLABEL_OUT:
		log(LOG_ERR,
		    "%s: Possible F-label space exhausted, this state might be transient. Use: sysctl -a net.vrk_stats to "
		    "dump f-label pools on the system.\n",
		    veto_fn);
		break;
	default:
		break;
	}
}

void veto_log(const char *reason, int op, int error, uint32_t reqid, int type, int detail)
{
	long now = (long)time_second;
	if (rt_pfe_veto_warn_time != 0 && now - rt_pfe_veto_warn_time < 5)
		return;
	struct rts_ifstate_client *slowest = nullptr, *second = nullptr;
	rt_pfe_slow_peer(&slowest, &second);
	routecb_t *cur = curthread != nullptr ? current_rtcb : nullptr;
	int rtsid = cur != nullptr ? cur->rtcb_sender_id : -1;
	log(LOG_ERR, "%s: %s Op %d err %d, rtsm_id %d:%d, msg type %d\n", veto_fn, reason, op, error, (int)reqid, rtsid,
	    type);
	log_detail(detail);
	if (slowest != nullptr)
		log(LOG_ERR, "%s: Possible slowest client is %s. States processed - %d. States to be processed - %d\n",
		    veto_fn, slowest->rts_ifcl_name, (int)slowest->rts_ifcl_count,
		    (int)(rtsock_ifstates_count - slowest->rts_ifcl_count));
	if (second != nullptr)
		log(LOG_ERR,
		    "%s: Possible second slowest client is %s. States processed - %d. States to be processed - %d\n",
		    veto_fn, second->rts_ifcl_name, (int)second->rts_ifcl_count,
		    (int)(rtsock_ifstates_count - second->rts_ifcl_count));
	rt_pfe_veto_logs++;
	rt_pfe_veto_warn_time = now != 0 ? now : 1;
}

int refuse(const char *reason, int op, int error, uint32_t reqid, int type, int detail)
{
	veto_log(reason, op, error, reqid, type, detail);
	return error;
}

// The simulated failure of one request, or 0.
int simulated_failure(void)
{
	struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	if (d.state != 1 || d.fc_sim_fail_percent == 0) {
		rt_pfe_veto_sim_counter = 0;
		return 0;
	}
	rt_pfe_veto_sim_counter = rt_pfe_veto_sim_counter >= 100 ? 1 : (uint8_t)(rt_pfe_veto_sim_counter + 1);
	if (rt_pfe_veto_sim_counter > d.fc_sim_fail_percent)
		return 0;
	int e = d.fc_sim_fail_errno;
	if (e == -1)
		e = (ticks & 1) != 0 ? ENOMEM : ENOBUFS;
	if (e == ENOMEM) {
		d.enomem_count++;
		return ENOMEM;
	}
	d.enobufs_count++;
	return ENOBUFS;
}

bool is_global_master(void) { return rnh_is_global_master(); }

} // namespace

void rt_pfe_slow_peer(struct rts_ifstate_client **slowest, struct rts_ifstate_client **second)
{
	*slowest = *second = nullptr;
	for (struct rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		if (c->rts_ifcl_ifs == nullptr)
			continue;   // nothing left to process
		if (*slowest == nullptr) {
			*slowest = c;
		} else if (c->rts_ifcl_count <= (*slowest)->rts_ifcl_count) {
			*second = *slowest;
			*slowest = c;
		}
	}
}

// The map's free bytes once the zones gave back what they only cache:
// memory a departed client left in them is not in use, and a refusal must
// not count it. At most one reclaim a second.
static unsigned long kmem_free_after_reclaim(void)
{
	static int last_reclaim;
	static bool reclaimed;
	if (!reclaimed || ticks - last_reclaim >= hz) {
		reclaimed = true;
		last_reclaim = ticks;
		uma_reclaim();
	}
	return vm_kmem_map_free;
}

bool rt_pfe_cluster_pressure(void)
{
	if (!is_global_master() || rt_veto_cluster_threshold == 0)
		return false;
	return mbstat.m_mclusts >= rt_veto_cluster_threshold;
}

int rt_pfe_veto(const void *hdr, struct socket *so)
{
	const uint8_t *h = static_cast<const uint8_t *>(hdr);
	uint8_t type = h[5], op = h[6];
	bool rep_flag = (h[7] & 1) != 0;
	uint32_t reqid;
	memcpy(&reqid, h + 16, sizeof(reqid));   // the header is in host order
	routecb_t *rtcb = so != nullptr ? sotortcb(so) : nullptr;
	uint32_t vflags = rtcb != nullptr ? rtcb->rtcb_opts : 0;
	if ((vflags & RTCB_OPT_VETO_EXEMPT) != 0)
		return 0;
	if (vm_page_free_min > cnt.v_free_count + cache_pages)
		return refuse("Severe memory pressure, low-free-pages is below threshold.", op, ENOBUFS, reqid, type,
		    VD_PAGES);
	bool is_rep = rnh_is_replicated();
	if (op != 4 && op != 5 && op != 6) {
		while (relayg_rts_veto != 0) {
			if ((vflags & RTCB_OPT_VETO_NOWAIT) != 0) {
				rts_global_stats.veto_refused++;
				return refuse("Running out of unused ifstate client bits.", op, ENOBUFS, reqid, type, VD_NONE);
			}
			rts_global_stats.veto_waited++;
			tsleep(&relayg_rts_veto, 88, "rts_veto", 0);
		}
		if (malloc_type_mem_severe(M_IFSTATE) != 0 && rts_ifs_stats.orphans > rts_ifs_stats.owned / 8 &&
		    (!is_rep || rep_flag))
			return refuse("Excessive M_IFSTATE memory usage due to too many dead ifstates.", op, ENOBUFS, reqid,
			    type, VD_IFSTATE);
		if (rts_ifstate_dump_in_progress != 0) {
			rt_pfe_veto_dump_refusals++;
			return ENOBUFS;
		}
	}
	unsigned long k = vm_kmem_size, f = vm_kmem_map_free;
	unsigned long lo = k / 32 < 0xa00000ul ? k / 32 : 0xa00000ul;
	bool adds = op == 1 || op == 8;
	unsigned long lo_add = k / 16 < 0x1400000ul ? k / 16 : 0x1400000ul;
	if (f < (adds ? lo_add : lo))
		f = kmem_free_after_reclaim();
	if (f < lo)
		return refuse("Memory over consumed.", op, ENOBUFS, reqid, type, VD_KMEM);
	if (adds && f < lo_add)
		return refuse("Memory over consumed.", op, ENOMEM, reqid, type, VD_KMEM);
	if (adds && type == 2 && live_ifstates(IFS_TYPE_ROUTE) > rt_pfe_veto_max_routes)
		return refuse("Routes maxed out.", op, ENOMEM, reqid, type, VD_ROUTES);
	if ((op == 1 || op == 2 || op == 8 || op == 9) && (type == 2 || type == 10)) {
		bool over = is_global_master() && rt_nh_max_delayed_unrefs != 0 &&
		    delayed_unrefs() >= rt_nh_max_delayed_unrefs;
		if (over) {
			if (!is_rep || rep_flag) {
				rts_global_stats.veto_refused++;
				return refuse("Too many delayed route/nexthop unrefs.", op, ENOBUFS, reqid, type, VD_UNREFS);
			}
			return refuse(rtnh_severe, op, ENOMEM, reqid, type, VD_UNREFS);
		}
		if (malloc_gc_enabled == 0 && malloc_type_mem_severe(M_RTNEXTHOP) != 0)
			return refuse(rtnh_severe, op, ENOMEM, reqid, type, VD_UNREFS);
		int sim = simulated_failure();
		if (sim != 0)
			return sim;
	}
	if (rt_pfe_cluster_pressure())
		return refuse("Ran out of clusters in the kernel", op, ENOBUFS, reqid, type, VD_CLUSTERS);
	if (type == 10 && adds && is_global_master() && wpf != nullptr && wpf->flabel_state != nullptr) {
		// The kind is read from a plain request only when it is long
		// enough to hold it.
		uint32_t len;
		memcpy(&len, h + 8, sizeof(len));
		if (len > 53 && h[53] == RNH_UNICAST) {
			int st = wpf->flabel_state();
			if (st == 2)
				return refuse("F-label space exhausted.", op, ENOMEM, reqid, type, VD_FLABEL_OUT);
			if (st == 1)
				veto_log("F-label space crossed low threshold.", op, 0, reqid, type, VD_FLABEL_LOW);
		}
	}
	return 0;
}

// ---- Simulated failures ----

namespace {

uint32_t period_seconds(uint16_t lo, uint16_t hi)
{
	if (lo >= hi)
		return lo;
	return lo + (uint32_t)(random() % (u_long)(hi - lo + 1));
}

void arm(uint32_t seconds)
{
	struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	if (!sim_timer_ready) {
		callout_init(&sim_timer, 0);
		sim_timer_ready = true;
	}
	callout_reset(&sim_timer, (int)(seconds * (uint32_t)hz), simulated_rt_pfe_veto_timer_timeout, nullptr);
	d.timer_armed = 1;
}

void cancel(void)
{
	if (sim_timer_ready)
		callout_stop(&sim_timer);
	simulated_rt_pfe_veto_data.timer_armed = 0;
}

// Reads a decimal number; false when none is there or it overflows 32 bits.
bool parse_uint(const char **pp, uint32_t *out)
{
	const char *p = *pp;
	uint64_t v = 0;
	if (*p < '0' || *p > '9')
		return false;
	while (*p >= '0' && *p <= '9') {
		v = v * 10 + (uint64_t)(*p - '0');
		if (v > 0xffffffffull)
			return false;
		p++;
	}
	*out = (uint32_t)v;
	*pp = p;
	return true;
}

void skip_blanks(const char **pp)
{
	while (**pp == ' ' || **pp == '\t' || **pp == '\n')
		(*pp)++;
}

bool parse_key(const char **pp, const char *key)
{
	skip_blanks(pp);
	size_t n = strlen(key);
	if (strncmp(*pp, key, n) != 0)
		return false;
	*pp += n;
	return true;
}

bool parse_named_uint(const char **pp, const char *key, uint32_t *out)
{
	return parse_key(pp, key) && parse_uint(pp, out);
}

} // namespace

void simulated_rt_pfe_veto_timer_timeout(void *)
{
	struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	d.timer_armed = 0;
	if (d.state == 1) {
		d.on_period_ends++;
	} else if (d.state == 2) {
		d.off_period_ends++;
	} else {
		d.state = 0;
		return;
	}
	// After a failing period comes a quiet one when one is set; otherwise,
	// and after a quiet period, failing again when a failing time is set.
	bool on;
	if (d.state == 1 && d.fc_sim_fail_max_time_off != 0)
		on = false;
	else
		on = d.fc_sim_fail_max_time_on != 0;
	d.state = on ? 1 : 2;
	arm(on ? period_seconds(d.fc_sim_fail_min_time_on, d.fc_sim_fail_max_time_on)
	       : period_seconds(d.fc_sim_fail_min_time_off, d.fc_sim_fail_max_time_off));
}

int simulated_rt_pfe_veto_read(char *buf, size_t size)
{
	const struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	const char *e = d.fc_sim_fail_errno == 0 ? "ENOERROR " : d.fc_sim_fail_errno == ENOMEM ? "ENOMEM "
	    : d.fc_sim_fail_errno == ENOBUFS                                                   ? "ENOBUFS "
	                                                                                       : "random ";
	return snprintf(buf, size,
	    "fc_sim_fail_min_time_on=%hu fc_sim_fail_max_time_on=%hu fc_sim_fail_percent=%hu fc_sim_fail_errno=%s"
	    "fc_sim_fail_min_time_off=%hu fc_sim_fail_max_time_off=%hu",
	    d.fc_sim_fail_min_time_on, d.fc_sim_fail_max_time_on, d.fc_sim_fail_percent, e, d.fc_sim_fail_min_time_off,
	    d.fc_sim_fail_max_time_off);
}

int simulated_rt_pfe_veto_write(const char *text)
{
	const char *p = text;
	uint32_t on_min, on_max, percent, off_min, off_max;
	char word[32];
	if (!parse_named_uint(&p, "fc_sim_fail_min_time_on=", &on_min) ||
	    !parse_named_uint(&p, "fc_sim_fail_max_time_on=", &on_max) ||
	    !parse_named_uint(&p, "fc_sim_fail_percent=", &percent) || !parse_key(&p, "fc_sim_fail_errno="))
		return EINVAL;
	size_t n = 0;
	while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && n < sizeof(word) - 1)
		word[n++] = *p++;
	word[n] = '\0';
	if (n == 0 || !parse_named_uint(&p, "fc_sim_fail_min_time_off=", &off_min) ||
	    !parse_named_uint(&p, "fc_sim_fail_max_time_off=", &off_max))
		return EINVAL;
	int32_t err;
	if (strcmp(word, "ENOMEM") == 0)
		err = ENOMEM;
	else if (strcmp(word, "ENOBUFS") == 0)
		err = ENOBUFS;
	else if (strcmp(word, "random") == 0)
		err = -1;
	else
		return EINVAL;
	if (on_max < on_min || off_max < off_min || on_max > 65535 || off_max > 65535 || percent > 100)
		return EINVAL;
	struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	d.fc_sim_fail_min_time_on = (uint16_t)on_min;
	d.fc_sim_fail_max_time_on = (uint16_t)on_max;
	d.fc_sim_fail_percent = (uint16_t)percent;
	d.fc_sim_fail_errno = err;
	d.fc_sim_fail_min_time_off = (uint16_t)off_min;
	d.fc_sim_fail_max_time_off = (uint16_t)off_max;
	if (on_max == 0 && off_max == 0) {
		cancel();
		d.state = 0;
	} else if (on_max == 0) {
		if (d.state == 1) {
			cancel();
			simulated_rt_pfe_veto_timer_timeout(nullptr);
		} else if (d.state == 0) {
			d.state = 1;
			simulated_rt_pfe_veto_timer_timeout(nullptr);
		}
	} else if (off_max == 0 && d.state == 2) {
		cancel();
		simulated_rt_pfe_veto_timer_timeout(nullptr);
	} else if (d.state == 0) {
		d.state = 1;
		simulated_rt_pfe_veto_timer_timeout(nullptr);
	}
	return 0;
}

int simulated_rt_pfe_veto_stats_read(char *buf, size_t size)
{
	const struct simulated_rt_pfe_veto_data &d = simulated_rt_pfe_veto_data;
	return snprintf(buf, size,
	    "\nsimulated rt_pfe_veto ENOMEM=%u simulated rt_pfe_veto ENOBUFS=%u timeout_failures=%hu "
	    "fc_sim_fail_time_on_timeouts=%hu fc_sim_fail_time_off_timeouts=%hu\n",
	    d.enomem_count, d.enobufs_count, d.timeout_failures, d.on_period_ends, d.off_period_ends);
}

int simulated_rt_pfe_veto(SYSCTL_HANDLER_ARGS)
{
	char buf[206];
	simulated_rt_pfe_veto_read(buf, sizeof(buf));
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return simulated_rt_pfe_veto_write(buf);
}

int simulated_rt_pfe_veto_stats(SYSCTL_HANDLER_ARGS)
{
	char buf[256];
	simulated_rt_pfe_veto_stats_read(buf, sizeof(buf));
	return sysctl_handle_string(oidp, buf, sizeof(buf), req);
}
