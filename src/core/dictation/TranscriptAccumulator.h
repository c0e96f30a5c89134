#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// Builds one tidy transcript from a recognizer's results: final results are kept
// and joined in order; the newest partial result stands after them until the next
// result replaces it (a final result leaves none of it behind). Texts are UTF-8.
// Two accumulators are equal when their kept and partial texts are.
//
// Thread affinity: none (a value), used by its owner only (an engine on the main
// thread, or one file transcription).
class TranscriptAccumulator {
public:
    TranscriptAccumulator() = default;

    // One result: a final one is joined to the kept text and clears the partial
    // one; any other replaces the partial one.
    void apply(std::string_view text, bool isFinal);

    // The kept text joined with the partial one, tidied: runs of spaces and tabs
    // become one space, whitespace and line breaks at both ends are removed; line
    // breaks inside stay.
    std::string text() const;

    bool operator==(const TranscriptAccumulator&) const = default;

private:
    // `a` and `b` with one space between them when neither side already has
    // whitespace (Unicode's White_Space, line breaks included) at the seam.
    static std::string join(std::string_view a, std::string_view b);
    static std::string tidy(std::string_view s);

    std::string settled_;
    std::string volatile_;
};

}  // namespace halcyra
