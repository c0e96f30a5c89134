/*
 * Checks how dictation picks an on-device speech engine, makes it and lists the languages it can
 * serve, with scripted answers in place of real engines. ScriptedSource returns what a test puts
 * into its fields and logs the queries and make calls it gets, so a test can check the result and
 * also who was consulted and in what order. Planning and listing are coroutines that the tests
 * drive to their end with runToEnd; making an engine is a plain call, and the MadeEngine it
 * returns tells which family built it. The language tests also fix how names are spelled and
 * sorted for a given display locale.
 */
#include "core/dictation/DictationEngines.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dictation/DictationJSON.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using Kind = DictationEngineKind;
using Language = DictationStatus::Language;

// An engine that only remembers who made it.
class MadeEngine final : public DictationEngine {
public:
    MadeEngine(std::string madeBy, DictationEnginePlan plan)
        : maker(std::move(madeBy)), plan_(std::move(plan)) {}

    const DictationEnginePlan& plan() const override { return plan_; }
    asio::awaitable<void> prepare(Progress) override { co_return; }
    // The stream is finished before it is handed over and nothing is put into it, so this engine
    // never reports any speech.
    asio::awaitable<Updates> start() override {
        auto [updates, continuation] = Updates::make();
        continuation.finish();
        co_return std::move(updates);
    }
    asio::awaitable<std::string> finish() override { co_return std::string(); }
    asio::awaitable<void> cancel() override { co_return; }

    // Both families are given the same plan, so plan() can't tell them apart; the make test reads
    // this field to see which one was used.
    const std::string maker;

private:
    DictationEnginePlan plan_;
};

// Engine families whose answers the test sets, recording what planning asked them.
class ScriptedSource final : public DictationEngineSource {
public:
    // What hasAnalyzer reports. It starts out true, so a test for a system without the analyzer
    // has to clear it.
    bool analyzer = true;
    // Holds the speech transcriber's locale and then the dictation transcriber's. Left at its
    // default, it offers neither, which is what sends planning on to the recognizer.
    AnalyzerLocales analyzerAnswer;
    std::optional<Locale> recognizerAnswer;
    std::vector<Locale> analyzerList;
    std::vector<Locale> recognizerList;
    // When false, makeAnalyzerEngine returns null, which is how this family declines a plan.
    bool analyzerAccepts = true;

    // Entries are in call order and are not cleared between calls, so a source used twice holds
    // the queries of both runs. hasAnalyzer leaves no entry; expected lists must not count it.
    std::vector<std::string> asked;

    bool hasAnalyzer() const override { return analyzer; }
    // The locale is taken by value, so the coroutine frame holds its own copy and doesn't depend
    // on the caller's object while suspended.
    asio::awaitable<AnalyzerLocales> analyzerLocales(Locale locale) override {
        // Logs the identifier as received: "analyzer en" shows that planning passed on the
        // requested locale and not a resolved one such as en_US.
        asked.push_back("analyzer " + locale.identifier());
        co_return analyzerAnswer;
    }
    asio::awaitable<std::vector<Locale>> allAnalyzerLocales() override {
        asked.push_back("all analyzer");
        co_return analyzerList;
    }
    std::optional<Locale> recognizerLocale(const Locale& locale) override {
        asked.push_back("recognizer " + locale.identifier());
        return recognizerAnswer;
    }
    std::vector<Locale> allRecognizerLocales() override {
        asked.push_back("all recognizer");
        return recognizerList;
    }
    std::shared_ptr<DictationEngine> makeAnalyzerEngine(const DictationEnginePlan& plan) override {
        // Logged before the refusal below, so a declined attempt still shows up in asked.
        asked.push_back("make analyzer");
        if (!analyzerAccepts) return nullptr;
        return std::make_shared<MadeEngine>("analyzer", plan);
    }
    std::shared_ptr<DictationEngine> makeRecognizerEngine(
        const DictationEnginePlan& plan) override {
        asked.push_back("make recognizer");
        return std::make_shared<MadeEngine>("recognizer", plan);
    }
};

// The caller keeps its own reference to the source, which lets it read asked after planning has
// ended.
std::optional<DictationEnginePlan> planFor(const std::shared_ptr<ScriptedSource>& source,
                                           const char* locale) {
    return test::runToEnd(DictationEngines::plan(source, Locale(locale)));
}

// The three locales differ, so the expected plan shows which argument was taken and not just which
// kind. In "noSpeech", dictation has en_GB and the recognizer en_AU, and the plan must be
// dictationTranscriber with en_GB. With no locale at all there is no plan.
TEST(DictationEnginePlan, ChoosesTheFirstLocalePresentInOrderOfPreference) {
    const Locale s("en_US"), d("en_GB"), r("en_AU");
    struct Case {
        const char* name;
        std::optional<Locale> speech, dictation, recognizer;
        std::optional<DictationEnginePlan> plan;
    } cases[] = {
        {"all", s, d, r, DictationEnginePlan(Kind::speechTranscriber, s)},
        {"speechOnly", s, std::nullopt, std::nullopt,
         DictationEnginePlan(Kind::speechTranscriber, s)},
        {"noSpeech", std::nullopt, d, r, DictationEnginePlan(Kind::dictationTranscriber, d)},
        {"recognizerOnly", std::nullopt, std::nullopt, r,
         DictationEnginePlan(Kind::speechRecognizer, r)},
        {"speechAndRecognizer", s, std::nullopt, r,
         DictationEnginePlan(Kind::speechTranscriber, s)},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DictationEnginePlan::choose(c.speech, c.dictation, c.recognizer), c.plan);
    }
}

