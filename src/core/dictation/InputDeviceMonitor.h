#pragma once

namespace halcyra {

// Whether this computer has a microphone to listen to. A Linux desktop asks no
// permission for the microphone, so a missing input device is what stops dictation
// there (DictationFailure::noMicrophone).
//
// Thread affinity: any thread. `hasAudioInput` may block briefly while the sound
// server answers; the main thread should not ask it in a tight loop.
class InputDeviceMonitor {
public:
    virtual ~InputDeviceMonitor() = default;

    // True when the system offers at least one audio input device now.
    virtual bool hasAudioInput() = 0;

    // GStreamer's device monitor: the devices of class "Audio/Source" that the
    // installed device providers (PulseAudio, PipeWire, ALSA) find, less the monitors
    // of outputs, which record what the computer plays rather than a voice. False when
    // GStreamer cannot start.
    static InputDeviceMonitor& live();
};

}  // namespace halcyra
