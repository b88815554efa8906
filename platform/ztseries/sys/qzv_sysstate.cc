// The system-state block: what this routing engine is (master, backup,
// replicating backup, global chassis...) computed from the mastership state,
// the chassis capabilities and the daemons' failover settings, and the
// switchover sysctls that feed it.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

uint32_t qzv_kernel_caps[QZV_CAP_WORDS];
uint32_t *qzv_cap_p = qzv_kernel_caps;

int qzv_failover;
int qzv_local_failover;
int qzv_multichassis;
int qzv_issu_state;
static int qzv_failover_error;
static int qzv_local_failover_error;
static int qzv_issu_error;

// The producer-log priority of the change trace.
static constexpr int LOG_PRODUCER = 8;

static void system_state_trace(const char *caller, const uint32_t *old, const uint32_t *now)
{
	char line[500];
	size_t len = 0;
	auto add = [&](const char *fmt, int a, int b, int c) {
		if (len < sizeof(line))
			len += (size_t)snprintf(line + len, sizeof(line) - len, fmt, a, b, c);
	};
	auto word = [&](const char *fmt, int w) {
		if (old[w] != now[w])
			add(fmt, (int)old[w], (int)now[w], 0);
	};
	len = (size_t)snprintf(line, sizeof(line), "ZozUpdSysState(%s):", caller);
	word(" glob_chas(%d,%d)", QZV_CAP_GLOB_CHAS);
	word(" Master(%d,%d)", QZV_CAP_MASTER);
	word(" PMaster(%d,%d)", QZV_CAP_PMASTER);
	word(" PBackup(%d,%d)", QZV_CAP_PBACKUP);
	for (int d = 0; d < 2; d++) {
		if (old[QZV_CAP_ISREP0 + d] != now[QZV_CAP_ISREP0 + d])
			add(" IsRep[%d](%d,%d)", d, (int)old[QZV_CAP_ISREP0 + d], (int)now[QZV_CAP_ISREP0 + d]);
		if (old[QZV_CAP_FE_MASTER0 + d] != now[QZV_CAP_FE_MASTER0 + d])
			add(" FeMaster[%d](%d,%d)", d, (int)old[QZV_CAP_FE_MASTER0 + d], (int)now[QZV_CAP_FE_MASTER0 + d]);
		if (old[QZV_CAP_SLAVE_ZVLT_R0 + d] != now[QZV_CAP_SLAVE_ZVLT_R0 + d])
			add(" SlaveZvltR[%d](%d,%d)", d, (int)old[QZV_CAP_SLAVE_ZVLT_R0 + d],
			    (int)now[QZV_CAP_SLAVE_ZVLT_R0 + d]);
	}
	log(LOG_PRODUCER, "%.*s\n", (int)(len < sizeof(line) ? len : sizeof(line) - 1), line);
}

static void system_state_cluster(uint32_t *w, uint32_t m)
{
	uint32_t cm = 0, cb = 0;
	uint8_t state = qzv_mcluster_context[2];
	if (state == 1)
		cm = 1;
	else if (state == 2)
		cb = 1;
	else if (state != 0)
		log(LOG_WARNING, "%s: Incorrect cluster state %d.\n", "qzv_update_system_state_mcluster", state);
	w[QZV_CAP_MASTER] = m;
	w[QZV_CAP_GLOB_MASTER] = cm;
	w[QZV_CAP_OTHER_MASTER] = cb;
	w[QZV_CAP_FAILOVER] = 0;
	w[QZV_CAP_PMASTER] = cm;
	w[QZV_CAP_PBACKUP] = cb;
	w[QZV_CAP_MASTER2] = 1;
	w[QZV_CAP_ISREP0] = cb;
	w[QZV_CAP_NOT_GLOBAL] = 0;
	w[QZV_CAP_ALWAYS] = 1;
	w[QZV_CAP_FE_MASTER0] = cm;
	w[QZV_CAP_MASTER3] = cm;
	w[QZV_CAP_MC_GLOB_MASTER] = w[QZV_CAP_GLOB_MASTER] && qzv_multichassis > 0;
	if (w[QZV_CAP_PMASTER] == 0 && w[QZV_CAP_PBACKUP] == 0)
		w[QZV_CAP_PBACKUP] = 1;
}

