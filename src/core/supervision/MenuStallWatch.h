#pragma once

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/platform/MonotonicClock.h"

namespace halcyra {

// Notices a menu that stays open for long. While a menu is open GTK may hold back
// quit requests sent by other programs, so a scripted quit can wait until it closes;
// the log should say so. Logs one line when a menu has been open past `threshold`
// and, for that same menu, one more with the time it stayed open once it closes.
// Nested menus count as one: only the outermost open-to-close period is watched.
//
// Thread affinity: `began` and `ended` from any thread (the menu handlers call them
// on the main thread). The stall check runs on `executor`. State changes happen
// under one mutex; the log sink is called after it is released, from the check's
// executor (the stall line) or from the thread calling `ended` (the closing line).
//
// Lifetime: a check still pending when the watch is destroyed does nothing.
class MenuStallWatch {
public:
    using Duration = MonotonicClock::Duration;
    using Log = std::function<void(const std::string&)>;

    MenuStallWatch(Duration threshold, asio::any_io_executor executor, Log log,
                   MonotonicClock& clock = systemClock());
    ~MenuStallWatch();
    MenuStallWatch(const MenuStallWatch&) = delete;
    MenuStallWatch& operator=(const MenuStallWatch&) = delete;

    // A menu began tracking.
    void began();
    // A menu ended tracking. An end without a matching begin changes nothing.
    void ended();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace halcyra
