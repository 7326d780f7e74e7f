/*
 * Decides which signing providers the provider menu lists, and builds the menu. ModuleFinders maps
 * each token entry to a function that looks for its module when called. providerMenuEntries runs
 * those functions and reads the remote services' preferences into ordered entries.
 * buildProviderMenu turns the entries into actions that report the chosen provider.
 */
#include "app/ProviderMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include "certificates/ModuleFinders.h"
#include "platform/Preferences.h"

namespace qb {

namespace {

// Both the base URL and the user name must be stored and non-empty; an empty stored string hides
// the entry.
bool configured(const Preferences& preferences, const std::string& prefix) {
    auto url = preferences.getString(prefix + ".baseURL");
    auto user = preferences.getString(prefix + ".username");
    return url && user && !url->empty() && !user->empty();
}

}  // namespace

ModuleFinders ModuleFinders::installed() {
    ModuleFinders finders;
    // Each finder calls its path lookup anew, so a module installed or removed later shows up at
    // the next call.
    finders.gemalto = [] { return gemaltoModulePath(); };
    finders.safeNet = [] { return safeNetModulePath(); };
    finders.nationalEID = [] { return nationalEIDModulePath(); };
    finders.openSC = [] { return openSCModulePath(); };
    return finders;
}

ModuleFinders::Finder ModuleFinders::finderFor(MenuProvider provider) const {
    switch (provider) {
        case MenuProvider::Gemalto:
            return gemalto;
        case MenuProvider::SafeNet:
            return safeNet;
        case MenuProvider::NationalEID:
            return nationalEID;
        case MenuProvider::OpenSC:
            return openSC;
        case MenuProvider::QRKS:
        case MenuProvider::ARKS:
            break;
    }
    // QRKS and ARKS get an empty Finder, which ProviderChoice::usePKCS11Module takes as no module.
    return {};
}

bool forceGetPIN(MenuProvider provider) {
    return provider == MenuProvider::Gemalto || provider == MenuProvider::SafeNet;
}

std::vector<ProviderMenuEntry> providerMenuEntries(const ModuleFinders& finders,
                                                   const Preferences& preferences) {
    // An empty finder counts as not found and is never called.
    auto found = [](const ModuleFinders::Finder& finder) { return finder && finder().has_value(); };
    std::vector<ProviderMenuEntry> entries;
    // The vendors' product names are not translated.
    entries.push_back({MenuProvider::Gemalto, QStringLiteral("Gemalto Classic Client (qRT)"),
                       found(finders.gemalto)});
    entries.push_back({MenuProvider::SafeNet,
                       QStringLiteral("Gemalto SafeNet Authentication Client (qRT-e)"),
                       found(finders.safeNet)});
    entries.push_back({MenuProvider::NationalEID,
                       QCoreApplication::translate("Main", "National eID"),
                       found(finders.nationalEID)});
    // Unlike the three entries above, OpenSC is left out rather than disabled when its module is
    // missing.
    if (found(finders.openSC))
        entries.push_back({MenuProvider::OpenSC, QStringLiteral("OpenSC"), true});
    if (configured(preferences, "QRKS"))
        entries.push_back({MenuProvider::QRKS, QCoreApplication::translate("Main", "QRKS"), true});
    if (configured(preferences, "ARKS"))
        entries.push_back({MenuProvider::ARKS, QCoreApplication::translate("Main", "ARKS"), true});
    return entries;
}

QMenu* buildProviderMenu(QWidget* parent, const std::vector<ProviderMenuEntry>& entries,
                         std::function<void(MenuProvider)> chosen) {
    auto* menu = new QMenu(parent);
    for (const auto& entry : entries) {
        QAction* action = menu->addAction(entry.title);
        action->setEnabled(entry.enabled);
        const MenuProvider provider = entry.provider;
        // The menu is the connection's context, so the connection ends when the menu is deleted;
        // each action captures its own copy of provider.
        QObject::connect(action, &QAction::triggered, menu, [chosen, provider] {
            // An empty chosen makes the actions do nothing.
            if (chosen)
                chosen(provider);
        });
    }
    return menu;
}

}  // namespace qb