void qzv_system_state_default(uint32_t *w, uint32_t m)
{
	int state = tnp_master_re;
	bool sd = qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30;
	uint32_t glob = nmchassis_is_switch_chassis() || tnp_chassis_id == 0 || sd;
	w[QZV_CAP_GLOB_CHAS] = glob;
	w[QZV_CAP_MC_CHASSIS] = nmchassis_is_switch_chassis() || nmchassis_is_lcc();
	w[QZV_CAP_GLOB_MASTER] = glob && m;
	w[QZV_CAP_OTHER_MASTER] = !glob && m;
	w[QZV_CAP_MASTER] = m;
	w[QZV_CAP_FAILOVER] = !m && (qzv_failover == 1 || qzv_failover == 3);
	w[QZV_CAP_LOCAL_FAILOVER] = !m && (qzv_local_failover == 1 || qzv_local_failover == 3);
	w[QZV_CAP_MC_OTHER_MASTER] = w[QZV_CAP_OTHER_MASTER] && qzv_multichassis > 0;
	w[QZV_CAP_MC_GLOB_MASTER] = w[QZV_CAP_GLOB_MASTER] && qzv_multichassis > 0;
	w[QZV_CAP_ISREP0] = w[QZV_CAP_FAILOVER] || w[QZV_CAP_MC_OTHER_MASTER];
	w[QZV_CAP_ISREP1] = w[QZV_CAP_LOCAL_FAILOVER];
	w[QZV_CAP_ALWAYS] = 1;
	w[QZV_CAP_GLOBAL] = glob;
	w[QZV_CAP_NOT_GLOBAL] = !glob;
	w[QZV_CAP_LOCAL_BACKUP] = !m && !glob;
	w[QZV_CAP_NO_FAILOVER] = !w[QZV_CAP_FAILOVER];
	w[QZV_CAP_MC_MASTER] = w[QZV_CAP_MC_OTHER_MASTER];
	w[QZV_CAP_MASTER2] = m;
	w[QZV_CAP_NOT_LCC_MASTER] = !m || !nmchassis_is_lcc() || qzv_is_chassis_mc_vc();
	w[QZV_CAP_PMASTER] = glob && m;
	w[QZV_CAP_PBACKUP] = glob && state != 1 && state != 2;
	w[QZV_CAP_FE_MASTER0] = m;
	w[QZV_CAP_MASTER3] = m;
	w[QZV_CAP_SLAVE_ZVLT_R0] = 0;
}

void qzv_update_system_state1(const char *caller)
{
	if (panicstr != nullptr) {
		log(LOG_ERR, "%s: Called with panic str set to %p, skipping..\n", caller, (const void *)panicstr);
		return;
	}
	uint32_t *w = qzv_kernel_caps;
	uint32_t old[QZV_CAP_WORDS];
	memcpy(old, w, sizeof(old));
	uint32_t m = tnp_master_re == 1;
	if (qzv_mcluster_context[0] != 0) {
		system_state_cluster(w, m);
	} else if (qzv_is_chassis_zt_mc_vc()) {
		qzv_zt_mc_vc_update_system_state_default(w, m);
	} else if (qzv_is_chassis_zq_mc_vc()) {
		qzv_mc_vc_update_system_state_default(w, m);
	} else if (wpf != nullptr && wpf->funcs->update_system_state != nullptr) {
		wpf->funcs->update_system_state();
	} else {
		qzv_system_state_default(w, m);
	}
	system_state_trace(caller, old, w);
	// The routing socket's copy follows the block.
	rts_re_state_update();
}

void qzv_setup_vkcm_server_cap(void)
{
	if (!nmchassis_cluster_is_enabled() && !qzv_is_chassis_mc_vc() && !qzv_vc_enabled)
		qzv_kernel_caps[QZV_CAP_VKCM_SERVER] = qzv_re_slotid == 0;
	else
		qzv_kernel_caps[QZV_CAP_VKCM_SERVER] = qzv_kernel_caps[QZV_CAP_PMASTER] != 0;
}

void qzv_set_user_fwd_stats(uint32_t on) { qzv_kernel_caps[QZV_CAP_USER_FWD_STATS] = on; }
void qzv_set_stats_overhead(uint32_t on) { qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD] = on; }
void qzv_set_flow_ctl_stats(uint32_t on) { qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] = on; }
void qzv_set_priv_ifstate_blocked(uint32_t on) { qzv_kernel_caps[QZV_CAP_PRIV_IFSTATE_BLOCKED] = on; }

// Switchover state-variable history: a ring of the daemons' last writes.
MALLOC_DEFINE(M_ZVLTSTATEVARLOG, "zvltstatevarlog", "switchover state variable history");
static_assert(sizeof(struct zvlt_state_var_record) == 40);
struct zvlt_state_var_record *zvlt_state_var_history;
int zvlt_state_var_index;

void debug_update_zvlt_state_var_history(uint8_t variable, uint8_t value)
{
	if (zvlt_state_var_history == nullptr) {
		zvlt_state_var_history = (struct zvlt_state_var_record *)malloc(
		    ZVLT_HISTORY_SIZE * sizeof(struct zvlt_state_var_record), M_ZVLTSTATEVARLOG, M_NOWAIT | M_ZERO);
		if (zvlt_state_var_history == nullptr) {
			log(LOG_ERR, "%s: Create memory failed!\n", "zvlt_state_var_history_setup");
			return;
		}
	}
	struct zvlt_state_var_record *r = &zvlt_state_var_history[zvlt_state_var_index];
	*r = {};
	r->variable = variable;
	r->value = value;
	r->stamp = (uint64_t)time_uptime;
	struct thread *td = curthread;
	if (td != nullptr && td->td_proc != nullptr) {
		r->pid = td->td_proc->p_pid;
		strlcpy(r->comm, td->td_proc->p_comm, sizeof(r->comm));
	}
	zvlt_state_var_index = (zvlt_state_var_index + 1) % ZVLT_HISTORY_SIZE;
}

