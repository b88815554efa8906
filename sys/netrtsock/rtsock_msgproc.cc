// The dispatch tables of routing-socket requests and the expected version
// of every message type. Slots of handlers that are not built yet answer
// EOPNOTSUPP; subsystems install their handlers with rts_msgproc_register
// and rts_msgproc_idl_register at start-up.
#include "sys/errno.h"
#include "sys/netrtsock/rtsock.h"

// Byte 0: the number of types; byte t + 1: the version of type t.
const uint8_t rts_versions[RTS_N_MSGPROC] = {
	104,
	98, 98, 104, 104, 101, 106, 107, 102, 101, 0, 109, 99, 99, 99, 100, 99,
	100, 99, 99, 101, 101, 101, 101, 101, 99, 100, 99, 113, 99, 100, 98, 98,
	98, 99, 98, 99, 98, 99, 98, 98, 99, 99, 99, 101, 99, 99, 100, 99,
	99, 99, 99, 101, 101, 102, 99, 98, 105, 100, 101, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 99, 100, 100, 98, 105, 101, 101, 101, 101, 101, 99, 98,
	99, 98, 98, 99, 98, 98, 105, 98, 98, 98, 99, 0, 0, 98, 98, 98,
	98, 99, 98, 99, 98, 98, 99, 99,
};

int rts_mproc_notsupp(struct mbuf *, struct mbuf **, routecb_t *) { return EOPNOTSUPP; }

int rts_idl_mproc_notsupp(void *, struct mbuf **, routecb_t *) { return EOPNOTSUPP; }

