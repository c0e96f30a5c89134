#pragma once

#include <filesystem>
#include <optional>

#include "core/platform/ProcessEnvironment.h"

namespace halcyra {

// Where the shell's files are: the resources folder, the data folder, the two
// runtimes, the server script and the logs folder. Every location is absolute;
// nothing is created on disk here.
//
// Thread affinity: an immutable value, readable from any thread.
struct Paths {
    std::filesystem::path resources;
    std::filesystem::path home;
    std::filesystem::path node;
    std::filesystem::path webServerJs;
    std::filesystem::path python;
    std::filesystem::path logs;

    // Honours HALCYRA_RESOURCES, HALCYRA_HOME, HALCYRA_NODE, HALCYRA_WEB_SERVER_JS
    // and HALCYRA_PYTHON when present and non-empty in `environment` (taken as
    // paths, without tilde expansion; relative ones against the current folder).
    // Without a resources address the current folder stands in for it.
    Paths(const EnvironmentMap& environment,
          const std::optional<std::filesystem::path>& bundleResourceURL);

    // From the live launch environment and the main bundle, computed once so that
    // every caller in the process sees the same locations.
    static const Paths& live();

    // $XDG_DATA_HOME/Halcyra when XDG_DATA_HOME is an absolute path in
    // `environment`, else ~/.local/share/Halcyra.
    static std::filesystem::path defaultDataFolder(const EnvironmentMap& environment);
};

}  // namespace halcyra