// The recognizer is consulted only when the analyzer family is absent or offers neither locale. In
// "speechUnavailableDictationServes" the recognizer could serve en-GB too, yet asked must hold
// just "analyzer en".
TEST(DictationEngines, PlansOnlyWhatAnOnDeviceEngineServesAndAsksTheRecognizerLast) {
    using Answer = DictationEngineSource::AnalyzerLocales;
    struct Case {
        const char* name;
        bool analyzer;
        Answer analyzerAnswer;
        std::optional<Locale> recognizer;
        std::optional<DictationEnginePlan> plan;
        std::vector<std::string> asked;
    } cases[] = {
        {"speechTranscriberWithItsOwnLocale",
         true,
         {Locale("en_US"), Locale("en_US")},
         Locale("en-US"),
         DictationEnginePlan(Kind::speechTranscriber, Locale("en_US")),
         {"analyzer en"}},
        {"speechUnavailableDictationServes",
         true,
         {std::nullopt, Locale("en_GB")},
         Locale("en-GB"),
         DictationEnginePlan(Kind::dictationTranscriber, Locale("en_GB")),
         {"analyzer en"}},
        {"neitherTranscriberAsksTheRecognizer",
         true,
         {},
         Locale("en-US"),
         DictationEnginePlan(Kind::speechRecognizer, Locale("en-US")),
         {"analyzer en", "recognizer en"}},
        {"systemWithoutAnalyzer",
         false,
         {Locale("en_US"), Locale("en_US")},
         Locale("en-US"),
         DictationEnginePlan(Kind::speechRecognizer, Locale("en-US")),
         {"recognizer en"}},
        {"nothingServes", true, {}, std::nullopt, std::nullopt, {"analyzer en", "recognizer en"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source for each case, because asked would otherwise still hold the queries of the
        // case before.
        auto source = std::make_shared<ScriptedSource>();
        // "systemWithoutAnalyzer" scripts analyzer locales as well; planning that didn't look at
        // hasAnalyzer first would choose speechTranscriber there and fail.
        source->analyzer = c.analyzer;
        source->analyzerAnswer = c.analyzerAnswer;
        source->recognizerAnswer = c.recognizer;
        EXPECT_EQ(planFor(source, "en"), c.plan);
        // The whole list is compared, so an extra query fails the test just as a missing or
        // misplaced one does.
        EXPECT_EQ(source->asked, c.asked);
    }
}

// Follows one plan from the source to the status JSON: with no analyzer, German falls to the
// recognizer, and that engine kind is what makes the status report the need for the permission.
TEST(DictationEngines, ARecognizerPlanNeedsSpeechRecognitionInTheStatus) {
    auto source = std::make_shared<ScriptedSource>();
    source->analyzer = false;
    source->recognizerAnswer = Locale("de-DE");
    const auto plan = planFor(source, "de");
    // Ends the test here if there is no plan, since the lines below dereference it.
    ASSERT_TRUE(plan);
    EXPECT_TRUE(needsSpeechRecognitionPermission(plan->kind));
    const DictationStatus status(true, plan->kind, plan->locale.languageTag(), "German (Germany)",
                                 PrivacyState::authorized, PrivacyState::notDetermined,
                                 std::nullopt);
    // at throws when the key is missing, so leaving the field out fails the test as surely as a
    // false would.
    EXPECT_EQ(DictationJSON::object(status).at("needsSpeechRecognition"), true);
}

// Making starts with the analyzer where there is one, and a null from it means "not this plan",
// not an error. The recognizer then gets the plan unchanged: here its kind stays
// dictationTranscriber even when the recognizer makes the engine.
TEST(DictationEngines, MakesTheAnalyzerEngineWhenItTakesThePlanElseTheRecognizer) {
    const DictationEnginePlan plan(Kind::dictationTranscriber, Locale("en-US"));
    struct Case {
        const char* name;
        bool analyzer;
        bool accepts;
        std::string maker;
        std::vector<std::string> asked;
    } cases[] = {
        {"analyzerAccepts", true, true, "analyzer", {"make analyzer"}},
        {"analyzerDeclines", true, false, "recognizer", {"make analyzer", "make recognizer"}},
        {"noAnalyzer", false, true, "recognizer", {"make recognizer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source;
        source.analyzer = c.analyzer;
        source.analyzerAccepts = c.accepts;
        const auto engine = DictationEngines::make(source, plan);
        ASSERT_NE(engine, nullptr);
        // The downcast holds because ScriptedSource makes no engine type but MadeEngine.
        EXPECT_EQ(static_cast<const MadeEngine&>(*engine).maker, c.maker);
        EXPECT_EQ(engine->plan(), plan);
        EXPECT_EQ(source.asked, c.asked);
    }
}

// Locales are merged by language tag, not by how they were spelled: en_US and en-US become one
// en-US entry, de_DE and de-de one de-DE, so six locales give four languages. A locale without a
// known name, qq_ZZ, shows its tag instead.
TEST(DictationEngines, LanguagesHaveOneEntryPerTagNamedAndSortedInTheDisplayLanguage) {
    auto source = std::make_shared<ScriptedSource>();
    source->analyzerList = {Locale("en_US"), Locale("de_DE"), Locale("en-US"),
                            Locale("fr"),    Locale("qq_ZZ"), Locale("de-de")};

    const auto english = test::runToEnd(DictationEngines::languages(source, Locale("en_US")));
    EXPECT_EQ(english, (std::vector<Language>{{"en-US", "English (United States)"},
                                              {"fr", "French"},
                                              {"de-DE", "German (Germany)"},
                                              {"qq-ZZ", "qq-ZZ"}}));

    // The same locales in another display language change both names and order: "Deutsch" sorts
    // before "Englisch", so de-DE moves from third place to first.
    const auto german = test::runToEnd(DictationEngines::languages(source, Locale("de")));
    EXPECT_EQ(german, (std::vector<Language>{{"de-DE", "Deutsch (Deutschland)"},
                                             {"en-US", "Englisch (Vereinigte Staaten)"},
                                             {"fr", "Französisch"},
                                             {"qq-ZZ", "qq-ZZ"}}));
    // One query per call: the second list was asked for again and not remembered from the first,
    // and the recognizer was left alone.
    EXPECT_EQ(source->asked, (std::vector<std::string>{"all analyzer", "all analyzer"}));
}

TEST(DictationEngines, LanguagesComeFromTheRecognizerWithoutAnAnalyzer) {
    auto source = std::make_shared<ScriptedSource>();
    source->analyzer = false;
    // Filled on purpose: French in the result would show that the analyzer's list was used
    // although hasAnalyzer is false.
    source->analyzerList = {Locale("fr")};
    source->recognizerList = {Locale("it_IT")};
    EXPECT_EQ(test::runToEnd(DictationEngines::languages(source, Locale("en"))),
              (std::vector<Language>{{"it-IT", "Italian (Italy)"}}));
    EXPECT_EQ(source->asked, (std::vector<std::string>{"all recognizer"}));
}

// The source is left at its defaults, with an analyzer present but both locale lists empty. The
// result is an empty list, not an exception.
TEST(DictationEngines, NoSupportedLocaleIsAnEmptyList) {
    auto source = std::make_shared<ScriptedSource>();
    EXPECT_TRUE(test::runToEnd(DictationEngines::languages(source, Locale("en"))).empty());
}

// The order is that of the display language, not of bytes. Case counts only between otherwise
// equal names, lower case first; digits compare as numbers, so "item 2" comes before "Item 10";
// and the same "Östra" goes after "Zeta" in Swedish but before it in English.
TEST(DictationEngines, SortsNamesAsAFileBrowserDoesInTheDisplayLanguage) {
    struct Case {
        const char* name;
        const char* display;
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    } cases[] = {
        {"caseOnlyBreaksTies",
         "en",
         {"banana", "Apple", "apple", "Cherry"},
         {"apple", "Apple", "banana", "Cherry"}},
        {"digitsByValue", "en", {"Item 10", "item 2", "Item 1"}, {"Item 1", "item 2", "Item 10"}},
        {"accentsBesideTheirLetter", "en", {"Zulu", "Émile", "Eve"}, {"Émile", "Eve", "Zulu"}},
        {"swedishPutsOAfterZ", "sv", {"Östra", "Zeta", "Alfa"}, {"Alfa", "Zeta", "Östra"}},
        {"englishPutsOWithO", "en", {"Zeta", "Östra", "Alfa"}, {"Alfa", "Östra", "Zeta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Language> languages;
        for (const auto& name : c.names) languages.emplace_back("id-" + name, name);
        DictationEngines::sortByName(languages, Locale(c.display));
        std::vector<std::string> sorted;
        for (const auto& language : languages) sorted.push_back(language.name);
        EXPECT_EQ(sorted, c.sorted);
    }
}

// The ids of the equal names run b, a, c, so a sort that broke ties by id would give a, b, c and
// fail. The sort has to be stable.
TEST(DictationEngines, EqualNamesKeepTheirOrder) {
    std::vector<Language> languages{{"b", "Same"}, {"z", "Other"}, {"a", "Same"}, {"c", "Same"}};
    DictationEngines::sortByName(languages, Locale("en"));
    EXPECT_EQ(languages,
              (std::vector<Language>{{"z", "Other"}, {"b", "Same"}, {"a", "Same"}, {"c", "Same"}}));
}

}  // namespace
}  // namespace halcyra
