#include "core/dictation/InputDeviceMonitor.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

// Device providers of the test's own, registered with GStreamer as any plugin's
// providers are, so that the real device monitor finds them beside whatever the
// machine has.

extern "C" {

struct HalcyraTestDevice {
    GstDevice parent;
};
struct HalcyraTestDeviceClass {
    GstDeviceClass parentClass;
};
G_DEFINE_TYPE(HalcyraTestDevice, halcyra_test_device, GST_TYPE_DEVICE)
static void halcyra_test_device_class_init(HalcyraTestDeviceClass*) {}
static void halcyra_test_device_init(HalcyraTestDevice*) {}

// Offers what a computer with speakers but no microphone offers: an output, and the
// sound server's monitor of that output, which is an input by class.
struct HalcyraTestOutputs {
    GstDeviceProvider parent;
};
struct HalcyraTestOutputsClass {
    GstDeviceProviderClass parentClass;
};
G_DEFINE_TYPE(HalcyraTestOutputs, halcyra_test_outputs, GST_TYPE_DEVICE_PROVIDER)
static void halcyra_test_outputs_init(HalcyraTestOutputs*) {}

// Offers one microphone.
struct HalcyraTestMicrophone {
    GstDeviceProvider parent;
};
struct HalcyraTestMicrophoneClass {
    GstDeviceProviderClass parentClass;
};
G_DEFINE_TYPE(HalcyraTestMicrophone, halcyra_test_microphone, GST_TYPE_DEVICE_PROVIDER)
static void halcyra_test_microphone_init(HalcyraTestMicrophone*) {}

}  // extern "C"

namespace {

GstDevice* newDevice(const char* name, const char* deviceClass, GstStructure* properties) {
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
    auto* device = static_cast<GstDevice*>(
        g_object_new(halcyra_test_device_get_type(), "display-name", name, "device-class",
                     deviceClass, "caps", caps, "properties", properties, nullptr));
    gst_caps_unref(caps);
    if (properties != nullptr) gst_structure_free(properties);
    return device;
}

GList* probeOutputs(GstDeviceProvider*) {
    GList* devices = nullptr;
    devices = g_list_append(devices, newDevice("Speakers", "Audio/Sink", nullptr));
    devices =
        g_list_append(devices, newDevice("Monitor of Speakers", "Audio/Source",
                                         gst_structure_new("properties", "device.class",
                                                           G_TYPE_STRING, "monitor", nullptr)));
    return devices;
}

GList* probeMicrophone(GstDeviceProvider*) {
    return g_list_append(nullptr, newDevice("Headset microphone", "Audio/Source",
                                            gst_structure_new("properties", "device.class",
                                                              G_TYPE_STRING, "sound", nullptr)));
}

}  // namespace

extern "C" {

static void halcyra_test_outputs_class_init(HalcyraTestOutputsClass* klass) {
    auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = probeOutputs;
    gst_device_provider_class_set_static_metadata(provider, "Test outputs", "Audio/Source/Sink",
                                                  "Speakers and their monitor", "Halcyra");
}

static void halcyra_test_microphone_class_init(HalcyraTestMicrophoneClass* klass) {
    auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = probeMicrophone;
    gst_device_provider_class_set_static_metadata(provider, "Test microphone", "Audio/Source",
                                                  "One microphone", "Halcyra");
}

}  // extern "C"

namespace halcyra {
namespace {

// One test: a provider, once registered, stays for the life of the process.
TEST(InputDeviceMonitor, CountsMicrophonesButNotOutputsOrTheirMonitors) {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    InputDeviceMonitor& monitor = InputDeviceMonitor::live();
    const bool machineHasOne = monitor.hasAudioInput();

    ASSERT_TRUE(gst_device_provider_register(nullptr, "halcyratestoutputs", GST_RANK_PRIMARY,
                                             halcyra_test_outputs_get_type()));
    if (!machineHasOne) {
        EXPECT_FALSE(monitor.hasAudioInput()) << "an output or its monitor counted as input";
    }

    ASSERT_TRUE(gst_device_provider_register(nullptr, "halcyratestmicrophone", GST_RANK_PRIMARY,
                                             halcyra_test_microphone_get_type()));
    EXPECT_TRUE(monitor.hasAudioInput());
}

}  // namespace
}  // namespace halcyra
