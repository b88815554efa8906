// The plain routing-engine variables the daemons set and read under hw.re,
// hw.ore, hw.lc, hw.lcc, hw.chassis and a few other groups; the kernel
// only keeps them.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"

SYSCTL_DECL(_hw_ore);
SYSCTL_DECL(_hw_chassis);
SYSCTL_NODE(_hw, OID_AUTO, lc, CTLFLAG_RW, nullptr, "LC subsystem");
SYSCTL_NODE(_hw, OID_AUTO, lcc, CTLFLAG_RW, nullptr, "LCC subsystem");
SYSCTL_NODE(_hw_re, OID_AUTO, dualroot, CTLFLAG_RW, nullptr, "Dual Root System");
SYSCTL_NODE(_hw_re, OID_AUTO, bfd, CTLFLAG_RW, nullptr, "Bfd variables");

uint8_t qzv_sd_qvx_id;
uint32_t qzv_mcl_primary_nsr_ipv4addr;

namespace {
int lc_oflw_acl_prtn, lc_oflw_enble, use_tlv_encoding, issu_reconnect, zeroize, reboot_on_diskfail, booted_up;
int ore_shadow_creg = 31;
int ggsn_package, config_sync_error, multichassis_error, multichassis_reconnect_error;
int kmirrord_disable, kmirrord_num_err_restart, kmirrord_max_err_restart, kmirrord_error;
int dr_auto_snapshot_cfg, dr_auto_snapshot, dr_backup_sane, dr_autorecovery_failed, dr_autorecovery_data_recovered,
    dr_autorecovery_save_required, dr_enabled;
char dr_alt_root[64], dr_current_root[64], dr_backup_root[64], dr_active_root[64], dr_booted_from[64];
int lcc_alive_mask;
int disk_smart_check, disk_smart_status, disk_periodic_power_check, disk_inactivity_timer = 10;
int disk_standby_interval, disk_standby_periodic;
char ore_fxp0_hw_addr[24];
int ore_slotid, ore_alive, ore_present;
int eccsbecount, eccmbecount;
char loaderdate[32], loaderversion[32] = "unknown", biosid[32], biosdate[32], biosversion[32] = "default";
int re_vc_active, re_mc_vc_mid = -1;
int lc_pfe_amp_enabled, sys_alarm_count, alarm_count, lc_mode, re_mode, lc_slotid = -1;
int lc_vorpu_hostio_ctl, extended_tcp_keepcount = 50, vm_max_guests = 1;
char vm_host_version[128];
int re_series = 1, zvk_ore_present, zvk_blade, bdevstatus;
uint8_t zvk_blade_bay_data[36];
int vc_mb_equal_priority, sd_my_sd_version, sd_qvw_version, sd_root_domain_id;
int bfd_batch = 1000, bfd_pps = 5000;
int bcmsdk_boot_mode, chassis_oem_model, re_new_pci_ctl, lc_ifd_created;
int issu_link_failover, cm_init_done, fwmd_peered;
} // namespace

TUNABLE_INT("hw.re.mc_vc_mid", &re_mc_vc_mid);

SYSCTL_INT(_hw_lc, OID_AUTO, oflw_acl_prtn, CTLFLAG_RW, &lc_oflw_acl_prtn, 0, "openflow acl partition - zt only");
SYSCTL_INT(_hw_lc, OID_AUTO, oflw_enble, CTLFLAG_RW, &lc_oflw_enble, 0, "");
SYSCTL_INT(_debug, OID_AUTO, use_tlv_encoding, CTLFLAG_RW, &use_tlv_encoding, 0,
    "Enable TLV encoding for all rtsock messages sent to slave RE");
SYSCTL_INT(_hw_re, OID_AUTO, issu_reconnect, CTLFLAG_RW, &issu_reconnect, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, zeroize, CTLFLAG_RW, &zeroize, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, reboot_on_diskfail, CTLFLAG_RW, &reboot_on_diskfail, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, booted_up, CTLFLAG_RW, &booted_up, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, mgmt_ifd_name, CTLFLAG_RD, qzv_mgmt_ifd_name, sizeof(qzv_mgmt_ifd_name),
    "Management interface");
SYSCTL_STRING(_hw_re, OID_AUTO, to_ore_ifd_name, CTLFLAG_RD, qzv_to_ore_ifd_name, sizeof(qzv_to_ore_ifd_name),
    "Interface towards the other RE");
SYSCTL_STRING(_hw_re, OID_AUTO, to_pfe_ifd_name, CTLFLAG_RW, qzv_to_pfe_ifd_name, sizeof(qzv_to_pfe_ifd_name),
    "Interface towards the forwarding engines");
