#pragma once

#include <optional>
#include <string>

namespace halcyra {

// Which renderer GTK draws the shell's windows with. GTK draws with OpenGL unless told
// otherwise; where that OpenGL is a software rasterizer (a virtual machine, a remote
// session, a machine without a GPU), its renderer costs more start-up time and memory
// than GTK's cairo renderer and draws no faster, so the shell asks for cairo there. A
// renderer the person chose (GSK_RENDERER) always stands, and so does GTK's own choice
// on real hardware and wherever the driver cannot be read.
//
// Pure: any thread.

// What the display's OpenGL tells about itself, read before the first window exists.
struct GraphicsFacts {
    // GSK_RENDERER as the person set it; none when unset or empty.
    std::optional<std::string> personsRenderer;
    // The display's OpenGL driver: EGL's driver name as EGL_MESA_query_driver gives it
    // ("iris", "swrast"), or GLX's renderer as GLX_MESA_query_renderer gives it
    // ("llvmpipe (LLVM 15.0.6, 256 bits)"); none when it cannot be read (another
    // vendor, no OpenGL).
    std::optional<std::string> driver;
    // Whether GLX renders in hardware (GLX_RENDERER_ACCELERATED_MESA); none when GLX
    // cannot tell (EGL, another vendor).
    std::optional<bool> accelerated;
    // The extensions of the display's EGL device (EGL_EXT_device_query), separated by
    // blanks; empty when they cannot be read.
    std::string deviceExtensions;

    // Whether that OpenGL is a software rasterizer: GLX says it is not accelerated, an
    // EGL device says it is software (EGL_MESA_device_software), or the EGL driver is
    // one of Mesa's software drivers.
    bool softwareGL() const;
};

struct RendererChoice {
    // The renderer to ask GTK for (a GSK_RENDERER value); none: GTK's own choice.
    std::optional<std::string> renderer;
    // app.log's line: what was chosen, and why.
    std::string logLine;
};

RendererChoice chooseRenderer(const GraphicsFacts& facts);

}  // namespace halcyra
