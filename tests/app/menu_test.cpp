#include "app/menu.h"

#include <gtest/gtest.h>

#include <set>

#include "app/support.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using app::UiLanguage;

namespace {

TEST(UiLanguage, FromIdentifiers) {
    const std::vector<std::pair<std::string, UiLanguage>> table = {
        {"de-DE", UiLanguage::De}, {"de_CH", UiLanguage::De},     {"DE", UiLanguage::De},
        {"de", UiLanguage::De},    {"de.UTF-8", UiLanguage::De},  {"deu", UiLanguage::En},
        {"d", UiLanguage::En},     {"", UiLanguage::En},          {"zh-Hans-CN", UiLanguage::En},
        {"fr-CA", UiLanguage::Fr}, {"es-419", UiLanguage::Es},    {"it-IT", UiLanguage::It},
        {"pt-BR", UiLanguage::En}, {"\xC3\xA9s", UiLanguage::En},
    };
    for (const auto& [identifier, expected] : table)
        EXPECT_EQ(app::ui_language_for(identifier), expected) << identifier;
}

TEST(UiLanguage, FirstPreferredLanguageOrEnglish) {
    auto sim = make_sim();
    auto& system = *sim.system_info;
    system.set_preferred_languages({});
    EXPECT_EQ(app::preferred_ui_language(system), UiLanguage::En);
    system.set_preferred_languages({"it-IT", "de-DE"});
    EXPECT_EQ(app::preferred_ui_language(system), UiLanguage::It);
    EXPECT_EQ(app::ui_language_code(app::preferred_ui_language(system)), "it");
}

// In every language the menu has the one item the menu handler knows (About,
// under the product's name, in that language), a way to quit, and the editing
// and window commands the pages' text fields and windows rely on.
TEST(ApplicationMenu, EveryLanguageHasTheItemsTheHandlersKnow) {
    using P = shell::PredefinedItem;
    std::set<std::string> about_texts;
    for (auto language :
         {UiLanguage::De, UiLanguage::En, UiLanguage::Fr, UiLanguage::Es, UiLanguage::It}) {
        SCOPED_TRACE(std::string(app::ui_language_code(language)));
        const auto menu = app::build_application_menu(language, "quillmorne");
        const auto labels = app::menu_labels(language);
        std::vector<std::string> ids, titles;
        std::set<P> predefined;
        for (const auto& sub : menu.submenus) {
            EXPECT_TRUE(sub.enabled);
            titles.push_back(sub.title);
            for (const auto& item : sub.items) {
                if (item.predefined) predefined.insert(*item.predefined);
                if (!item.predefined) ids.push_back(item.id);
                if (item.id == app::kAboutItemId) {
                    EXPECT_EQ(item.text, std::string(labels.about) + " quillmorne");
                    about_texts.insert(item.text);
                }
            }
        }
        EXPECT_EQ(ids, std::vector<std::string>{std::string(app::kAboutItemId)});
        EXPECT_EQ(titles, (std::vector<std::string>{"quillmorne", std::string(labels.edit),
                                                    std::string(labels.window)}));
        for (auto needed : {P::Quit, P::Hide, P::Undo, P::Redo, P::Cut, P::Copy, P::Paste,
                            P::SelectAll, P::Minimize, P::CloseWindow})
            EXPECT_TRUE(predefined.count(needed)) << static_cast<int>(needed);
    }
    EXPECT_EQ(about_texts.size(), 5u);  // each language its own words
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
    sim_.system_info->set_preferred_languages({"es-ES"});
    ASSERT_TRUE(app::install_application_menu(app(), *sim_.system_info).ok());
    auto menu = app().menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->submenus[0].items[0].text, "Acerca de quillmorne");
}

TEST_F(MenuEvents, AboutBringsMainForwardAndSendsOpenAboutOnce) {
    ASSERT_TRUE(app().set_activation_policy(shell::ActivationPolicy::Accessory).ok());
    shell::WindowOptions popup;
    popup.label = "tray-menu";
    popup.visible = true;
    ASSERT_TRUE(app().create_window(popup).ok());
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
    for (const char* id : {"macos-about ", "Macos-about", "quit", ""})
        app::on_menu_event(app(), id);
    EXPECT_TRUE(app().emitted_events().empty());
    EXPECT_FALSE(app().window_record("main")->visible);
    EXPECT_FALSE(app().activation_policy());
}

}  // namespace
