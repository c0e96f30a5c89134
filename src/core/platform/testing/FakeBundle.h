/*
 * Stands in for an application bundle by returning the dictionary and resources folder it was
 * built with, and derives the bundle's own path from that folder.
 */
#pragma once

#include "core/platform/Bundle.h"

namespace halcyra::testing {

// A bundle whose dictionary and folders are set by the test.
class FakeBundle final : public Bundle {
public:
    explicit FakeBundle(nlohmann::json info = nlohmann::json::object(),
                        std::optional<std::filesystem::path> resources = std::nullopt)
        : info_(std::move(info)), resources_(std::move(resources)) {}

    // Goes two levels up from the resources folder: "/x/A/B" gives "/x". A trailing slash would
    // use up one of those levels.
    std::optional<std::filesystem::path> bundlePath() const override {
        if (!resources_) return std::nullopt;
        return resources_->parent_path().parent_path();
    }
    std::optional<std::filesystem::path> resourcesPath() const override { return resources_; }
    nlohmann::json infoDictionary() const override { return info_; }

    nlohmann::json info_;
    std::optional<std::filesystem::path> resources_;
};

}  // namespace halcyra::testing
