#include "app/menu.h"

#include <gtest/gtest.h>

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
    auto sim = install_sim();
    sim.system_info->set_preferred_languages({});
    EXPECT_EQ(app::preferred_ui_language(), UiLanguage::En);
    sim.system_info->set_preferred_languages({"it-IT", "de-DE"});
    EXPECT_EQ(app::preferred_ui_language(), UiLanguage::It);
    EXPECT_EQ(app::ui_language_code(app::preferred_ui_language()), "it");
}

TEST(ApplicationMenu, ThreeSubmenusInOrder) {
    const auto menu = app::build_application_menu(UiLanguage::De, "quillmorne");
    ASSERT_EQ(menu.submenus.size(), 3u);
    const auto& application = menu.submenus[0];
    EXPECT_EQ(application.title, "quillmorne");
    ASSERT_EQ(application.items.size(), 4u);
    EXPECT_EQ(application.items[0].id, "macos-about");
    EXPECT_EQ(application.items[0].text,
              "\xC3\x9C"
              "ber quillmorne");
    EXPECT_FALSE(application.items[0].predefined);
    EXPECT_FALSE(application.items[0].accelerator);
    EXPECT_TRUE(application.items[0].enabled);
    EXPECT_EQ(application.items[1].predefined, shell::PredefinedItem::Separator);
    EXPECT_EQ(application.items[2].predefined, shell::PredefinedItem::Hide);
    EXPECT_EQ(application.items[3].predefined, shell::PredefinedItem::Quit);

    EXPECT_EQ(menu.submenus[1].title, "Bearbeiten");
    std::vector<shell::PredefinedItem> edit;
    for (const auto& item : menu.submenus[1].items) edit.push_back(*item.predefined);
    using P = shell::PredefinedItem;
    EXPECT_EQ(edit, (std::vector<P>{P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste,
                                    P::SelectAll}));
    EXPECT_EQ(menu.submenus[2].title, "Fenster");
    ASSERT_EQ(menu.submenus[2].items.size(), 2u);
    EXPECT_EQ(menu.submenus[2].items[0].predefined, P::Minimize);
    EXPECT_EQ(menu.submenus[2].items[1].predefined, P::CloseWindow);
    for (const auto& sub : menu.submenus) EXPECT_TRUE(sub.enabled);

    EXPECT_EQ(app::build_application_menu(UiLanguage::Fr, "quillmorne").submenus[0].items[0].text,
              "\xC3\x80 propos de quillmorne");
    EXPECT_EQ(app::menu_labels(UiLanguage::Fr).about.size(), 12u);
    EXPECT_EQ(app::menu_labels(UiLanguage::De).about.size(), 5u);
    EXPECT_EQ(app::menu_labels(UiLanguage::En).edit, "Edit");
    EXPECT_EQ(app::menu_labels(UiLanguage::Es).edit, "Edici\xC3\xB3n");
    EXPECT_EQ(app::menu_labels(UiLanguage::It).window, "Finestra");
}

class MenuEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = install_sim();
        fixture_ = make_app();
    }
    shell::headless::HeadlessApp& app() { return *fixture_.app; }
    TempHome home_;
    platform::sim::SimPlatform sim_;
    AppFixture fixture_;
};

TEST_F(MenuEvents, InstallUsesThePreferredLanguageAndThePackageName) {
    sim_.system_info->set_preferred_languages({"es-ES"});
    ASSERT_TRUE(app::install_application_menu(app()).ok());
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
