/*
 * Checks which strings count as a project slug, and that equality and hashing of a menu project
 * look at both the slug and the name, although its id is the slug alone.
 */
#include "core/menu/MenuProject.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace halcyra {
namespace {

TEST(MenuProject, SlugRule) {
    // The length limit is inclusive: 120 characters pass and 121 fail. Letters and digits outside
    // ASCII fail too, so a check that went by Unicode or locale classes would break these cases.
    struct Case {
        const char* name;
        std::string text;
        bool slug;
    } cases[] = {
        {"single", "a", true},
        {"everyAllowedKind", "My-Project_2.0", true},
        {"allDigits", "0123456789", true},
        {"onlyPunctuation", "._-", true},
        {"exactly120", std::string(120, 'x'), true},
        {"121", std::string(121, 'x'), false},
        {"empty", "", false},
        {"space", "my project", false},
        {"slash", "a/b", false},
        {"lineBreak", "a\n", false},
        {"tab", "a\tb", false},
        {"nul", std::string("a\0b", 3), false},
        {"plus", "a+b", false},
        {"percent", "a%20b", false},
        {"accentedLetter", "caf\xC3\xA9", false},
        {"fullwidthDigit", "\xEF\xBC\x91", false},
        {"highByteAlone", "a\xE9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MenuProject::isSlug(c.text), c.slug);
    }
}

TEST(MenuProject, IdentityIsTheSlugButEqualityAndHashingCoverBothFields) {
    const MenuProject project{"alpha", "Alpha"};
    EXPECT_EQ(project.id(), "alpha");

    // Four entries leave three: the exact repeat collapses, while a new name or swapped case keeps
    // an entry apart.
    const std::unordered_set<MenuProject> set{
        {"alpha", "Alpha"}, {"alpha", "Alpha"}, {"alpha", "Renamed"}, {"Alpha", "alpha"}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_NE((MenuProject{"a", "b"}), (MenuProject{"b", "a"}));
}

}  // namespace
}  // namespace halcyra