// Plain messages; also holds the lock count of every type (Giant).
struct rts_msgproc rts_msgproc[RTS_N_MSGPROC] = {
	{ nullptr, 0, 0 },     // 0
	{ nullptr, 0, 0 },     // 1
	{ nullptr, 15, 0 },  // 2
	{ nullptr, 2, 0 },   // 3
	{ rts_mproc_notsupp, 12, 0 },  // 4 rts_rtsmproc
	{ nullptr, 15, 0 },  // 5
	{ nullptr, 15, 0 },  // 6
	{ nullptr, 0, 0 },     // 7
	{ nullptr, 0, 0 },     // 8
	{ nullptr, 0, 0 },     // 9
	{ nullptr, 0, 0 },     // 10
	{ nullptr, 2, 0 },   // 11
	{ nullptr, 2, 0 },   // 12
	{ nullptr, 0, 0 },     // 13
	{ nullptr, 1, 0 },   // 14
	{ rts_mproc_notsupp, 6, 0 },   // 15 rts_ifdsmproc
	{ rts_mproc_notsupp, 6, 0 },   // 16 rts_iflsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 17 rts_ifdamproc
	{ nullptr, 0, 0 },     // 18
	{ nullptr, 2, 0 },   // 19
	{ rts_mproc_notsupp, 4, 0 },   // 20 rts_ifdalmproc
	{ nullptr, 4, 0 },   // 21
	{ rts_mproc_notsupp, 2, 0 },   // 22 rts_dfwsmproc
	{ rts_mproc_notsupp, 2, 0 },   // 23 rts_dfwlmproc
	{ rts_mproc_notsupp, 14, 0 },  // 24 rts_pfeimproc
	{ rts_mproc_notsupp, 2, 0 },   // 25 rts_pfesmproc
	{ rts_mproc_notsupp, 0, 0 },   // 26 rts_rtstatsmproc
	{ nullptr, 0, 0 },     // 27
	{ nullptr, 0, 0 },     // 28
	{ rts_mproc_notsupp, 2, 0 },   // 29 rts_rtcsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 30 rts_ifrtbmproc
	{ rts_mproc_notsupp, 0, 0 },   // 31 rts_cosinfomproc
	{ rts_mproc_notsupp, 0, 0 },   // 32 rts_cosfabricmproc
	{ nullptr, 0, 0 },     // 33
	{ rts_mproc_notsupp, 0, 0 },   // 34 rts_cosclassmproc
	{ rts_mproc_notsupp, 0, 0 },   // 35 rts_cospolicymproc
	{ rts_mproc_notsupp, 0, 0 },   // 36 rts_cosredmproc
	{ rts_mproc_notsupp, 0, 0 },   // 37 rts_cosrewrtmproc
	{ rts_mproc_notsupp, 0, 0 },   // 38 rts_cospolicermproc
	{ rts_mproc_notsupp, 0, 0 },   // 39 rts_cosshapermproc
	{ nullptr, 0, 0 },     // 40
	{ rts_mproc_notsupp, 4, 0 },   // 41 rts_sadbmproc
	{ rts_mproc_notsupp, 0, 0 },   // 42 rts_pkcsreqmproc
	{ rts_mproc_notsupp, 0, 0 },   // 43 rts_monitormproc
	{ rts_mproc_notsupp, 0, 0 },   // 44 rts_mon_statemproc
	{ nullptr, 0, 0 },     // 45
	{ nullptr, 0, 0 },     // 46
	{ rts_mproc_notsupp, 0, 0 },   // 47 rts_ifsmproc
	{ nullptr, 0, 0 },     // 48
	{ nullptr, 0, 0 },     // 49
	{ rts_mproc_notsupp, 0, 0 },   // 50 rts_sadbsmproc
	{ rts_mproc_notsupp, 6, 0 },   // 51 rts_mac_dbmproc
	{ rts_mproc_notsupp, 4, 0 },   // 52 rts_mac_statsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 53 rts_aspmproc
	{ nullptr, 0, 0 },     // 54
	{ rts_mproc_notsupp, 0, 0 },   // 55 rts_cosglobalmproc
	{ rts_mproc_notsupp, 0, 0 },   // 56 rts_l2tpmproc
	{ nullptr, 0, 0 },     // 57
	{ rts_mproc_notsupp, 0, 0 },   // 58 rts_cp_paramsmproc
	{ rts_mproc_notsupp, 1, 0 },   // 59 rts_iif_cp_mapmproc
	{ rts_mproc_notsupp, 1, 0 },   // 60 rts_cp_fspecmproc
	{ rts_mproc_notsupp, 0, 0 },   // 61 rts_iif_fspec_mapmproc
	{ nullptr, 0, 0 },     // 62
	{ nullptr, 0, 0 },     // 63
	{ nullptr, 0, 0 },     // 64
	{ nullptr, 0, 0 },     // 65
	{ rts_mproc_notsupp, 0, 0 },   // 66 rts_cp_statsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 67 rts_cp_file_statsmproc
	{ nullptr, 0, 0 },     // 68
	{ nullptr, 0, 0 },     // 69
	{ rts_mproc_notsupp, 6, 0 },   // 70 rts_iffsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 71 rts_cosfragmapmproc
	{ nullptr, 0, 0 },     // 72
	{ rts_mproc_notsupp, 0, 0 },   // 73 rts_aggr_histmproc
	{ rts_mproc_notsupp, 0, 0 },   // 74 rts_aggr_instmproc
	{ rts_mproc_notsupp, 0, 0 },   // 75 rts_aggr_fltmproc
	{ rts_mproc_notsupp, 0, 0 },   // 76 rts_aggr_flftmproc
	{ rts_mproc_notsupp, 0, 0 },   // 77 rts_aggr_cfgmproc
	{ rts_mproc_notsupp, 0, 0 },   // 78 rts_aggr_statsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 79 rts_async_opaqueproc
	{ rts_mproc_notsupp, 4, 0 },   // 80 rts_wsrmproc
	{ rts_mproc_notsupp, 2, 0 },   // 81 rts_pfe_dwn_map_proc
	{ nullptr, 0, 0 },     // 82
	{ nullptr, 0, 0 },     // 83
	{ rts_mproc_notsupp, 0, 0 },   // 84 rts_vlanmproc_non_idl
	{ nullptr, 0, 0 },     // 85
	{ rts_mproc_notsupp, 3, 0 },   // 86 rts_gencfg_statsmproc
	{ rts_mproc_notsupp, 0, 0 },   // 87 rts_mesh_group_mproc
	{ rts_mproc_notsupp, 0, 0 },   // 88 rts_analyzermproc_non_idl
	{ nullptr, 0, 0 },     // 89
	{ nullptr, 0, 0 },     // 90
	{ nullptr, 0, 0 },     // 91
	{ nullptr, 0, 0 },     // 92
	{ nullptr, 0, 0 },     // 93
	{ nullptr, 0, 0 },     // 94
	{ nullptr, 0, 0 },     // 95
	{ nullptr, 0, 0 },     // 96
	{ nullptr, 0, 0 },     // 97
	{ nullptr, 0, 0 },     // 98
	{ nullptr, 0, 0 },     // 99
	{ rts_mproc_notsupp, 0, 0 },   // 100 rts_residxmproc
	{ nullptr, 4, 0 },   // 101
	{ nullptr, 0, 0 },     // 102
	{ nullptr, 0, 0 },     // 103
	{ nullptr, 0, 0 },     // 104
};