SYSCTL_INT(_hw_ore, OID_AUTO, shadow_creg, CTLFLAG_RW, &ore_shadow_creg, 0, "Control Register Shadow");
SYSCTL_INT(_hw_re, OID_AUTO, ggsn_package, CTLFLAG_RW, &ggsn_package, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, config_sync_error, CTLFLAG_RW, &config_sync_error, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, multichassis_error, CTLFLAG_RW, &multichassis_error, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, multichassis_reconnect_error, CTLFLAG_RW, &multichassis_reconnect_error, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, kmirrord_live_core_min_space, CTLFLAG_RW, &qzv_kmirrord_live_core_min_space, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, kmirrord_disable, CTLFLAG_RW, &kmirrord_disable, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, kmirrord_num_err_restart, CTLFLAG_RW, &kmirrord_num_err_restart, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, kmirrord_max_err_restart, CTLFLAG_RW, &kmirrord_max_err_restart, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, kmirrord_error, CTLFLAG_RW, &kmirrord_error, 0, "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, auto_snapshot_cfg, CTLFLAG_RW, &dr_auto_snapshot_cfg, 0, "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, auto_snapshot, CTLFLAG_RW, &dr_auto_snapshot, 0, "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, backup_sane, CTLFLAG_RW, &dr_backup_sane, 0, "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, autorecovery_failed, CTLFLAG_RW, &dr_autorecovery_failed, 0, "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, autorecovery_data_recovered, CTLFLAG_RW, &dr_autorecovery_data_recovered, 0,
    "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, autorecovery_save_required, CTLFLAG_RW, &dr_autorecovery_save_required, 0,
    "");
SYSCTL_INT(_hw_re_dualroot, OID_AUTO, enabled, CTLFLAG_RW, &dr_enabled, 0, "");
SYSCTL_STRING(_hw_re_dualroot, OID_AUTO, alt_root, CTLFLAG_RW, dr_alt_root, sizeof(dr_alt_root), "");
SYSCTL_STRING(_hw_re_dualroot, OID_AUTO, current_root, CTLFLAG_RW, dr_current_root, sizeof(dr_current_root), "");
SYSCTL_STRING(_hw_re_dualroot, OID_AUTO, backup_root, CTLFLAG_RW, dr_backup_root, sizeof(dr_backup_root), "");
SYSCTL_STRING(_hw_re_dualroot, OID_AUTO, active_root, CTLFLAG_RW, dr_active_root, sizeof(dr_active_root), "");
SYSCTL_STRING(_hw_re_dualroot, OID_AUTO, booted_from, CTLFLAG_RW, dr_booted_from, sizeof(dr_booted_from), "");
SYSCTL_INT(_hw_lcc, OID_AUTO, alive_mask, CTLFLAG_RW, &lcc_alive_mask, 0, "Bitmap of live LCCs");
SYSCTL_INT(_hw_re, OID_AUTO, disk_smart_check, CTLFLAG_RW, &disk_smart_check, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, disk_smart_status, CTLFLAG_RW, &disk_smart_status, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, disk_periodic_power_check, CTLFLAG_RW, &disk_periodic_power_check, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, disk_inactivity_timer, CTLFLAG_RW, &disk_inactivity_timer, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, disk_standby_interval, CTLFLAG_RW, &disk_standby_interval, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, disk_standby_periodic, CTLFLAG_RW, &disk_standby_periodic, 0, "");
SYSCTL_STRING(_hw_ore, OID_AUTO, fxp0_hw_addr, CTLFLAG_RW, ore_fxp0_hw_addr, sizeof(ore_fxp0_hw_addr),
    "Other RE's fxp0 hardware address");
SYSCTL_STRING(_hw_re, OID_AUTO, reboot_reason_string, CTLFLAG_RW, reboot_reason_string,
    sizeof(reboot_reason_string), "Reboot reason");
