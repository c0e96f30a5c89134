/*
 * Checks, with a table of made-up graphics facts, when chooseRenderer asks for cairo and what it
 * logs about it. No display or driver is needed, since the facts are passed in as plain values. A
 * renderer the person named comes first, then signs of software OpenGL, and otherwise the choice
 * stays with GTK.
 */
#include "core/platform/RendererChoice.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

struct Case {
    const char* what;
    GraphicsFacts facts;
    // Empty means that nothing is to be forced, both when GTK decides and when the person already
    // chose.
    std::optional<std::string> renderer;
    const char* logLine;
};

// Lets each row give its facts by position. accelerated has three states: true, false, or unknown,
// as in the EGL rows.
GraphicsFacts facts(std::optional<std::string> persons, std::optional<std::string> driver,
                    std::optional<bool> accelerated, std::string deviceExtensions) {
    return GraphicsFacts{.personsRenderer = std::move(persons),
                         .driver = std::move(driver),
                         .accelerated = accelerated,
                         .deviceExtensions = std::move(deviceExtensions)};
}

TEST(RendererChoiceTest, CairoOnlyWhereOpenGLIsSoftwareAndThePersonChoseNothing) {
    constexpr const char* llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    // Some rows isolate one sign of software drawing: kms_swrast has only its driver name, and the
    // nameless device only its extension. The radeonsi row shows that the extension must match as
    // a whole word. In the gl row every sign says software, yet the person's choice still holds.
    const Case cases[] = {
        {"GLX without acceleration", facts(std::nullopt, llvmpipe, false, ""), "cairo",
         "renderer: cairo, since OpenGL is drawn in software here (llvmpipe (LLVM 15.0.6, 256 "
         "bits))"},
        {"GLX with acceleration", facts(std::nullopt, "Mesa Intel(R) UHD Graphics 620", true, ""),
         std::nullopt, "renderer: GTK's choice, OpenGL on Mesa Intel(R) UHD Graphics 620"},
        {"an EGL software device",
         facts(std::nullopt, "swrast", std::nullopt,
               "EGL_MESA_device_software EGL_EXT_device_drm_render_node"),
         "cairo", "renderer: cairo, since OpenGL is drawn in software here (swrast)"},
        {"Mesa's software driver on a display device",
         facts(std::nullopt, "kms_swrast", std::nullopt, "EGL_EXT_device_drm"), "cairo",
         "renderer: cairo, since OpenGL is drawn in software here (kms_swrast)"},
        {"a software device whose driver has no name",
         facts(std::nullopt, std::nullopt, std::nullopt, "EGL_MESA_device_software"), "cairo",
         "renderer: cairo, since OpenGL is drawn in software here"},
        {"an EGL GPU driver",
         facts(std::nullopt, "iris", std::nullopt,
               "EGL_EXT_device_drm EGL_EXT_device_drm_render_node"),
         std::nullopt, "renderer: GTK's choice, OpenGL on iris"},
        {"a word that only begins with the software extension's name",
         facts(std::nullopt, "radeonsi", std::nullopt, "EGL_MESA_device_software_not"),
         std::nullopt, "renderer: GTK's choice, OpenGL on radeonsi"},
        {"a driver that cannot be read", facts(std::nullopt, std::nullopt, std::nullopt, ""),
         std::nullopt, "renderer: GTK's choice; the OpenGL driver could not be read"},
        {"the person's choice over software OpenGL",
         facts("gl", llvmpipe, false, "EGL_MESA_device_software"), std::nullopt,
         "renderer: gl, as GSK_RENDERER asks"},
        {"the person's choice on a GPU", facts("cairo", "iris", true, ""), std::nullopt,
         "renderer: cairo, as GSK_RENDERER asks"},
    };
    for (const auto& c : cases) {
        const auto choice = chooseRenderer(c.facts);
        EXPECT_EQ(choice.renderer, c.renderer) << c.what;
        EXPECT_EQ(choice.logLine, c.logLine) << c.what;
    }
}

}  // namespace
}  // namespace halcyra