// Encoded messages; written only by handler registration.
struct rts_msgproc_idl rts_msgproc_idl[RTS_N_MSGPROC] = {
	{ nullptr, 0, 0 },     // 0
	{ rts_idl_mproc_notsupp, 0, 0 },   // 1 rts_rtbmproc
	{ rts_idl_mproc_notsupp, 4, 0 },   // 2 rts_rtmproc
	{ nullptr, 0, 0 },     // 3
	{ nullptr, 0, 0 },     // 4
	{ rts_idl_mproc_notsupp, 4, 0 },   // 5 rts_ifdmproc
	{ rts_idl_mproc_notsupp, 4, 0 },   // 6 rts_iflmproc
	{ rts_idl_mproc_notsupp, 4, 0 },   // 7 rts_iffmproc
	{ rts_idl_mproc_notsupp, 4, 0 },   // 8 rts_ifamproc
	{ nullptr, 0, 0 },     // 9
	{ rts_idl_mproc_notsupp, 4, 0 },   // 10 rts_rnhmproc
	{ nullptr, 0, 0 },     // 11
	{ rts_idl_mproc_notsupp, 0, 0 },   // 12 rts_rtmmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 13 rts_mgrmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 14 rts_dfwmproc
	{ nullptr, 0, 0 },     // 15
	{ nullptr, 0, 0 },     // 16
	{ nullptr, 0, 0 },     // 17
	{ rts_idl_mproc_notsupp, 0, 0 },   // 18 rts_ifdstmproc
	{ nullptr, 0, 0 },     // 19
	{ nullptr, 0, 0 },     // 20
	{ rts_idl_mproc_notsupp, 4, 0 },   // 21 rts_rnhsmproc
	{ nullptr, 0, 0 },     // 22
	{ nullptr, 0, 0 },     // 23
	{ nullptr, 0, 0 },     // 24
	{ nullptr, 0, 0 },     // 25
	{ nullptr, 0, 0 },     // 26
	{ rts_idl_mproc_notsupp, 0, 0 },   // 27 rts_ifvcmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 28 rts_ntblmproc
	{ nullptr, 0, 0 },     // 29
	{ nullptr, 0, 0 },     // 30
	{ nullptr, 0, 0 },     // 31
	{ nullptr, 0, 0 },     // 32
	{ rts_idl_mproc_notsupp, 0, 0 },   // 33 rts_cosfqstatsmproc
	{ nullptr, 0, 0 },     // 34
	{ nullptr, 0, 0 },     // 35
	{ nullptr, 0, 0 },     // 36
	{ nullptr, 0, 0 },     // 37
	{ nullptr, 0, 0 },     // 38
	{ nullptr, 0, 0 },     // 39
	{ rts_idl_mproc_notsupp, 0, 0 },   // 40 rts_samplemproc
	{ nullptr, 0, 0 },     // 41
	{ nullptr, 0, 0 },     // 42
	{ nullptr, 0, 0 },     // 43
	{ nullptr, 0, 0 },     // 44
	{ nullptr, 0, 0 },     // 45
	{ rts_idl_mproc_notsupp, 0, 0 },   // 46 rts_ifvpmproc
	{ nullptr, 0, 0 },     // 47
	{ rts_idl_mproc_notsupp, 0, 0 },   // 48 rts_sysconfmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 49 rts_commit_proposalmproc
	{ nullptr, 0, 0 },     // 50
	{ nullptr, 0, 0 },     // 51
	{ nullptr, 0, 0 },     // 52
	{ nullptr, 0, 0 },     // 53
	{ nullptr, 0, 0 },     // 54
	{ nullptr, 0, 0 },     // 55
	{ nullptr, 0, 0 },     // 56
	{ nullptr, 0, 0 },     // 57
	{ nullptr, 0, 0 },     // 58
	{ nullptr, 0, 0 },     // 59
	{ nullptr, 0, 0 },     // 60
	{ nullptr, 0, 0 },     // 61
	{ nullptr, 0, 0 },     // 62
	{ nullptr, 0, 0 },     // 63
	{ nullptr, 0, 0 },     // 64
	{ nullptr, 0, 0 },     // 65
	{ nullptr, 0, 0 },     // 66
	{ nullptr, 0, 0 },     // 67
	{ rts_idl_mproc_notsupp, 0, 0 },   // 68 rts_picmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 69 rts_ksyncmproc
	{ nullptr, 0, 0 },     // 70
	{ nullptr, 0, 0 },     // 71
	{ rts_idl_mproc_notsupp, 7, 0 },   // 72 rts_gencfgmproc
	{ nullptr, 0, 0 },     // 73
	{ nullptr, 0, 0 },     // 74
	{ nullptr, 0, 0 },     // 75
	{ nullptr, 0, 0 },     // 76
	{ nullptr, 0, 0 },     // 77
	{ nullptr, 0, 0 },     // 78
	{ nullptr, 0, 0 },     // 79
	{ nullptr, 0, 0 },     // 80
	{ nullptr, 0, 0 },     // 81
	{ rts_idl_mproc_notsupp, 0, 0 },   // 82 rts_stpmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 83 rts_nh_composite_mproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 84 rts_vlanmproc
	{ nullptr, 0, 0 },     // 85
	{ nullptr, 0, 0 },     // 86
	{ rts_idl_mproc_notsupp, 0, 0 },   // 87 rts_mesh_group_mproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 88 rts_analyzermproc
	{ rts_idl_mproc_notsupp, 4, 0 },   // 89 rts_bdmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 90 rts_ifbdmproc
	{ nullptr, 0, 0 },     // 91
	{ nullptr, 0, 0 },     // 92
	{ rts_idl_mproc_notsupp, 0, 0 },   // 93 rts_fmgrpmproc
	{ nullptr, 0, 0 },     // 94
	{ rts_idl_mproc_notsupp, 0, 0 },   // 95 rts_cosvoqstatsmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 96 rts_pktinjectmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 97 rts_ddos_mproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 98 rts_notifymproc
	{ nullptr, 0, 0 },     // 99
	{ nullptr, 0, 0 },     // 100
	{ rts_idl_mproc_notsupp, 4, 0 },   // 101 rts_sysstatsmproc
	{ rts_idl_mproc_notsupp, 0, 0 },   // 102 rts_markermproc
	{ nullptr, 0, 0 },     // 103
	{ nullptr, 0, 0 },     // 104
};