SYSCTL_INT(_hw_ore, OID_AUTO, slotid, CTLFLAG_RW, &ore_slotid, 0, "");
SYSCTL_INT(_hw_ore, OID_AUTO, alive, CTLFLAG_RW, &ore_alive, 0, "");
SYSCTL_INT(_hw_ore, OID_AUTO, present, CTLFLAG_RW, &ore_present, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, eccsbecount, CTLFLAG_RD, &eccsbecount, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, eccmbecount, CTLFLAG_RD, &eccmbecount, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, loaderdate, CTLFLAG_RD, loaderdate, sizeof(loaderdate), "");
SYSCTL_STRING(_hw_re, OID_AUTO, loaderversion, CTLFLAG_RD, loaderversion, sizeof(loaderversion), "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosid, CTLFLAG_RD, biosid, sizeof(biosid), "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosdate, CTLFLAG_RD, biosdate, sizeof(biosdate), "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosversion, CTLFLAG_RD, biosversion, sizeof(biosversion), "");
SYSCTL_INT(_hw_re, OID_AUTO, vc_active, CTLFLAG_RW, &re_vc_active, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, mc_vc_mid, CTLFLAG_RD, &re_mc_vc_mid, 0, "Virtual chassis member id (mid)");
SYSCTL_INT(_hw_lc, OID_AUTO, pfe_amp_enabled, CTLFLAG_RW, &lc_pfe_amp_enabled, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, sys_alarm_count, CTLFLAG_RW, &sys_alarm_count, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, alarm_count, CTLFLAG_RW, &alarm_count, 0, "");
SYSCTL_INT(_hw_lc, OID_AUTO, issuboot, CTLFLAG_RW, (int *)&hw_lc_issuboot, 0, "");
SYSCTL_INT(_hw_lc, OID_AUTO, mode, CTLFLAG_RW, &lc_mode, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, mode, CTLFLAG_RW, &re_mode, 0, "");
SYSCTL_INT(_hw_lc, OID_AUTO, slotid, CTLFLAG_RW, &lc_slotid, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, vorpu, CTLFLAG_RW, &qzv_vorpu, 0, "RE VORPU");
SYSCTL_INT(_hw_lc, OID_AUTO, vorpu_hostio_ctl, CTLFLAG_RW, &lc_vorpu_hostio_ctl, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, extended_tcp_keepcount, CTLFLAG_RW, &extended_tcp_keepcount, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, vm_max_guests, CTLFLAG_RW, &vm_max_guests, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, vm_host_version, CTLFLAG_RW, vm_host_version, sizeof(vm_host_version), "");

static int sysctl_re_mode_get(SYSCTL_HANDLER_ARGS)
{
	int v = ((int (*)(void))arg1)();
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_hw_re, OID_AUTO, vzqw_mode, CTLTYPE_INT | CTLFLAG_RD, (void *)qzv_get_re_vzqw_mode, 0, sysctl_re_mode_get,
    "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, vm_mode, CTLTYPE_INT | CTLFLAG_RD, (void *)qzv_get_re_vm_mode, 0, sysctl_re_mode_get,
    "I", "");

SYSCTL_INT(_hw_re, OID_AUTO, series, CTLFLAG_RD, &re_series, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, zvk_ore_present, CTLFLAG_RW, &zvk_ore_present, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, zvk_blade, CTLFLAG_RD, &zvk_blade, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, type, CTLFLAG_RD, (int *)&qzv_re_type, 0, "RE type");
SYSCTL_INT(_hw_re, OID_AUTO, bdevstatus, CTLFLAG_RD, &bdevstatus, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, model, CTLFLAG_RD, re_model, sizeof(re_model), "RE model");
SYSCTL_STRING(_hw_re, OID_AUTO, name, CTLFLAG_RD, re_name, sizeof(re_name), "RE name");
SYSCTL_UINT(_hw_re, OID_AUTO, mcl_primary_nsr_ipv4addr, CTLFLAG_RW, &qzv_mcl_primary_nsr_ipv4addr, 0, "");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, zvk_blade_bay_data, CTLFLAG_RD, zvk_blade_bay_data, sizeof(zvk_blade_bay_data), "S",
    "");
SYSCTL_INT(_hw_re, OID_AUTO, vc_mb_equal_priority, CTLFLAG_RW, &vc_mb_equal_priority, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, sd_my_sd_version, CTLFLAG_RW, &sd_my_sd_version, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, sd_qvw_version, CTLFLAG_RW, &sd_qvw_version, 0, "");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, sd_qvx_id, CTLFLAG_RD, &qzv_sd_qvx_id, 1, "C", "Protected domain id");
SYSCTL_INT(_hw_re, OID_AUTO, sd_root_domain_id, CTLFLAG_RW, &sd_root_domain_id, 0, "");
SYSCTL_INT(_hw_re_bfd, OID_AUTO, batch, CTLFLAG_RW, &bfd_batch, 0, "BFD BATCH");
SYSCTL_INT(_hw_re_bfd, OID_AUTO, pps, CTLFLAG_RW, &bfd_pps, 0, "BFD PPS");
SYSCTL_INT(_hw, OID_AUTO, bcmsdk_boot_mode, CTLFLAG_RW, &bcmsdk_boot_mode, 0, "");
SYSCTL_INT(_hw_chassis, OID_AUTO, oem_model, CTLFLAG_RW, &chassis_oem_model, 0, "");
SYSCTL_INT(_hw_chassis, OID_AUTO, customerid, CTLFLAG_RW, &chassis_customerid, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, new_pci_ctl, CTLFLAG_RW, &re_new_pci_ctl, 0, "");
SYSCTL_INT(_hw_lc, OID_AUTO, ifd_created, CTLFLAG_RW, &lc_ifd_created, 0, "");
SYSCTL_INT(_net, OID_AUTO, issu_link_failover, CTLFLAG_RW, &issu_link_failover, 0, "");
SYSCTL_INT(_net, OID_AUTO, cm_init_done, CTLFLAG_RW, &cm_init_done, 0, "");
SYSCTL_INT(_net, OID_AUTO, fwmd_peered, CTLFLAG_RW, &fwmd_peered, 0, "");
