/*
 * Supplies the menu texts in the interface language and builds the application menu from them.
 * install_application_menu picks the language, builds the menu and hands it to the shell together
 * with on_menu_event, which reacts to the About entry alone. The tray texts are made here too, for
 * the set-up step that creates the icon. English is the fallback in both text tables.
 */
#include "app/menu.h"

#include "window/tray_menu.h"

namespace quillmorne::app {

UiLanguage preferred_ui_language(platform::SystemInfo& system) {
    // Kept in a local because the view passed on points into its first element. Only that element
    // counts: for {"pt", "de"} just "pt" is read, and German is not tried.
    const auto languages = system.preferred_languages();
    return util::ui_language_for(languages.empty() ? std::string_view() : languages.front());
}

// The views point to string literals, so they stay valid after the return.
MenuLabels menu_labels(UiLanguage language) {
    switch (language) {
        case UiLanguage::De:
            // C3 9C is U+00DC in UTF-8. The literal is split because a hex escape takes in every
            // hex digit that follows: unsplit, the b and e of "ber" would join it.
            return {
                "\xC3\x9C"
                "ber",
                "Bearbeiten", "Fenster"};
        case UiLanguage::Fr:
            // The space ends the first escape, but the d of "dition" is a hex digit and needs the
            // split.
            return {"\xC3\x80 propos de",
                    "\xC3\x89"
                    "dition",
                    "Fen\xC3\xAAtre"};
        case UiLanguage::Es:
            return {"Acerca de", "Edici\xC3\xB3n", "Ventana"};
        case UiLanguage::It:
            return {"Informazioni su", "Modifica", "Finestra"};
        case UiLanguage::En:
            break;
    }
    return {"About", "Edit", "Window"};
}

TrayMenuTexts tray_menu_texts(UiLanguage language, std::string_view product_name) {
    const std::string name(product_name);
    switch (language) {
        case UiLanguage::De:
            return {"Men\u00fc zeigen", name + " \u00f6ffnen", name + " beenden"};
        case UiLanguage::Fr:
            return {"Afficher le menu", "Ouvrir " + name, "Quitter " + name};
        case UiLanguage::Es:
            return {"Mostrar el men\u00fa", "Abrir " + name, "Salir de " + name};
        case UiLanguage::It:
            return {"Mostra il menu", "Apri " + name, "Esci da " + name};
        case UiLanguage::En:
            break;
    }
    return {"Show Menu", "Open " + name, "Quit " + name};
}

shell::Menu build_application_menu(UiLanguage language, std::string_view product_name) {
    using shell::MenuItem;
    using shell::PredefinedItem;
    const auto labels = menu_labels(language);
    // These items carry a predefined kind and no id, so on_menu_event cannot take one for About.
    auto predefined = [](PredefinedItem item) {
        MenuItem m;
        m.predefined = item;
        return m;
    };
    MenuItem about;
    about.id = std::string(kAboutItemId);
    about.text = std::string(labels.about) + " " + std::string(product_name);
    about.enabled = true;

    shell::Menu menu;
    menu.submenus.push_back({std::string(product_name),
                             true,
                             {about, predefined(PredefinedItem::Separator),
                              predefined(PredefinedItem::Hide), predefined(PredefinedItem::Quit)}});
    menu.submenus.push_back(
        {std::string(labels.edit),
         true,
         {predefined(PredefinedItem::Undo), predefined(PredefinedItem::Redo),
          predefined(PredefinedItem::Separator), predefined(PredefinedItem::Cut),
          predefined(PredefinedItem::Copy), predefined(PredefinedItem::Paste),
          predefined(PredefinedItem::SelectAll)}});
    menu.submenus.push_back(
        {std::string(labels.window),
         true,
         {predefined(PredefinedItem::Minimize), predefined(PredefinedItem::CloseWindow)}});
    return menu;
}

util::Status install_application_menu(shell::App& app, platform::SystemInfo& system) {
    // The package name: fixed at build time, the runtime profile does not change it.
    const auto menu =
        build_application_menu(preferred_ui_language(system), app.context().package.name);
    return app.set_menu(menu, on_menu_event);
}

void on_menu_event(shell::App& app, const std::string& id) {
    if (id != kAboutItemId) return;
    window::main_window(app);
    (void)emit_open_about(app);
}

util::Status emit_open_about(shell::App& app) { return app.emit("open-about", nullptr); }

}  // namespace quillmorne::app