rts_mproc_t *rts_msgproc_register(uint8_t type, rts_mproc_t *handler)
{
	if (type >= RTS_N_TYPES)
		return nullptr;
	rts_mproc_t *old = rts_msgproc[type].handler;
	rts_msgproc[type].handler = handler;
	return old;
}

rts_idl_mproc_t *rts_msgproc_idl_register(uint8_t type, rts_idl_mproc_t *handler)
{
	if (type >= RTS_N_TYPES)
		return nullptr;
	rts_idl_mproc_t *old = rts_msgproc_idl[type].handler;
	rts_msgproc_idl[type].handler = handler;
	return old;
}

bool rts_msg_supports_input_noncontig(uint8_t type)
{
	return type >= 1 && type < RTS_N_TYPES && (rts_msgproc[type].flags & RTS_MSGPROC_NONCONTIG) != 0;
}

int rts_msg_lock(int type)
{
	if (type >= 0 && type < RTS_N_TYPES)
		rts_msgproc[type].lock++;
	return type;
}

void rts_msg_unlock(int type)
{
	if (type >= 0 && type < RTS_N_TYPES && rts_msgproc[type].lock != 0)
		rts_msgproc[type].lock--;
}

int rts_msg_locked(int type)
{
	if (type < 0 || type >= RTS_N_TYPES)
		return -1;
	return rts_msgproc[type].lock != 0 ? 1 : 0;
}
