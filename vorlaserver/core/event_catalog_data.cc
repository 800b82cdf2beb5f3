// The built-in event catalogue (English): one compact JSON object of the 77 event types, each with message
// version "0". data/l10n/en-us.json carries the same content for installation.
#include "vorlaserver/core/event_catalog.h"

namespace vorla {

// Line breaks fall between members only; the text is compact JSON once they are removed.
static const char kBuiltinCatalogLines[] = R"vjson({"ox.raid.ctlr.temperature_over_gpu_max":{"code":40001,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."}},
"ox.raid.ctlr.temperature_over_mem_max":{"code":40002,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees."}},
"ox.raid.ctlr.temperature_over_shutdown":{"code":40004,"severity":"critical","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown."}},
"ox.raid.ctlr.temperature_over_slowdown":{"code":40003,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown."}},
"ox.raid.ctlr.throttle_application_clock_setting":{"code":40005,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_display_clock_setting":{"code":40006,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_hw_power_brake_slowdown":{"code":40007,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_hw_slowdown":{"code":40008,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_hw_thermal_slowdown":{"code":40009,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_sw_power_brake_slowdown":{"code":40010,"severity":"warning","messages":{"0":"Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_sw_thermal_slowdown":{"code":40011,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error code: ${error_code}."}},
"ox.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."}},
"ox.raid.dg.1_2_x_cc_completed":{"code":20030,"severity":"info","messages":{"0":"DG${dg_id} CC has completed."}},
"ox.raid.dg.1_2_x_cc_start":{"code":20027,"severity":"info","messages":{"0":"DG${dg_id} CC has started."}},
"ox.raid.dg.1_2_x_inconsist_fixed":{"code":20028,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}"}},
"ox.raid.dg.1_2_x_inconsist_found":{"code":20029,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"}},
"ox.raid.dg.cc_aborted_cx_migration":{"code":20013,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."}},
"ox.raid.dg.cc_aborted_dg_deletion":{"code":20012,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."}},
"ox.raid.dg.cc_aborted_dg_inactive":{"code":20014,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."}},
"ox.raid.dg.cc_aborted_inconsist":{"code":20022,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."}},
"ox.raid.dg.cc_aborted_manually":{"code":20011,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been manually aborted."}},
"ox.raid.dg.cc_aborted_stop_on_error":{"code":20021,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."}},
"ox.raid.dg.cc_completed_manual":{"code":20015,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has been completed."}},
"ox.raid.dg.cc_completed_scheduled":{"code":20016,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has completed."}},
"ox.raid.dg.cc_inconsist_fixed":{"code":20019,"severity":"info","messages":{"0":"Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}."}},
"ox.raid.dg.cc_inconsist_found":{"code":20020,"severity":"critical","messages":{"0":"Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."}},
"ox.raid.dg.cc_started_manual":{"code":20017,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has started."}},
"ox.raid.dg.cc_started_scheduled":{"code":20018,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has started."}},
"ox.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully created."}},
"ox.raid.dg.deleted":{"code":20010,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been deleted."}},
"ox.raid.dg.jr_corrupted":{"code":20026,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal."}},
"ox.raid.dg.jr_done":{"code":20024,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."}},
"ox.raid.dg.jr_started":{"code":20023,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has started."}},
"ox.raid.dg.jr_waited":{"code":20025,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."}},
"ox.raid.dg.set_readonly":{"code":20035,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been enabled."}},
"ox.raid.dg.state_degraded":{"code":20002,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."}},
"ox.raid.dg.state_failed":{"code":20000,"severity":"fatal","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to failed."}},
"ox.raid.dg.state_init":{"code":20007,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to init."}},
"ox.raid.dg.state_offline":{"code":20001,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to offline."}},
"ox.raid.dg.state_optimal":{"code":20005,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."}},
"ox.raid.dg.state_partially_degraded":{"code":20004,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."}},
"ox.raid.dg.state_recovery":{"code":20006,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."}},
"ox.raid.dg.state_rescue":{"code":20003,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."}},
"ox.raid.dg.state_resync":{"code":20008,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to resync."}},
"ox.raid.dg.unset_readonly":{"code":20036,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been disabled."}},
"ox.raid.legacy":{"code":0,"severity":"info","messages":{"0":""}},
"ox.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been successfully created."}},
"ox.raid.pd.deleted":{"code":10008,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been deleted."}},
"ox.raid.pd.hot_plugged":{"code":10009,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been hot-plugged."}},
"ox.raid.pd.hot_removed":{"code":10010,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} has been hot-removed."}},
"ox.raid.pd.smart_backup_device_failed":{"code":10016,"severity":"critical","messages":{"0":"The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_degraded":{"code":10014,"severity":"critical","messages":{"0":"The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_falls_below_spare_threshold":{"code":10013,"severity":"critical","messages":{"0":"The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_persistent_memory_region_read_only":{"code":10017,"severity":"critical","messages":{"0":"The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_read_only":{"code":10015,"severity":"critical","messages":{"0":"All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_temperature_critical":{"code":10012,"severity":"critical","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_temperature_warning":{"code":10011,"severity":"warning","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},
"ox.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."}},
"ox.raid.pd.smart_wearout_warning":{"code":10018,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."}},
"ox.raid.pd.state_failed":{"code":10001,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."}},
"ox.raid.pd.state_missing":{"code":10003,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."}},
"ox.raid.pd.state_offline":{"code":10002,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."}},
"ox.raid.pd.state_online":{"code":10004,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to online."}},
"ox.raid.pd.state_rebuild":{"code":10005,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."}},
"ox.raid.pd.state_unconfigured_bad":{"code":10000,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."}},
"ox.raid.pd.state_unconfigured_good":{"code":10006,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."}},
"ox.raid.vd.1_2_x_inconsist_fixed":{"code":30006,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},
"ox.raid.vd.1_2_x_inconsist_found":{"code":30007,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},
"ox.raid.vd.created":{"code":30002,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},
"ox.raid.vd.deleted":{"code":30003,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},
"ox.raid.vd.inconsist_fixed":{"code":30000,"severity":"info","messages":{"0":"Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}."}},
"ox.raid.vd.inconsist_found":{"code":30001,"severity":"critical","messages":{"0":"Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."}},
"ox.raid.vd.rows_readable_again":{"code":30010,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} of Drive Group ${dg_id} can be read again at: Virtual Drive block range: ${vd_offsets}."}},
"ox.raid.vd.rows_unreadable":{"code":30009,"severity":"critical","messages":{"0":"Virtual Drive ${vd_id} of Drive Group ${dg_id} cannot be read at: Virtual Drive block range: ${vd_offsets}; the rebuild retries it."}},
"ox.raid.vd.stripe_cache_created":{"code":30005,"severity":"info","messages":{"0":"Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully."}},
"ox.raid.vd.stripe_cache_deleted":{"code":30004,"severity":"info","messages":{"0":"Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted."}},
"ox.raid.vd.unwritten_data_discarded":{"code":30008,"severity":"critical","messages":{"0":"Data acknowledged to the host for Virtual Drive ${vd_id} of Drive Group ${dg_id} that had not been written to its members has been discarded."}}})vjson";

// Gives the built-in text as a single line of JSON: the lines above are copied once without their
// breaks, and later calls return that same string. The text has no version member, so
// event_catalog_version() yields 0 for it, and install_l10n_catalog() would keep a plain copy of
// it as an administrator's file. installed_event_catalog() cuts off the first character and puts
// its own brace, version and comma in front, so the text must begin with "{" and hold at least one
// member: version 1 gives {"version":1,"ox.raid.ctlr.temperature_over_gpu_max":{ and so on.
const std::string& builtin_event_catalog() {
  // A static local is initialised by the first call that gets here; if several threads arrive
  // together, one runs the lambda and the others wait for it. Should the lambda throw, for want of
  // memory say, the string stays uninitialised and the next call tries again. The lambda lets the
  // string be const although it is filled character by character. The array it reads is constant
  // data, ready before any code runs, so even the initialiser of a static object elsewhere may
  // call this function.
  static const std::string text = [] {
    // A copy is needed because a raw string literal keeps its line breaks as characters of the
    // array, and the array is const. Backslashes are not interpreted in a raw literal either: a
    // template that wants a line break must spell it as the JSON escape, backslash and n. Those
    // two characters pass through the copy unchanged, and the JSON parser turns them into the
    // break.
    std::string s;
    // Runs up to the terminating NUL of the array and drops just the newline character. A member
    // ending in "}}," and the next one starting with a quote thus become neighbours with nothing
    // between them. Blanks are copied, since the messages need theirs, so indenting a line of the
    // literal would leave blanks between tokens and the text would no longer be compact. A line
    // break put inside a message would vanish without an error and join the words on both sides.
    // UTF-8 text passes whole, as no byte of a multi-byte character equals a newline.
    for (const char* p = kBuiltinCatalogLines; *p; p++)
      if (*p != '\n') s += *p;
    // Nothing is parsed here: a lost comma or brace in the literal shows only when
    // build_event_registry() reads the text and returns -22. Some slips do not even fail there.
    // Two types with one code leave a single registry entry, that of the later name, and a name
    // used twice keeps one value, so each type needs a name and a code of its own. The place of a
    // type among the lines does not matter, because the parser sorts the members by name.
    return s;
  }();
  // The caller gets a reference to the one shared string, not a copy. It stays valid until static
  // objects are destroyed at program exit, so it may be held for the whole run, but not used from
  // a destructor that runs after this string's. choose_event_catalog_text() returns by value and
  // so hands its caller a copy, which has the same type whether the text came from the file or
  // from here.
  return text;
}

}  // namespace vorla
