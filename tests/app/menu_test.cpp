/*
 * Checks how the preferred language chooses the menu's texts, what the built menu contains in five
 * languages, and what a chosen item does. The language and menu-building tests need no app, just
 * simulated system information or a plain call. The MenuEvents tests build one, install the menu
 * or send an item's identifier to the handler, and read the windows, policy and emitted events
 * afterwards.
 */
#include "app/menu.h"

#include <gtest/gtest.h>

#include <set>

#include "app/support.h"
#include "macos/runtime_info.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using app::UiLanguage;

namespace {

// The menu and the pages' language command read the first preferred language
// with one parser: they never disagree, blanks and all.
TEST(UiLanguage, MenuAndPagesAgree) {
    // The part before the first separator (hyphen, underscore or dot) must be one of the known
    // two-letter codes, in either case. So "de-DE " gives de, its blank lying behind the hyphen,
    // while "de " and " de-DE" keep a blank in that part and fall back to en. "deu" fails too: a
    // longer code is not cut to two letters.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"de-DE", "de"},    {"de_CH", "de"},   {"DE", "de"},       {"de", "de"},
        {"de.UTF-8", "de"}, {"de-DE ", "de"},  {"fr_CA", "fr"},    {"FR-ca", "fr"},
        {"es-419", "es"},   {"it-IT", "it"},   {" de-DE", "en"},   {"  FR_ca", "en"},
        {"\tfr", "en"},     {"de ", "en"},     {"\u00A0de", "en"}, {"deu", "en"},
        {"d", "en"},        {"", "en"},        {"-de", "en"},      {"zh-Hans-CN", "en"},
        {"pt-BR", "en"},    {"\u00E9s", "en"},
    };
    auto sim = make_sim();
    // Built once, before the languages are set, so each row also shows that the pages' command
    // reads the current list and not one kept from construction.
    macos::RuntimeInfo pages(*sim.ports);
    for (const auto& [identifier, code] : table) {
        sim.system_info->set_preferred_languages({identifier});
        const auto menu = app::preferred_ui_language(*sim.system_info);
        EXPECT_EQ(util::ui_language_code(menu), code) << '"' << identifier << '"';
        EXPECT_EQ(pages.get_system_ui_language(), code) << '"' << identifier << '"';
    }
}

TEST(UiLanguage, FirstPreferredLanguageOrEnglish) {
    auto sim = make_sim();
    auto& system = *sim.system_info;
    // An empty list is a valid input and means English.
    system.set_preferred_languages({});
    EXPECT_EQ(app::preferred_ui_language(system), UiLanguage::En);
    // German is supported as well, but the second entry is not considered.
    system.set_preferred_languages({"it-IT", "de-DE"});
    EXPECT_EQ(app::preferred_ui_language(system), UiLanguage::It);
    EXPECT_EQ(util::ui_language_code(app::preferred_ui_language(system)), "it");
}

// In every language the menu has the one item the menu handler knows (About,
// under the product's name, in that language), a way to quit, and the editing
// and window commands the pages' text fields and windows rely on.
TEST(ApplicationMenu, EveryLanguageHasTheItemsTheHandlersKnow) {
    using P = shell::PredefinedItem;
    // Filled across the whole language loop; two languages sharing a text would leave fewer than
    // five entries.
    std::set<std::string> about_texts;
    for (auto language :
         {UiLanguage::De, UiLanguage::En, UiLanguage::Fr, UiLanguage::Es, UiLanguage::It}) {
        // Names the language in failure messages, which would otherwise look alike for the five
        // passes.
        SCOPED_TRACE(std::string(util::ui_language_code(language)));
        const auto menu = app::build_application_menu(language, "quillmorne");
        const auto labels = app::menu_labels(language);
        std::vector<std::string> ids, titles;
        std::set<P> predefined;
        for (const auto& sub : menu.submenus) {
            EXPECT_TRUE(sub.enabled);
            titles.push_back(sub.title);
            for (const auto& item : sub.items) {
                if (item.predefined) predefined.insert(*item.predefined);
                // Gathers the items that are not predefined, in menu order, for the exact
                // comparison below.
                if (!item.predefined) ids.push_back(item.id);
                if (item.id == app::kAboutItemId) {
                    EXPECT_EQ(item.text, std::string(labels.about) + " quillmorne");
                    about_texts.insert(item.text);
                }
            }
        }
        // Compares the full list, so an extra item with its own identifier fails here just as a
        // missing About does.
        EXPECT_EQ(ids, std::vector<std::string>{std::string(app::kAboutItemId)});
        EXPECT_EQ(titles, (std::vector<std::string>{"quillmorne", std::string(labels.edit),
                                                    std::string(labels.window)}));
        for (auto needed : {P::Quit, P::Hide, P::Undo, P::Redo, P::Cut, P::Copy, P::Paste,
                            P::SelectAll, P::Minimize, P::CloseWindow})
            EXPECT_TRUE(predefined.count(needed)) << static_cast<int>(needed);
    }
    EXPECT_EQ(about_texts.size(), 5u);  // each language its own words
    // The titles above were compared with menu_labels() itself; this literal pins one label
    // independently of that table.
    EXPECT_EQ(app::menu_labels(UiLanguage::De).edit, "Bearbeiten");
}

class MenuEvents : public ::testing::Test {
  protected:
    void SetUp() override { fixture_ = make_app(sim_); }
    shell::headless::HeadlessApp& app() { return *fixture_.app; }
    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    AppFixture fixture_;
};

TEST_F(MenuEvents, InstallUsesThePreferredLanguageAndThePackageName) {
    // Has to precede the installation, which chooses the texts.
    sim_.system_info->set_preferred_languages({"es-ES"});
    ASSERT_TRUE(app::install_application_menu(app(), *sim_.system_info).ok());
    auto menu = app().menu();
    ASSERT_TRUE(menu);
    // Relies on About being the first item of the first submenu.
    EXPECT_EQ(menu->submenus[0].items[0].text, "Acerca de quillmorne");
}

TEST_F(MenuEvents, AboutBringsMainForwardAndSendsOpenAboutOnce) {
    // Accessory here and a visible popup below are the opposite of the expected result, so the
    // handler has to change both.
    ASSERT_TRUE(app().set_activation_policy(shell::ActivationPolicy::Accessory).ok());
    shell::WindowOptions popup;
    popup.label = "tray-menu";
    popup.visible = true;
    ASSERT_TRUE(app().create_window(popup).ok());
    // Creating windows may emit events too; from here on, the exact count of one belongs to the
    // handler.
    app().clear_emitted_events();

    app::on_menu_event(app(), "macos-about");
    EXPECT_FALSE(app().window_record("tray-menu")->visible);
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Regular);
    auto main = app().window_record("main");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    auto events = app().emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "open-about");
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(MenuEvents, OtherIdentifiersDoNothing) {
    app().clear_emitted_events();
    // Identifiers are compared exactly: a trailing blank or a capital letter is enough to be
    // ignored, and so is the empty text.
    for (const char* id : {"macos-about ", "Macos-about", "quit", ""})
        app::on_menu_event(app(), id);
    EXPECT_TRUE(app().emitted_events().empty());
    EXPECT_FALSE(app().window_record("main")->visible);
    // Still empty, as this test sets no policy itself: the handler did not even bring the app
    // forward.
    EXPECT_FALSE(app().activation_policy());
}

}  // namespace
