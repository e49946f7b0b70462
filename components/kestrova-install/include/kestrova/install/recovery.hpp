#pragma once

// What a killed run of the setup program left, settled before a command judges an installation:
// the install job of a commit, cancel or recover that did not finish (recover_install rolls it back
// or finishes it), and, before an install, an uninstall that did not finish (run again with the
// choice it was started with). Each runs under the exclusive runtime lock of its data root, as the
// recover and uninstall subcommands do; with nothing left behind, nothing is written.
//
// A half-applied job leaves the program folder, its install record and the registration in any
// state in between, so the installation they belong to is found without their checks: the
// registration's InstallLocation as written, and the data root that the install record there names
// (the record of either version names the same one: an upgrade never moves its folders).

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/inspection.hpp"
#include "kestrova/install/registry_access.hpp"

namespace kestrova::install::recovery {

using core::TextResult;

// The program folder that the installation key of `instance` names, read without any check; none
// for an invalid instance, a missing key or a key without a text InstallLocation.
std::optional<std::filesystem::path> registered_program(registry_access::Registry& registry,
                                                        std::string_view instance);

// The data root that the install record in `program` names when the record parses and belongs to
// `instance`; none otherwise.
std::optional<std::filesystem::path> recorded_application(const std::filesystem::path& program,
                                                          std::string_view instance);

// Before inspect and prepare judge an install of the package in `inputs`. The installation is the
// registered one, else the chosen folders: its data root's unfinished job is recovered first, then
// an unfinished uninstall of its program folder (or of the folder that the data root's uninstall
// marker names) is finished. A package that cannot be read leaves everything to the inspection,
// which reports it.
TextResult<> recover_before_inspection(const Inputs& inputs, registry_access::Registry& registry);

// Before the installation in `program` is judged (uninstall-inspect, uninstall, shortcut): the
// unfinished job of the data root that its install record names is recovered. Without a readable
// record there is nothing to find; the command reports the record itself.
TextResult<> recover_installation(const std::filesystem::path& program, std::string_view instance,
                                  registry_access::Registry& registry);

}  // namespace kestrova::install::recovery