// An integer the daemons write, recorded in the history and optionally
// followed by a recomputation.
static int state_var_write(struct sysctl_oid *oidp, int *var, struct sysctl_req *req, int history,
    const char *recompute)
{
	int v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	*var = v;
	if (history != 0)
		debug_update_zvlt_state_var_history((uint8_t)history, (uint8_t)v);
	if (recompute != nullptr)
		qzv_update_system_state1(recompute);
	return 0;
}

static int sysctl_qzv_multichassis_state(SYSCTL_HANDLER_ARGS)
{
	return state_var_write(oidp, &qzv_multichassis, req, 0, "sysctl_qzv_multichassis_state");
}
SYSCTL_PROC(_hw_re, OID_AUTO, multichassis, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_qzv_multichassis_state,
    "I", "Multichassis state");

// Failover switched off on a non-master drops the forwarding-location
// tokens; the token download installs the routine that does it.
void (*qzv_fwd_location_tokens_remove)(void);

static int sysctl_qzv_failover_state(SYSCTL_HANDLER_ARGS)
{
	int old = qzv_failover;
	int error = state_var_write(oidp, &qzv_failover, req, 1, "sysctl_qzv_failover_state");
	bool off = error == 0 && req->newptr != nullptr && old != 0 && qzv_failover == 0;
	if (off && tnp_master_re != 1 && qzv_fwd_location_tokens_remove != nullptr)
		qzv_fwd_location_tokens_remove();
	return error;
}
SYSCTL_PROC(_hw_re, OID_AUTO, failover, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_qzv_failover_state, "I",
    "Failover state");

static int sysctl_qzv_local_failover_state(SYSCTL_HANDLER_ARGS)
{
	return state_var_write(oidp, &qzv_local_failover, req, 3, "sysctl_qzv_local_failover_state");
}
SYSCTL_PROC(_hw_re, OID_AUTO, local_failover, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_qzv_local_failover_state, "I", "Local failover state");

static int sysctl_qzv_failover_error(SYSCTL_HANDLER_ARGS)
{
	return state_var_write(oidp, &qzv_failover_error, req, 2, nullptr);
}
SYSCTL_PROC(_hw_re, OID_AUTO, failover_error, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_qzv_failover_error, "I",
    "Failover error");

static int sysctl_qzv_local_failover_error(SYSCTL_HANDLER_ARGS)
{
	return state_var_write(oidp, &qzv_local_failover_error, req, 4, nullptr);
}
SYSCTL_PROC(_hw_re, OID_AUTO, local_failover_error, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_qzv_local_failover_error, "I", "Local failover error");

static int sysctl_qzv_issu_error(SYSCTL_HANDLER_ARGS)
{
	return state_var_write(oidp, &qzv_issu_error, req, 7, nullptr);
}
SYSCTL_PROC(_hw_re, OID_AUTO, issu_error, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_qzv_issu_error, "I",
    "ISSU error");

// On an upgrade that failed the backup RE's peer connection is closed: the
// peer layer installs this; it finds the type-7 peer of peer domain 0, logs
// "Error during ISSU, marking slave RE connection for close\n" and marks it
// for closing with reason 21.
void (*qzv_issu_close_backup_peer)(void);

// RE types of the first board family.
static bool first_family(void)
{
	return (qzv_re_type >= 67 && qzv_re_type <= 70) || (qzv_re_type >= 121 && qzv_re_type <= 123);
}

static int sysctl_proc_issu_state(SYSCTL_HANDLER_ARGS)
{
	int old = qzv_issu_state;
	int v = old;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	qzv_issu_state = v;
	if (qzv_kernel_caps[QZV_CAP_ISREP0] == 0) {
		bool old_in_upgrade = old >= 64 && old <= 191;
		bool close = v == 112 || (old_in_upgrade && v == 16) || (old_in_upgrade && v == 0 && first_family());
		if (close && qzv_issu_close_backup_peer != nullptr)
			qzv_issu_close_backup_peer();
	}
	debug_update_zvlt_state_var_history(8, (uint8_t)v);
	qzv_update_system_state1("sysctl_proc_issu_state");
	return 0;
}
SYSCTL_PROC(_hw_re, OID_AUTO, issu_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_proc_issu_state, "I",
    "ISSU state");

static int sysctl_mc_virtual_chassis(SYSCTL_HANDLER_ARGS)
{
	int32_t v = qzv_cap_p != nullptr ? (int32_t)qzv_cap_p[QZV_CAP_MC_VC] : -1;
	return SYSCTL_OUT(req, &v, sizeof(v));
}
SYSCTL_PROC(_hw_re, OID_AUTO, mc_virtual_chassis, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_mc_virtual_chassis, "I", "1 if we're a virtual chassis, else 0, -1 if we don't know.");
