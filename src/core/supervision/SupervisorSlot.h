#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace halcyra {

class ProcessSupervisor;

// The delegate's launches as a quit sees them: the current supervisor, the ones it
// replaced whose stop may still be running, and whether a quit has begun. Closing
// the slot is what begins a quit; a closed slot takes no new supervisor, so a start
// asked for once a quit has begun starts nothing, whichever thread comes first, and
// the quit stops everything that did start.
//
// Thread affinity: any thread (the main thread starts, the quit's stop runs on the
// quit coordination's executor). One mutex guards the fields and is held only to
// read or change them, never while a supervisor is released.
class SupervisorSlot {
public:
    using Supervisor = std::shared_ptr<ProcessSupervisor>;

    struct Replacement {
        // False once a quit has begun: `next` was not taken and must not start.
        bool accepted = false;
        // The supervisor `next` replaced (none at the first start). It stays among
        // those a quit stops until `retire` is called for it.
        Supervisor previous;
    };

    // Makes `next` the current supervisor, unless the slot is closed.
    Replacement replace(Supervisor next);
    // `previous` has finished stopping: a quit no longer needs to wait for it.
    void retire(const Supervisor& previous);
    // Begins the quit: from now on nothing is accepted. Returns every supervisor the
    // quit must stop: the current one first, then the replaced ones not yet retired.
    std::vector<Supervisor> close();

    bool isClosed() const;
    Supervisor current() const;

private:
    mutable std::mutex mutex_;
    Supervisor current_;
    std::vector<Supervisor> replaced_;
    bool closed_ = false;
};

}  // namespace halcyra
