/*
 * Lays out model folders in temporary directories and checks what a catalog finds there, then what
 * an engine source plans from that catalog. The catalog turns folder names into locales and
 * matches a requested locale by equivalence; the source passes the model's own locale into the
 * plan. Engines are never built: the factories record the plan's kind and answer null, or are left
 * empty. Two tests use the models installed on the machine and are skipped where that folder does
 * not exist.
 */
#include "core/dictation/SpeechModelCatalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/dictation/DictationEngines.h"
#include "core/dictation/PocketSphinxEngineSource.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Each flag set to false leaves out one part, so a case can break a model in a single way. The
// defaults give an acoustic model and a language model but no dictionary, which makes `{}` an
// incomplete model.
struct ModelFiles {
    bool acousticModel = true;
    bool mdef = true;
    bool languageModel = true;
    std::string dictionary;  // file name; empty: none
};

// A model folder laid out as the PocketSphinx packages lay theirs out.
fs::path makeModel(const fs::path& root, const std::string& name, const ModelFiles& files) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    if (files.acousticModel) {
        // The acoustic model is a folder of the same name inside the model's folder:
        // en-us/en-us/mdef, beside en-us/en-us.lm.bin.
        fs::create_directories(folder / name);
        writeFile(folder / name / "feat.params", "-lowerf 130\n");
        if (files.mdef) writeFile(folder / name / "mdef", "mdef\n");
    }
    if (files.languageModel) writeFile(folder / (name + ".lm.bin"), "lm\n");
    if (!files.dictionary.empty()) writeFile(folder / files.dictionary, "hello HH AH L OW\n");
    return folder;
}

// Reads the raw identifier and not the normalised tag, so it shows how the catalog spelled the
// locale: a folder named de-de has to yield de-DE.
std::vector<std::string> tagsOf(const std::vector<Locale>& locales) {
    std::vector<std::string> tags;
    for (const Locale& locale : locales) tags.push_back(locale.identifier());
    return tags;
}

TEST(SpeechModelCatalog, AModelIsAFolderNamedByItsTagHoldingAllThreeParts) {
    TempDir root;
    makeModel(root.path(), "en-us", {.dictionary = "cmudict-en-us.dict"});
    makeModel(root.path(), "de-de", {.dictionary = "de-de.dict"});
    // From here on each entry fails for one reason: no language model, no mdef, no acoustic
    // folder, no dictionary, a dictionary not named after the folder, an underscore in the name, a
    // name that is no language tag, and a plain file in place of a folder.
    makeModel(root.path(), "fr-fr", {.languageModel = false, .dictionary = "fr-fr.dict"});
    makeModel(root.path(), "es-es", {.mdef = false, .dictionary = "es-es.dict"});
    makeModel(root.path(), "it-it", {.acousticModel = false, .dictionary = "it-it.dict"});
    makeModel(root.path(), "nl-nl", {});
    makeModel(root.path(), "pt-br", {.dictionary = "portuguese.dict"});
    makeModel(root.path(), "en_gb", {.dictionary = "en_gb.dict"});
    makeModel(root.path(), "README", {.dictionary = "README.dict"});
    writeFile(root / "sv-se", "a file, not a folder\n");

    const SpeechModelCatalog catalog({root.path()});
    const auto models = catalog.models();
    // Two of the ten entries remain. de-DE comes first although en-us was made first, so the order
    // is not that of creation. The dictionary may be named after the folder alone or with cmudict-
    // in front.
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0],
              (SpeechModel{Locale("de-DE"), root / "de-de", root / "de-de" / "de-de",
                           root / "de-de" / "de-de.lm.bin", root / "de-de" / "de-de.dict"}));
    EXPECT_EQ(models[1], (SpeechModel{Locale("en-US"), root / "en-us", root / "en-us" / "en-us",
                                      root / "en-us" / "en-us.lm.bin",
                                      root / "en-us" / "cmudict-en-us.dict"}));
    EXPECT_EQ(tagsOf(catalog.locales()), (std::vector<std::string>{"de-DE", "en-US"}));
}

// The folders en-us and en-US name the same language once case is normalised, so the second is
// hidden although its path differs. A root that does not exist is passed over and does not stop
// the search of the roots after it.
TEST(SpeechModelCatalog, AnEarlierRootHidesTheSameLanguageInALaterOne) {
    TempDir first;
    TempDir second;
    makeModel(first.path(), "en-us", {.dictionary = "en-us.dict"});
    makeModel(second.path(), "en-US", {.dictionary = "en-US.dict"});
    makeModel(second.path(), "pt-br", {.dictionary = "pt-br.dict"});

    const SpeechModelCatalog catalog({first.path(), second.path() / "missing", second.path()});
    const auto models = catalog.models();
    ASSERT_EQ(models.size(), 2u);
    // The locale would be en-US from either root; the folder is what shows that the first one won.
    EXPECT_EQ(models[0].folder, first / "en-us");
    EXPECT_EQ(models[1].locale, Locale("pt-BR"));
}

