// The service control manager mapped onto systemd, used where systemd runs. Installing a service
// writes its unit (0644, root's) into the unit directory and enables it, so that it starts at
// boot; removing it disables and stops it and deletes the unit. Start, stop and status go
// through systemctl; the service's own side (dispatcher, control handler, status reports) is the
// Linux stand-in's (plat_service.h), started by the unit with the stand-in's start marker, and
// it tells systemd when it is ready and when it stops. The stand-in's records are kept beside
// the units, so a service's configuration reads as it does without systemd.
//
// Three settings, read only here, let a test point the mapping elsewhere: QRN_SYSTEMD_PROBE (a
// path that exists where systemd runs, /run/systemd/system), QRN_SYSTEMD_UNIT_DIR
// (/etc/systemd/system) and QRN_SYSTEMCTL (the program; by default "systemctl" on PATH).
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/plat_service.h"

namespace plat {

inline constexpr const char* kSystemdProbeEnv = "QRN_SYSTEMD_PROBE";
inline constexpr const char* kSystemdUnitDirEnv = "QRN_SYSTEMD_UNIT_DIR";
inline constexpr const char* kSystemctlEnv = "QRN_SYSTEMCTL";

// Whether systemd runs (its probe path exists). Asked anew each time.
bool systemd_runs();

// The directory the units are written to (OS path).
std::string systemd_unit_dir();

// The unit of a service: its name with ".service", every character a unit name may not hold
// written "\xNN" as systemd-escape writes it; "" when the result is longer than a unit name
// may be.
std::string systemd_unit_name(std::string_view service);

// The text of the unit that runs the service's program (config.argv) in config.working_dir
// with config.environment, the stand-in's start marker and the platform state root of the
// calling process. Every value either stands in the unit exactly as given, quoted and escaped
// so that it cannot end its line or add a setting, or the unit is not made: "" with *fault
// naming the value and why.
std::string systemd_unit_text(std::string_view service, const ServiceConfig& config, std::string* fault);

// The mapping (one for the process).
ServiceControl& systemd_service_control();

}  // namespace plat
