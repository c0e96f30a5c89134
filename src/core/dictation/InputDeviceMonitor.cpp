#include "core/dictation/InputDeviceMonitor.h"

#include <gst/gst.h>

#include <cstring>

#include "core/dictation/GstAudioSupport.h"

namespace halcyra {
namespace {

// PulseAudio lists a "monitor" source for every output; it is an input by class but
// hears only what the computer plays, so a machine with speakers and no microphone
// would otherwise seem to have one.
bool isMonitorOfOutput(GstDevice* device) {
    GstStructure* properties = gst_device_get_properties(device);
    if (properties == nullptr) return false;
    const gchar* deviceClass = gst_structure_get_string(properties, "device.class");
    const bool monitor = deviceClass != nullptr && std::strcmp(deviceClass, "monitor") == 0;
    gst_structure_free(properties);
    return monitor;
}

class GstInputDeviceMonitor final : public InputDeviceMonitor {
public:
    bool hasAudioInput() override {
        if (!gst::initialised()) return false;
        // A fresh monitor each time: the answer is about now, and a monitor left running
        // would keep a connection to the sound server open for nothing.
        gst::ObjectPtr<GstDeviceMonitor> monitor(gst_device_monitor_new());
        gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
        GList* devices = gst_device_monitor_get_devices(monitor.get());
        bool found = false;
        for (GList* item = devices; item != nullptr && !found; item = item->next) {
            found = !isMonitorOfOutput(GST_DEVICE(item->data));
        }
        g_list_free_full(devices, gst_object_unref);
        return found;
    }
};

}  // namespace

InputDeviceMonitor& InputDeviceMonitor::live() {
    static GstInputDeviceMonitor monitor;
    return monitor;
}

}  // namespace halcyra