// A bare language finds the model of its likely region, so pt finds pt-BR. There is no fallback to
// another region: pt-PT and en-GB find nothing here, although a model of the same language exists.
TEST(SpeechModelCatalog, FindsTheModelEquivalentToALocale) {
    TempDir root;
    makeModel(root.path(), "en-us", {.dictionary = "en-us.dict"});
    makeModel(root.path(), "pt-br", {.dictionary = "pt-br.dict"});
    const SpeechModelCatalog catalog({root.path()});
    struct Case {
        const char* locale;
        std::optional<std::string> found;
    } cases[] = {
        {"en", "en-US"}, {"en_US", "en-US"}, {"EN-us", "en-US"}, {"en_US_POSIX", "en-US"},
        {"pt", "pt-BR"}, {"en-GB", {}},      {"pt-PT", {}},      {"de", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto model = catalog.model(Locale(c.locale));
        EXPECT_EQ(model ? std::optional<std::string>(model->locale.identifier()) : std::nullopt,
                  c.found);
    }
    EXPECT_TRUE(SpeechModelCatalog({root / "missing"}).models().empty());
}

// Checks the expected layout against real packages, which the folders made by these tests cannot
// do. A machine without them skips the test rather than failing it.
TEST(SpeechModelCatalog, TheSystemsEnglishModelIsFound) {
    if (!fs::is_directory(SpeechModelCatalog::systemModelFolder)) {
        GTEST_SKIP() << "no PocketSphinx models installed at "
                     << SpeechModelCatalog::systemModelFolder;
    }
    const auto model = SpeechModelCatalog().model(Locale("en_US"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->locale, Locale("en-US"));
    for (const fs::path& part :
         {model->acousticModel / "mdef", model->languageModel, model->dictionary}) {
        EXPECT_TRUE(fs::is_regular_file(part)) << part;
    }
}

// The engines of this system, over a catalog the test lays out.
class PocketSphinxEngines : public ::testing::Test {
protected:
    PocketSphinxEngines() {
        makeModel(root_.path(), "en-us", {.dictionary = "cmudict-en-us.dict"});
    }

    // Builds a source over the single en-us model. Both factories note which of them was called,
    // and with what kind, before they answer null. With `withAnalyzer` false the analyzer factory
    // stays empty. The lambdas capture `this`, so a source must not be used after its fixture is
    // gone.
    std::shared_ptr<PocketSphinxEngineSource> source(bool withAnalyzer = true) {
        PocketSphinxEngineSource::Factory analyzer;
        if (withAnalyzer) {
            analyzer = [this](const DictationEnginePlan& plan) {
                made_.push_back("analyzer " + std::string(rawValue(plan.kind)));
                return std::shared_ptr<DictationEngine>();
            };
        }
        return std::make_shared<PocketSphinxEngineSource>(
            SpeechModelCatalog({root_.path()}), analyzer, [this](const DictationEnginePlan& plan) {
                made_.push_back("recognizer " + std::string(rawValue(plan.kind)));
                return std::shared_ptr<DictationEngine>();
            });
    }

    TempDir root_;
    // The calls to both factories in the order they came, so one comparison covers which were made
    // and which were not.
    std::vector<std::string> made_;
};

// The plan carries the locale of the model and not the one asked for: en is planned as en-US.
// Without an equivalent model there is no plan at all, even for en-GB, where the language is the
// same.
TEST_F(PocketSphinxEngines, PlanTheSpeechTranscriberWithTheModelsOwnLocale) {
    struct Case {
        const char* locale;
        std::optional<DictationEnginePlan> plan;
    } cases[] = {
        {"en", DictationEnginePlan(DictationEngineKind::speechTranscriber, Locale("en-US"))},
        {"en_US", DictationEnginePlan(DictationEngineKind::speechTranscriber, Locale("en-US"))},
        {"en-GB", std::nullopt},
        {"fr-FR", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(test::runToEnd(DictationEngines::plan(source(), Locale(c.locale))), c.plan);
    }
}

TEST_F(PocketSphinxEngines, ListEachModelsLanguageOnce) {
    EXPECT_EQ(test::runToEnd(DictationEngines::languages(source(), Locale("en"))),
              (std::vector<DictationStatus::Language>{{"en-US", "English (United States)"}}));
    EXPECT_EQ(tagsOf(source()->allRecognizerLocales()), (std::vector<std::string>{"en-US"}));
    EXPECT_EQ(source()->recognizerLocale(Locale("en")), Locale("en-US"));
}

// Four calls leave two entries. The recognizer plan given to makeAnalyzerEngine is held back from
// the factory, and the source without an analyzer factory answers null and does not pass the plan
// to the recognizer factory instead.
TEST_F(PocketSphinxEngines, TheAnalyzerFactoryNeverSeesARecognizerPlan) {
    const Locale english("en-US");
    auto withAnalyzer = source();
    withAnalyzer->makeAnalyzerEngine(
        DictationEnginePlan(DictationEngineKind::speechTranscriber, english));
    withAnalyzer->makeAnalyzerEngine(
        DictationEnginePlan(DictationEngineKind::speechRecognizer, english));
    auto withoutAnalyzer = source(false);
    EXPECT_EQ(withoutAnalyzer->makeAnalyzerEngine(
                  DictationEnginePlan(DictationEngineKind::dictationTranscriber, english)),
              nullptr);
    withoutAnalyzer->makeRecognizerEngine(
        DictationEnginePlan(DictationEngineKind::speechRecognizer, english));
    EXPECT_EQ(made_, (std::vector<std::string>{"analyzer speech-transcriber",
                                               "recognizer sf-speech-recognizer"}));
}

TEST(PocketSphinxEngineSource, TheSystemsModelServesAnEnglishSession) {
    if (!std::filesystem::is_directory(SpeechModelCatalog::systemModelFolder)) {
        GTEST_SKIP() << "no PocketSphinx models installed";
    }
    // Both factories are empty, which is enough here because planning looks for a model and makes
    // no engine.
    auto source =
        std::make_shared<PocketSphinxEngineSource>(SpeechModelCatalog(), nullptr, nullptr);
    EXPECT_EQ(test::runToEnd(DictationEngines::plan(source, Locale("en_US"))),
              DictationEnginePlan(DictationEngineKind::speechTranscriber, Locale("en-US")));
}

}  // namespace
}  // namespace halcyra
