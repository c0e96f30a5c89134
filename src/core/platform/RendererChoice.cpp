#include "core/platform/RendererChoice.h"

#include <array>
#include <sstream>
#include <string_view>

namespace halcyra {
namespace {

bool hasWord(const std::string& words, std::string_view wanted) {
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        if (word == wanted) return true;
    }
    return false;
}

// Mesa's software rasterizers, by the names its EGL driver query gives: "swrast" on
// a display without a GPU driver, "kms_swrast" where a display device exists but
// drawing is still done by the CPU.
constexpr std::array<std::string_view, 2> kSoftwareDrivers = {"swrast", "kms_swrast"};

}  // namespace

bool GraphicsFacts::softwareGL() const {
    if (accelerated == false) return true;
    if (hasWord(deviceExtensions, "EGL_MESA_device_software")) return true;
    if (!driver) return false;
    for (auto software : kSoftwareDrivers) {
        if (*driver == software) return true;
    }
    return false;
}

RendererChoice chooseRenderer(const GraphicsFacts& facts) {
    if (facts.personsRenderer) {
        return {std::nullopt, "renderer: " + *facts.personsRenderer + ", as GSK_RENDERER asks"};
    }
    const std::string driver = facts.driver.value_or("");
    if (facts.softwareGL()) {
        return {"cairo", "renderer: cairo, since OpenGL is drawn in software here" +
                             (driver.empty() ? std::string() : " (" + driver + ")")};
    }
    if (driver.empty()) {
        return {std::nullopt, "renderer: GTK's choice; the OpenGL driver could not be read"};
    }
    return {std::nullopt, "renderer: GTK's choice, OpenGL on " + driver};
}

}  // namespace halcyra
