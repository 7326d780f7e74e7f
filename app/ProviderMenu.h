#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace qb {

class Preferences;

// The signing providers that the main window offers besides its default one.
enum class MenuProvider { Gemalto, SafeNet, NationalEID, OpenSC, QRKS, ARKS };

// Where the menu looks for the token modules: the finders at their Linux
// paths, unless a test points them elsewhere.
struct ModuleFinders {
    using Finder = std::function<std::optional<std::string>()>;
    Finder gemalto;
    Finder safeNet;
    Finder nationalEID;
    Finder openSC;

    static ModuleFinders installed();
    // The finder of a token entry; empty for the remote services.
    Finder finderFor(MenuProvider provider) const;
};

// Whether the token module of an entry asks for the PIN even when the token has
// a protected authentication path.
bool forceGetPIN(MenuProvider provider);

// One entry of the provider menu.
struct ProviderMenuEntry {
    MenuProvider provider;
    QString title;
    bool enabled = true;
};

// The entries in their order: the two Gemalto modules and "National eID",
// enabled when their module is found; "OpenSC" only when its module is found;
// "QRKS" and "ARKS" only when their base URL and user name are both stored and
// not empty. The finders run on every call: nothing is kept between menus.
std::vector<ProviderMenuEntry> providerMenuEntries(const ModuleFinders& finders,
                                                   const Preferences& preferences);

// A menu of the entries whose actions call chosen with the entry's provider.
// Entries keep the state given; the menu enables nothing by itself.
QMenu* buildProviderMenu(QWidget* parent, const std::vector<ProviderMenuEntry>& entries,
                         std::function<void(MenuProvider)> chosen);

}  // namespace qb
